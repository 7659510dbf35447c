// The values the program writes into TOML files and their text: strings (basic strings with
// every quote, backslash and control character escaped), booleans, integers and arrays of
// strings. Keys are written bare when they can be, else as basic strings.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::toml {

// A key path, outermost key first.
using Path = std::vector<std::string>;

// The segments joined with "." as they are, for messages ("sync.trust.key").
std::string join(const Path& path);

struct Value {
    std::variant<std::string, bool, std::int64_t, std::vector<std::string>> value;

    Value(std::string s) : value(std::move(s)) {}
    Value(std::string_view s) : value(std::string(s)) {}
    // Spelled out so that a string literal never turns into a boolean.
    Value(const char* s) : value(std::string(s)) {}
    Value(bool b) : value(b) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Value(I i) : value(static_cast<std::int64_t>(i)) {}
    Value(std::vector<std::string> strings) : value(std::move(strings)) {}
};

// The value as TOML text: "a \"b\"", true, 42, ["x", "y"].
std::string render_value(const Value& value);

// One key segment: bare (A-Z a-z 0-9 _ -) when possible, else a basic string.
std::string render_key(std::string_view key);

// The segments rendered and joined with ".".
std::string render_path(const Path& path);

}  // namespace ostrel::toml
