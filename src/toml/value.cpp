/*
 * Turns keys and values into TOML source text. Strings share one escaping routine, whether they
 * are values, array items or keys that need quotes, and line breaks in them are escaped, so what
 * is rendered stays on one line.
 */
#include "toml/value.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ostrel::toml {

namespace {

std::string basic_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// Adds no quotes, so {"a.b"} and {"a", "b"} look alike; use render_path for text that goes into a
// document.
std::string join(const Path& path) { return fmt::format("{}", fmt::join(path, ".")); }

std::string render_value(const Value& value) {
    struct Render {
        std::string operator()(const std::string& s) const { return basic_string(s); }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::int64_t i) const { return fmt::format("{}", i); }
        std::string operator()(const std::vector<std::string>& strings) const {
            std::vector<std::string> items;
            for (const auto& s : strings) items.push_back(basic_string(s));
            return fmt::format("[{}]", fmt::join(items, ", "));
        }
    };
    // The type held by the variant picks the overload; an empty string list gives "[]".
    return std::visit(Render{}, value.value);
}

std::string render_key(std::string_view key) {
    // An empty key needs quotes, and all_of alone would accept it as bare.
    if (!key.empty() && std::ranges::all_of(key, is_bare_key_char)) return std::string(key);
    return basic_string(key);
}

// Quotes each segment on its own, so a dot inside a key stays apart from the separators: {"a",
// "b.c"} becomes a."b.c", which decode_key splits back into the same two segments.
std::string render_path(const Path& path) {
    std::vector<std::string> keys;
    for (const auto& key : path) keys.push_back(render_key(key));
    return fmt::format("{}", fmt::join(keys, "."));
}

}  // namespace ostrel::toml
