/*
 * Asks the system for the host name and turns it into trimmed UTF-8 text, or none.
 */
#include "cli/login/device_name.hpp"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "identifiers/text.hpp"

namespace ostrel::cli::login {

std::optional<std::string> default_device_name() {
    std::array<char, HOST_NAME_MAX + 1> buffer{};
    if (::gethostname(buffer.data(), buffer.size()) != 0) return std::nullopt;
    // strnlen stops at the buffer's end, since a name that was cut short may lack its terminating
    // zero.
    const auto name = identifiers::utf8_lossy(std::string_view(buffer.data(), ::strnlen(buffer.data(), buffer.size())));
    const auto trimmed = identifiers::trim_unicode(name);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace ostrel::cli::login
