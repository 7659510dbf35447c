// Native texts (tray labels, notifications, activity lines) by message id, from the front end's
// catalog "web/i18n/en-US/ostrel.ftl" compiled into the program, overlaid by the user's own
// catalog for the locale named in LANG. Lookups never fail: an overlay text, else the English
// text, else the id itself.
//
// Catalog text is a subset of Fluent: one "id = text" entry per line, both sides trimmed;
// blank lines, lines starting with "#" and lines without "=" are skipped, so a multi-line
// entry keeps its first line only; a later entry with the same id replaces an earlier one.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "brand.hpp"
#include "platform/environment.hpp"

namespace ostrel::i18n {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using Catalog = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// One caller argument of a message: fills the placeable "{ $name }".
struct Arg {
    std::string_view name;
    std::string_view value;
};

// The English catalog compiled into the program.
std::string_view compiled_catalog();

Catalog parse_catalog(std::string_view text);

// `english` parsed, then overlaid by "<config home>/<short_slug>/i18n/<locale>/ostrel.ftl",
// the locale being LANG before its first "." with "_" turned into "-" (de_DE.UTF-8 -> de-DE).
// No overlay is read for "en-US", without a configuration home, or for a locale that is not
// a plain language tag (letters, digits and "-" only), since it becomes a folder name. A
// missing, unreadable or non-UTF-8 overlay is ignored without a message.
Catalog load_catalog(const platform::Environment& env = {}, const brand::Brand& brand = brand::current(),
                     std::string_view english = compiled_catalog());

// The text of `id` in `catalog` with every "{ $app }" replaced by the brand's display_name,
// then every "{ $vendor }" by its company; `id` itself when the catalog lacks it.
std::string lookup(const Catalog& catalog, std::string_view id, const brand::Brand& brand);

// `text` with each "{...}" whose trimmed content starts with "$" replaced by the value of the
// first argument of that name, or by nothing when none has it. Other braces, and a "{" with
// no "}" after it, are copied as they stand.
std::string fill(std::string_view text, std::span<const Arg> args);

// `lookup` in the process catalog (built by `load_catalog` at the first call, once, from the
// process environment and brand) with the brand in force.
std::string t(std::string_view id);

// `fill` applied to `t(id)`.
std::string t_args(std::string_view id, std::initializer_list<Arg> args);

}  // namespace ostrel::i18n
