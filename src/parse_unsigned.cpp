/*
 * Checks each character before adding it, so the first bad one decides the error.
 */
#include "parse_unsigned.hpp"

namespace ostrel {

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // With a max of 255, "256" stops here: 25 is more than (255 - 6) / 10 = 24.
        if (value > (max - digit) / 10) return std::unexpected("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace ostrel
