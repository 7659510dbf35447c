// Id<Name, Rule>: a validated text identifier. Every identifier type is one instantiation,
// e.g. `using PluginId = Id<"PluginId", rules::NotBlank>;`, so each is its own C++ type
// with the same behaviour:
//
//   * `T::parse(text)` runs the rule and returns the T or the IdError; the stored text is
//     the caller's text unchanged (a borrowed text is copied, an owned one moved). Types
//     whose rule accepts everything also have `explicit T(std::string)`.
//   * `str()` gives the text; equality, ordering and std::hash are those of the text.
//   * fmt: "{}" is the text, "{:?}" the debug form `PluginId("text")`.
//   * JSON: written as a plain string; read (json::read) by running parse, a refusal
//     becoming a json::Error whose message is the IdError text.
//
// A Rule is a type with
//     static std::expected<void, IdError> check(std::string_view id_type, std::string_view text);
// optionally `static constexpr bool infallible = true;` for rules that accept every text, and
// optionally a nested `template <class Self> struct Extras` whose static members become
// named constructors of the identifier type.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "identifiers/error.hpp"
#include "json/strict.hpp"

namespace ostrel::identifiers {

// A type name usable as a template argument.
template <std::size_t N>
struct FixedName {
    char chars[N]{};
    consteval FixedName(const char (&name)[N]) { std::copy_n(name, N, chars); }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};

namespace detail {
template <class Rule>
concept Infallible = requires {
    requires Rule::infallible;
};

template <class Rule, class Self>
struct ExtrasOf {};
template <class Rule, class Self>
    requires requires { typename Rule::template Extras<Self>; }
struct ExtrasOf<Rule, Self> : Rule::template Extras<Self> {};
}  // namespace detail

template <FixedName Name, class Rule>
class Id : public detail::ExtrasOf<Rule, Id<Name, Rule>> {
public:
    static constexpr std::string_view type_name = Name.view();

    static std::expected<Id, IdError> parse(std::string_view text) {
        if (auto ok = Rule::check(type_name, text); !ok) return std::unexpected(std::move(ok).error());
        return Id(Checked{}, std::string(text));
    }
    static std::expected<Id, IdError> parse(std::string&& text) {
        if (auto ok = Rule::check(type_name, text); !ok) return std::unexpected(std::move(ok).error());
        return Id(Checked{}, std::move(text));
    }
    static std::expected<Id, IdError> parse(const char* text) { return parse(std::string_view(text)); }

    explicit Id(std::string text)
        requires detail::Infallible<Rule>
        : text_(std::move(text)) {}

    const std::string& str() const { return text_; }

    friend bool operator==(const Id& a, const Id& b) { return a.text_ == b.text_; }
    friend std::strong_ordering operator<=>(const Id& a, const Id& b) { return a.text_ <=> b.text_; }

    template <class BasicJson>
    friend void to_json(BasicJson& j, const Id& id) {
        j = id.text_;
    }

    friend std::expected<Id, json::Error> json_read(const json::Value& v, json::Tag<Id>) {
        if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
        auto id = parse(v.get_ref<const std::string&>());
        if (!id) return std::unexpected(json::Error{id.error().text()});
        return std::move(*id);
    }

private:
    struct Checked {};
    Id(Checked, std::string&& text) : text_(std::move(text)) {}

    std::string text_;
};

}  // namespace ostrel::identifiers

template <ostrel::identifiers::FixedName Name, class Rule>
struct std::hash<ostrel::identifiers::Id<Name, Rule>> {
    std::size_t operator()(const ostrel::identifiers::Id<Name, Rule>& id) const noexcept {
        return std::hash<std::string>{}(id.str());
    }
};

template <ostrel::identifiers::FixedName Name, class Rule>
struct fmt::formatter<ostrel::identifiers::Id<Name, Rule>> {
    bool debug = false;

    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            debug = true;
            ++it;
        }
        if (it != ctx.end() && *it != '}') throw fmt::format_error("identifiers take no format spec but '?'");
        return it;
    }

    auto format(const ostrel::identifiers::Id<Name, Rule>& id, fmt::format_context& ctx) const {
        if (debug) return fmt::format_to(ctx.out(), "{}({:?})", Name.view(), id.str());
        return fmt::format_to(ctx.out(), "{}", id.str());
    }
};
