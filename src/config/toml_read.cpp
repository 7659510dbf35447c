/*
 * Turns TOML text into the JSON value tree in three steps: a scan for too deep nesting, the toml++
 * parse, and a recursive copy by convert. Failures of the first two steps carry a line and column
 * in the same form.
 */
#include "config/toml_read.hpp"

#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "toml/nesting.hpp"

namespace ostrel::config {

namespace {

// The TOML text of a date, time or date-time value, as the document would write it.
template <class T>
json::Value datetime_value(const T& value) {
    std::ostringstream text;
    text << value;
    const std::string s = text.str();
    // JSON has no date type, so the characters are stored as bytes: 1979-05-27 becomes a binary
    // value of ten bytes, which cannot be mistaken for a string.
    return json::Value::binary(json::Value::binary_t::container_type(s.begin(), s.end()));
}

json::Value convert(const ::toml::node& node) {
    // visit calls the lambda with the node's concrete type, and the branches are chosen at compile
    // time. What reaches the last branch is a date, a time or a date-time.
    return node.visit([](const auto& n) -> json::Value {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, ::toml::table>) {
            // A table's keys are unique already: appending skips the ordered object's search for
            // an existing key, which made a file of many tables quadratic.
            json::Value object = json::Value::object();
            auto& members = object.get_ref<json::Value::object_t&>();
            members.reserve(n.size());
            // toml++ keeps a table sorted by key, so members come out in key order and not in the
            // order of the document.
            for (const auto& [key, value] : n) members.emplace_back(std::string(key.str()), convert(value));
            return object;
        } else if constexpr (std::is_same_v<N, ::toml::array>) {
            json::Value array = json::Value::array();
            for (const auto& value : n) array.push_back(convert(value));
            return array;
        } else if constexpr (std::is_same_v<N, ::toml::value<std::string>> ||
                             std::is_same_v<N, ::toml::value<int64_t>> || std::is_same_v<N, ::toml::value<double>> ||
                             std::is_same_v<N, ::toml::value<bool>>) {
            return json::Value(n.get());
        } else {
            return datetime_value(n.get());
        }
    });
}

}  // namespace

std::expected<json::Value, json::Error> parse_toml(std::string_view text) {
    // Must come before the parse: convert calls itself for each level of nesting, so unbounded
    // depth could exhaust the stack.
    if (const auto deep = ostrel::toml::find_too_deep(text))
        return std::unexpected(
            json::Error{fmt::format("{} (line {}, column {})", json::nesting_error_text(), deep->line, deep->column)});
    try {
        const ::toml::table document = ::toml::parse(text);
        return convert(document);
    } catch (const ::toml::parse_error& e) {
        return std::unexpected(json::Error{fmt::format("{} (line {}, column {})", e.description(),
                                                       e.source().begin.line, e.source().begin.column)});
    }
}

}  // namespace ostrel::config
