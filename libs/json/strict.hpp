// Strict reading of JSON records.
//
// Every record the program reads from a file, the gateway or a peer goes through here:
// the text is parsed into a value tree that refuses a key repeated within one object, and
// the tree is read into typed records whose errors name what went wrong in the usual
// reader texts ("missing field `id`", "invalid type: string \"x\", expected struct Foo").
//
// A type T is readable when argument-dependent lookup finds
//     std::expected<T, ostrel::json::Error> json_read(const ostrel::json::Value&, ostrel::json::Tag<T>);
// Strings, booleans, integers, floating point, std::optional, std::vector, std::map with
// string keys and Value itself are readable out of the box. Writing stays with
// nlohmann's to_json, one per record.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/try.hpp"

namespace ostrel::json {

using Value = nlohmann::ordered_json;

template <class T>
struct Tag {};

// The reader's error: one display text.
struct Error {
    std::string message;
    const std::string& text() const { return message; }
    friend bool operator==(const Error&, const Error&) = default;
};

// How parse treats a key given twice in one object.
struct ParseOptions {
    // Objects held under one of these keys are maps in which a repeated key keeps its last
    // value (at the place of its first occurrence); everywhere else a repeat fails.
    std::span<const std::string_view> last_wins_maps;
    // Every object of the document keeps the last value of a repeated key (at the place of its
    // first occurrence): for files other apps own and read that way. The program's own records
    // stay strict.
    bool last_wins_everywhere = false;
};

// Files other apps own (host settings and catalogues): last wins in every object.
inline constexpr ParseOptions kLastWinsEverywhere{{}, true};

// How deep arrays and objects (and TOML tables, YAML collections) may nest in any text the
// program reads: far beyond what a real file holds, and shallow enough that walking the tree
// recursively cannot run out of stack.
inline constexpr std::size_t kMaxNesting = 512;

// "nesting deeper than 512 levels"
std::string nesting_error_text();

// Parses one JSON text (surrounding white space allowed, nothing else after the value).
// A key given twice in one object fails with "duplicate field `{key}`", except inside the
// maps that `options` names or anywhere when it says so. Arrays and objects nested deeper than
// kMaxNesting fail with nesting_error_text().
std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options = {});

// How a value shows in a type error: "string \"x\"", "integer `5`", "floating point `1.5`",
// "boolean `true`", "null", "map", "sequence". A binary value never comes from JSON text; the
// TOML reader carries date-times as one holding their text, shown as "datetime `1979-05-27`".
std::string describe(const Value& v);

// "invalid type: {describe(v)}, expected {expected}"
Error invalid_type(const Value& v, std::string_view expected);
// "invalid value: {what}, expected {expected}"
Error invalid_value(std::string_view what, std::string_view expected);
// "missing field `{key}`"
Error missing_field(std::string_view key);
// "unknown variant `{text}`, expected `a`" / "expected `a` or `b`" / "expected one of `a`, `b`, `c`"
Error unknown_variant(std::string_view text, std::span<const std::string_view> expected);
// "unknown field `{key}`, expected ..." with the same list forms.
Error unknown_field(std::string_view key, std::span<const std::string_view> expected);
// For records that refuse unknown keys: the first key of `object` not in `known` fails with
// unknown_field. Values other than objects pass (the record's own reader reports them).
std::expected<void, Error> deny_unknown_fields(const Value& object, std::span<const std::string_view> known);

// Reads `v` as T.
template <class T>
std::expected<T, Error> read(const Value& v) {
    return json_read(v, Tag<T>{});
}

// Parses `text` and reads it as T.
template <class T>
std::expected<T, Error> read_text(std::string_view text, const ParseOptions& options = {}) {
    auto v = TRY(parse(text, options));
    return read<T>(v);
}

// The name of an enumeration value without data: a string, or an object whose one key is
// the name and whose value is null ({"Stop": null}). Any other value fails with the reader's
// invalid-type error ("variant identifier"; "unit" for a one-key object holding a value).
std::expected<std::string_view, Error> variant_name(const Value& v);

// Reads an enumeration value (variant_name) as one of a closed list of texts.
// `names` pairs each text with its value, in declaration order.
template <class E>
std::expected<E, Error> read_variant(const Value& v, std::initializer_list<std::pair<std::string_view, E>> names) {
    const auto s = TRY(variant_name(v));
    std::vector<std::string_view> expected;
    for (const auto& [name, value] : names) {
        if (name == s) return value;
        expected.push_back(name);
    }
    return std::unexpected(unknown_variant(s, expected));
}

// "data did not match any variant of untagged enum {type_name}"
Error untagged_mismatch(std::string_view type_name);

