/*
 * Turns JSON text into a tree of values, and values into typed results or worded errors. parse
 * drives nlohmann's SAX parser over StrictSax, which builds the tree through a stack of open
 * containers and stops at the first fault, such as a repeated key or too deep nesting. Readers
 * then take the finished tree: Fields looks up the members of a struct, while json_read and the
 * integer readers check type and range. Failures travel as Error values in std::expected, and
 * their texts come from the small message builders that the readers share.
 */
#include "json/strict.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

namespace ostrel::json {

namespace {

// Builds the value tree like nlohmann's own DOM parser, and refuses a repeated key in linear
// time: small objects are searched, larger ones keep a key set.
class StrictSax {
public:
    StrictSax(Value& root, const ParseOptions& options) : root_(root), options_(options) {}

    bool null() { return put(Value(nullptr)); }
    bool boolean(bool b) { return put(Value(b)); }
    bool number_integer(Value::number_integer_t n) { return put(Value(n)); }
    bool number_unsigned(Value::number_unsigned_t n) { return put(Value(n)); }
    // The number's spelling is dropped here, so a tree cannot give back the exact text of a float.
    bool number_float(Value::number_float_t n, const std::string&) { return put(Value(n)); }
    bool string(std::string& s) { return put(Value(std::move(s))); }
    bool binary(Value::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) {
        // A listed name relaxes only the object that is that member's direct value, not objects
        // nested deeper or held in an array. This must be worked out before put_container, which
        // may move pending_key_ away.
        const bool last_wins = options_.last_wins_everywhere ||
                               (!stack_.empty() && stack_.back().value->is_object() &&
                                std::find(options_.last_wins_maps.begin(), options_.last_wins_maps.end(),
                                         pending_key_) != options_.last_wins_maps.end());
        // The stack holds the containers already open, so exactly kMaxNesting of them may be open
        // at once and the next one is refused.
        if (stack_.size() >= kMaxNesting) return fail(nesting_error_text());
        Value* v = put_container(Value::object());
        if (!v) return false;
        // The stack keeps raw pointers into the tree. They stay valid because a parent gains no
        // further member or element, and so does not reallocate, until the child on top of it is
        // popped.
        stack_.push_back({v, {}, last_wins});
        return true;
    }
    bool key(std::string& k) {
        auto& top = stack_.back();
        // The answer is kept for place(), which runs when the value arrives and must know whether
        // to replace or append.
        top.repeated = seen_before(top, k);
        if (top.repeated && !top.last_wins) return fail(fmt::format("duplicate field `{}`", k));
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (stack_.size() >= kMaxNesting) return fail(nesting_error_text());
        Value* v = put_container(Value::array());
        if (!v) return false;
        stack_.push_back({v, {}});
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag; the rest says where and why.
        if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string::npos)
            what.erase(0, close + 2);
        // The library quotes the text it last read, which may be part of a token or secret
        // the document carried: name the byte offset instead.
        const auto quoted = "; last read: '" + token + "'";
        // The search text has to match the library's wording exactly, token included; otherwise
        // the message is left as it is.
        if (const auto at = what.find(quoted); at != std::string::npos)
            what.replace(at, quoted.size(), fmt::format(" at byte {}", position));
        return fail(std::move(what));
    }

    const std::optional<std::string>& error() const { return error_; }

private:
    struct Open {
        Value* value;
        std::unordered_set<std::string> keys;
        bool last_wins = false;
        bool repeated = false;  // the pending key was seen before in this object
    };

    // Small objects, nearly all of them, are searched in place; an object growing past a few
    // keys gets a key set, so that a large one stays linear.
    static bool seen_before(Open& open, const std::string& k) {
        // The 17th key is the first to use the set: it is filled with the 16 names already there,
        // and from then on every key is inserted as it is checked. An empty set therefore means it
        // has not been filled yet, as the object has members by then.
        constexpr std::size_t kStrictKeysSearchedInPlace = 16;
        const auto& members = open.value->get_ref<const Value::object_t&>();
        if (members.size() < kStrictKeysSearchedInPlace)
            return std::ranges::any_of(members, [&k](const auto& member) { return member.first == k; });
        if (open.keys.empty())
            for (const auto& member : members) open.keys.insert(member.first);
        return !open.keys.insert(k).second;
    }

