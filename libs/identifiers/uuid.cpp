/*
 * Reads UUID texts in a fixed set of forms and mints random ones. parse_uuid picks the form from
 * the opening characters or the length and checks the full length before read_digits walks the
 * text, so the walk does no bounds checks of its own. Failures are kept as facts in a UuidError,
 * and text() turns them into a message only when asked.
 */
#include "identifiers/uuid.hpp"

#include <cstdint>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "identifiers/text.hpp"

namespace ostrel::identifiers {

namespace {

constexpr std::string_view urn_prefix = "urn:uuid:";

// Gives -1 for anything but a hexadecimal digit; read_digits must test for that before it shifts
// the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The whole character starting at `at`, so a message never shows half of a UTF-8 sequence.
std::string character_at(std::string_view text, std::size_t at) {
    std::size_t end = at + 1;
    while (end < text.size() && end - at < 4 && is_utf8_continuation(text[end])) ++end;
    return std::string(text.substr(at, end - at));
}

// The error keeps expected as a view, so it must outlive the error; the callers here pass
// literals.
UuidError bad_character(std::string_view whole, std::size_t at, std::string_view expected) {
    return UuidError{UuidError::Character{character_at(whole, at), at + 1, expected}};
}

// Reads 32 hexadecimal digits from `whole`, starting at `offset`, with hyphens required
// after the 8th, 12th, 16th and 20th digit when `hyphenated`.
std::expected<boost::uuids::uuid, UuidError> read_digits(std::string_view whole, std::size_t offset, bool hyphenated) {
    // The caller must have made sure that 32 characters, or 36 when hyphenated, follow offset.
    boost::uuids::uuid id{};
    std::size_t at = offset;
    for (std::size_t digit = 0; digit < 32; ++digit) {
        if (hyphenated && (digit == 8 || digit == 12 || digit == 16 || digit == 20)) {
            if (whole[at] != '-') return std::unexpected(bad_character(whole, at, "`-`"));
            ++at;
        }
        const int v = hex_value(whole[at]);
        if (v < 0) return std::unexpected(bad_character(whole, at, "a hexadecimal digit"));
        auto& byte = id.data[digit / 2];
        // The even digit overwrites the byte with its high half and the odd one adds the low half:
        // for "67", 0x60 and then 0x67.
        byte = static_cast<std::uint8_t>(digit % 2 == 0 ? v << 4 : byte | v);
        ++at;
    }
    return id;
}

}  // namespace

std::string UuidError::text() const {
    if (const auto* e = std::get_if<Length>(&kind))
        return fmt::format("invalid length: expected {} characters, found {}", e->expected, e->found);
    const auto& e = std::get<Character>(kind);
    return fmt::format("invalid character: expected {}, found `{}` at position {}", e.expected, e.found, e.position);
}

std::expected<boost::uuids::uuid, UuidError> parse_uuid(std::string_view text) {
    if (text.starts_with('{')) {
        // 36 characters and two braces make 38. The closing brace is checked before the digits, so
        // when both are wrong the error names position 38.
        if (text.size() != 38) return std::unexpected(UuidError{UuidError::Length{text.size(), "38"}});
        if (text.back() != '}') return std::unexpected(bad_character(text, 37, "`}`"));
        return read_digits(text, 1, true);
    }
    // The prefix must be in lower case; "URN:UUID:" falls through to the length checks below.
    if (text.starts_with(urn_prefix)) {
        if (text.size() != 45) return std::unexpected(UuidError{UuidError::Length{text.size(), "45"}});
        return read_digits(text, urn_prefix.size(), true);
    }
    if (text.size() == 32) return read_digits(text, 0, false);
    if (text.size() == 36) return read_digits(text, 0, true);
    return std::unexpected(UuidError{UuidError::Length{text.size(), "32 or 36"}});
}

std::string new_uuid_string() {
    // The generator reads the operating system's random source for every UUID it makes.
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

std::string new_session_id() { return "sess_" + new_uuid_string(); }

}  // namespace ostrel::identifiers
