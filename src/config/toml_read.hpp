// Strict reading of TOML records.
//
// A TOML document is turned into the same value tree the JSON records are read from
// (json/strict.hpp), so a record has one reader whatever the format and its errors read the
// same ("missing field `key`", "invalid type: string \"x\", expected struct DriveConfig").
// Tables become objects, arrays arrays, strings, integers, floats and booleans the matching
// JSON values; a date-time becomes a binary value holding its TOML text, which every record
// reader refuses as a type error ("invalid type: datetime `1979-05-27`, expected a string").
#pragma once

#include <expected>
#include <string_view>

#include "json/strict.hpp"

namespace ostrel::config {

// Parses one TOML document. A syntax error (a repeated key included) fails with the parser's
// description and where it is: "Error while parsing ...: ... (line 2, column 9)".
std::expected<json::Value, json::Error> parse_toml(std::string_view text);

// Parses `text` and reads the document as T.
template <class T>
std::expected<T, json::Error> read_toml(std::string_view text) {
    auto document = TRY(parse_toml(text));
    return json::read<T>(document);
}

}  // namespace ostrel::config