// Reads a value that has several JSON forms: the first of `forms` (callables taking the
// Value, each yielding a std::expected of something convertible to T) that accepts it wins.
// When none does, the value fails with untagged_mismatch; the forms' own errors are dropped.
template <class T, class... Forms>
std::expected<T, Error> read_untagged(const Value& v, std::string_view type_name, Forms&&... forms) {
    std::optional<T> out;
    auto attempt = [&](auto& form) {
        auto r = form(v);
        if (r) out.emplace(std::move(*r));
        return r.has_value();
    };
    (attempt(forms) || ...);
    if (!out) return std::unexpected(untagged_mismatch(type_name));
    return std::move(*out);
}

// The fields of one record. Opening checks the value is an object (or, where the record
// allows it, an array of its fields in declaration order) and names the record as
// "struct {type_name}" when it is not. Unknown keys are ignored.
class Fields {
public:
    // Object form only.
    static std::expected<Fields, Error> open(const Value& v, std::string_view type_name);
    // Object form, or an array holding the fields in `order`; an array may leave out
    // trailing fields that the record reads as optional.
    static std::expected<Fields, Error> open(const Value& v, std::string_view type_name,
                                             std::vector<std::string_view> order);

    // The raw value of `key`, or nullptr when absent.
    const Value* find(std::string_view key) const;

    // A required key: absent fails with "missing field `key`" (in array form with the
    // reader's invalid-length error).
    template <class T>
    std::expected<T, Error> required(std::string_view key) const {
        const Value* v = find(key);
        if (!v) return std::unexpected(missing(key));
        return read<T>(*v);
    }

    // An optional key: absent or null gives nothing.
    template <class T>
    std::expected<std::optional<T>, Error> optional(std::string_view key) const {
        const Value* v = find(key);
        if (!v || v->is_null()) return std::optional<T>{};
        auto r = read<T>(*v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<T>{std::move(*r)};
    }

    // A key with a default: absent gives `fallback`; present (null included) must read as T.
    template <class T>
    std::expected<T, Error> or_default(std::string_view key, T fallback) const {
        const Value* v = find(key);
        if (!v) return fallback;
        return read<T>(*v);
    }

    std::string_view type_name() const { return type_name_; }

private:
    Fields(const Value* object, std::string_view type_name) : object_(object), type_name_(type_name) {}
    Error missing(std::string_view key) const;

    const Value* object_ = nullptr;  // object form
    std::string_view type_name_;
    std::vector<std::pair<std::string_view, const Value*>> positional_;  // array form
    std::size_t array_len_ = 0;
    bool array_form_ = false;
};

// ---- built-in readers ----

std::expected<Value, Error> json_read(const Value& v, Tag<Value>);
std::expected<std::string, Error> json_read(const Value& v, Tag<std::string>);
std::expected<bool, Error> json_read(const Value& v, Tag<bool>);
std::expected<double, Error> json_read(const Value& v, Tag<double>);

namespace detail {
// Integer names as the reader prints them ("u32", "i64", ...).
template <class I>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else return "i64";
}
std::expected<std::int64_t, Error> read_signed(const Value& v, std::int64_t lo, std::int64_t hi,
                                               std::string_view name);
std::expected<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t hi, std::string_view name);
}  // namespace detail

// Integers accept only JSON integers (no fraction, no exponent) within the type's range.
template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
std::expected<I, Error> json_read(const Value& v, Tag<I>) {
    constexpr auto name = detail::int_name<I>();
    if constexpr (std::is_signed_v<I>) {
        auto r = TRY(detail::read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), name));
        return static_cast<I>(r);
    } else {
        auto r = TRY(detail::read_unsigned(v, std::numeric_limits<I>::max(), name));
        return static_cast<I>(r);
    }
}

template <class T>
std::expected<std::optional<T>, Error> json_read(const Value& v, Tag<std::optional<T>>) {
    if (v.is_null()) return std::optional<T>{};
    auto r = TRY(read<T>(v));
    return std::optional<T>{std::move(r)};
}

template <class T>
std::expected<std::vector<T>, Error> json_read(const Value& v, Tag<std::vector<T>>) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(TRY(read<T>(item)));
    return out;
}

template <class T, class Cmp>
std::expected<std::map<std::string, T, Cmp>, Error> json_read(const Value& v, Tag<std::map<std::string, T, Cmp>>) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, T, Cmp> out;
    for (const auto& [key, item] : v.items()) out.emplace(key, TRY(read<T>(item)));
    return out;
}

// A map whose keys are another type read from their text (an identifier, say).
template <class K, class T, class Cmp>
std::expected<std::map<K, T, Cmp>, Error> json_read(const Value& v, Tag<std::map<K, T, Cmp>>) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<K, T, Cmp> out;
    for (const auto& [key, item] : v.items()) {
        auto k = TRY(read<K>(Value(key)));
        out.emplace(std::move(k), TRY(read<T>(item)));
    }
    return out;
}

}  // namespace ostrel::json
