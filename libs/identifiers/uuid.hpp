// UUID texts: a strict reader and the random ids the program mints.
//
// The reader accepts exactly four forms, hexadecimal digits in either case:
//     67e5504410b1426f9247bb680e5fe0c8                 (32 digits)
//     67e55044-10b1-426f-9247-bb680e5fe0c8             (hyphenated 8-4-4-4-12)
//     {67e55044-10b1-426f-9247-bb680e5fe0c8}           (hyphenated, in braces)
//     urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8    (hyphenated, URN prefix)
// and nothing else: no surrounding white space, no other separators.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <boost/uuid/uuid.hpp>

namespace ostrel::identifiers {

struct UuidError {
    // The text is not as long as its form requires; `expected` names the accepted lengths.
    struct Length {
        std::size_t found;
        std::string_view expected;
        friend bool operator==(const Length&, const Length&) = default;
    };
    // A character that does not belong at its place; `position` is 1-based, in bytes.
    struct Character {
        std::string found;
        std::size_t position;
        std::string_view expected;
        friend bool operator==(const Character&, const Character&) = default;
    };

    std::variant<Length, Character> kind;

    // "invalid length: expected {expected} characters, found {found}"
    // "invalid character: expected {expected}, found `{found}` at position {position}"
    std::string text() const;
    friend bool operator==(const UuidError&, const UuidError&) = default;
};

std::expected<boost::uuids::uuid, UuidError> parse_uuid(std::string_view text);

// A fresh random (version 4) UUID from the system's CSPRNG, hyphenated lower case (36 characters).
std::string new_uuid_string();

// "sess_" and a fresh new_uuid_string() (41 characters).
std::string new_session_id();

}  // namespace ostrel::identifiers
