// One UTF-8 character at a time, for code that changes characters rather than checks them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::identifiers {

struct Utf8Char {
    char32_t code;
    std::size_t length;  // bytes
};

// The character starting at byte `at`; none for a malformed, overlong or truncated sequence.
std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t at);

// Appends the UTF-8 form of `c` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t c);

}  // namespace ostrel::identifiers
