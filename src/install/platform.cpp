/*
 * Matches a lowercased word against a fixed set of aliases; Platform::None is never the answer,
 * since an unknown word gives an empty optional instead.
 */
#include "install/platform.hpp"

#include "identifiers/text.hpp"

namespace ostrel::install {

std::optional<Platform> parse_platform(std::string_view word) {
    const auto lower = identifiers::ascii_lower(word);
    if (lower == "macos" || lower == "darwin" || lower == "mac") return Platform::MacOs;
    if (lower == "windows" || lower == "win") return Platform::Windows;
    if (lower == "linux") return Platform::Linux;
    return std::nullopt;
}

}  // namespace ostrel::install