    bool fail(std::string message) {
        // The first message wins, and the false that every handler passes on makes the parser
        // stop.
        if (!error_) error_ = std::move(message);
        return false;
    }

    // Puts a finished scalar or a new empty container where the parser stands: as the root, at the
    // end of an array, or under pending_key_. The returned pointer is what start_object and
    // start_array push on the stack.
    Value* place(Value&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value& parent = *stack_.back().value;
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        // The later value takes over the earlier one's place, so {"a":1,"b":2,"a":3} becomes a =
        // 3, b = 2 in that order.
        if (stack_.back().repeated) {
            auto it = parent.find(pending_key_);
            *it = std::move(v);
            return &*it;
        }
        // The key set has just shown the key is new: appending skips the ordered map's own
        // search, which would make a large object quadratic.
        auto& members = parent.get_ref<Value::object_t&>();
        // The key is moved out, so pending_key_ must not be read again until key() sets it for the
        // next member.
        members.emplace_back(std::move(pending_key_), std::move(v));
        return &members.back().second;
    }
    bool put(Value&& v) { return place(std::move(v)) != nullptr; }
    Value* put_container(Value&& v) { return place(std::move(v)); }

    Value& root_;
    const ParseOptions& options_;
    std::vector<Open> stack_;
    std::string pending_key_;
    std::optional<std::string> error_;
};

std::string float_text(double d) {
    // Whole numbers keep a ".0" so a float never reads like an integer in a message.
    std::string s = fmt::format("{}", d);
    // The "n" catches "nan" and "inf", which must not get a ".0" either; 3.0 formats as "3" and
    // becomes "3.0", while "1e+30" stays.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options) {
    Value root;
    StrictSax sax(root, options);
    bool ok = false;
    try {
        // The final true makes the parser refuse anything but white space after the value.
        ok = Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& ex) {
        return std::unexpected(Error{ex.what()});
    }
    if (!ok) return std::unexpected(Error{sax.error().value_or("invalid JSON")});
    return root;
}

std::string nesting_error_text() { return fmt::format("nesting deeper than {} levels", kMaxNesting); }

std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Value::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
        // Dumping the string quotes and escapes it as JSON does; nlohmann throws a type_error if
        // it is not valid UTF-8.
        case Value::value_t::string: return fmt::format("string {}", Value(v.get_ref<const std::string&>()).dump());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        // parse refuses binary values, so one met here was put into the tree by other means; its
        // bytes are shown as the text of a datetime.
        case Value::value_t::binary: {
            const auto& bytes = v.get_binary();
            return fmt::format("datetime `{}`", std::string(bytes.begin(), bytes.end()));
        }
        default: return "unit value";
    }
}

Error invalid_type(const Value& v, std::string_view expected) {
    return Error{fmt::format("invalid type: {}, expected {}", describe(v), expected)};
}

Error invalid_value(std::string_view what, std::string_view expected) {
    return Error{fmt::format("invalid value: {}, expected {}", what, expected)};
}

// Accepts "a" as well as {"a": null}, both giving a. With any other value under the key, the error
// is about that value: {"a": 1} reports the integer 1 where a unit was expected. The returned view
// points into v, which must outlive it.
std::expected<std::string_view, Error> variant_name(const Value& v) {
    if (v.is_string()) return std::string_view(v.get_ref<const std::string&>());
    if (!v.is_object() || v.size() != 1) return std::unexpected(invalid_type(v, "variant identifier"));
    const auto only = v.begin();
    if (!only.value().is_null()) return std::unexpected(invalid_type(only.value(), "unit"));
    return std::string_view(only.key());
}

Error untagged_mismatch(std::string_view type_name) {
    return Error{fmt::format("data did not match any variant of untagged enum {}", type_name)};
}

Error missing_field(std::string_view key) { return Error{fmt::format("missing field `{}`", key)}; }

namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; `none` when the list is empty.
std::string expected_list(std::span<const std::string_view> expected, std::string_view none) {
    if (expected.empty()) return std::string(none);
    if (expected.size() == 1) return fmt::format("`{}`", expected[0]);
    if (expected.size() == 2) return fmt::format("`{}` or `{}`", expected[0], expected[1]);
    std::string list = "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", expected[i]);
    return list;
}

}  // namespace

Error unknown_variant(std::string_view text, std::span<const std::string_view> expected) {
    return Error{fmt::format("unknown variant `{}`, expected {}", text, expected_list(expected, "no variants"))};
}

Error unknown_field(std::string_view key, std::span<const std::string_view> expected) {
    return Error{fmt::format("unknown field `{}`, expected {}", key, expected_list(expected, "no fields"))};
}

// Reports the first unknown key in the object's own order. A value that is not an object passes,
// so its type has to be checked separately, as Fields::open does.
std::expected<void, Error> deny_unknown_fields(const Value& object, std::span<const std::string_view> known) {
    if (!object.is_object()) return {};
    for (const auto& [key, value] : object.items())
        if (std::find(known.begin(), known.end(), key) == known.end()) return std::unexpected(unknown_field(key, known));
    return {};
}

// The result refers to v instead of copying it, so v must stay alive and unchanged while the
// Fields is in use.
std::expected<Fields, Error> Fields::open(const Value& v, std::string_view type_name) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, fmt::format("struct {}", type_name)));
    return Fields(&v, type_name);
}

// Also takes a struct written as an array, pairing element i with the name order[i]. A shorter
// array is accepted here, and the names left over are simply not found later; a longer one is
// refused at once, as its extra elements have no name.
std::expected<Fields, Error> Fields::open(const Value& v, std::string_view type_name,
                                          std::vector<std::string_view> order) {
    if (!v.is_array()) return open(v, type_name);
    if (v.size() > order.size())
        return std::unexpected(Error{fmt::format("invalid length {}, expected fewer elements in array", v.size())});
    Fields f(nullptr, type_name);
    f.array_form_ = true;
    f.array_len_ = order.size();
    for (std::size_t i = 0; i < v.size(); ++i) f.positional_.emplace_back(order[i], &v[i]);
    return f;
}

// A member that is present but null gives a pointer to that null value; nullptr means only that
// the name is absent.
const Value* Fields::find(std::string_view key) const {
    if (!array_form_) {
        auto it = object_->find(key);
        return it == object_->end() ? nullptr : &*it;
    }
    for (const auto& [name, value] : positional_)
        if (name == key) return value;
    return nullptr;
}

Error Fields::missing(std::string_view key) const {
    // In array form a missing field means the array was too short, so the lengths are reported
    // instead of the name: two elements for an order of three give "invalid length 2" and "with 3
    // elements".
    if (array_form_)
        return Error{fmt::format("invalid length {}, expected struct {} with {} elements", positional_.size(),
                                 type_name_, array_len_)};
    return missing_field(key);
}

std::expected<Value, Error> json_read(const Value& v, Tag<Value>) { return v; }

std::expected<std::string, Error> json_read(const Value& v, Tag<std::string>) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

std::expected<bool, Error> json_read(const Value& v, Tag<bool>) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

std::expected<double, Error> json_read(const Value& v, Tag<double>) {
    // Integers are accepted too, so 3 reads as 3.0; those beyond 2^53 may be rounded.
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
}

namespace detail {

// nlohmann's parser stores integers without a minus sign as unsigned, so both kinds must be
// handled. The unsigned branch compares with hi alone, which needs hi to be zero or more and lo to
// be zero or less. A float is a type error even when whole, such as 1.0.
std::expected<std::int64_t, Error> read_signed(const Value& v, std::int64_t lo, std::int64_t hi,
                                               std::string_view name) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(hi))
            return std::unexpected(invalid_value(fmt::format("integer `{}`", u), name));
        return static_cast<std::int64_t>(u);
    }
    if (!v.is_number_integer()) return std::unexpected(invalid_type(v, name));
    auto n = v.get<std::int64_t>();
    if (n < lo || n > hi) return std::unexpected(invalid_value(fmt::format("integer `{}`", n), name));
    return n;
}

std::expected<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t hi, std::string_view name) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > hi) return std::unexpected(invalid_value(fmt::format("integer `{}`", u), name));
        return u;
    }
    if (!v.is_number_integer()) return std::unexpected(invalid_type(v, name));
    auto n = v.get<std::int64_t>();
    // The sign is tested before the cast, as -1 would turn into 2^64 - 1 and pass when hi is the
    // largest 64-bit value.
    if (n < 0 || static_cast<std::uint64_t>(n) > hi)
        return std::unexpected(invalid_value(fmt::format("integer `{}`", n), name));
    return static_cast<std::uint64_t>(n);
}

}  // namespace detail

}  // namespace ostrel::json
