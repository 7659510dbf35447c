// Front matter of Markdown files: the "name" and "description" the marketplace shows, and the
// pass-through keys of a skill's "frontmatter" object rendered
// as the YAML block that heads the skill file. The gateway signs each skill over this text
// followed by the body, so the layout below is part of the contract: changing it changes the
// digest of every skill that has pass-through keys.
//
// Layout (two-space indentation, one "key: value" line per entry, keys in entry order):
//   text            plain (`a: hello world`), or single-quoted when a YAML 1.1 reader would take
//                   it as null, a boolean or a number (`a: 'yes'`, `a: '1.5'`, `a: '~'`),
//                   double-quoted with escapes when plain text cannot hold it (`a: "x: y"`,
//                   `a: ""`, `a: "line\nline"`)
//   number, bool    as JSON writes them (`a: 3`, `a: 1.5`, `a: true`)
//   null            `a: null`
//   list            `a:` then one `  - item` line per item; empty: `a: []`; a list item that
//                   is a list opens after a lone `  -` line, its items indented by two more
//   object          `a:` then its entries indented by two; empty: `a: {}`; an object item of a
//                   list starts on the dash line (`  - k: v`, then `    j: w`)
// Keys follow the text rule. The text ends with a line break.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "json/strict.hpp"

namespace ostrel::gui::server_marketplace::frontmatter {

// Keys the skill writers set themselves, never passed through.
inline constexpr std::string_view kReservedKeys[] = {"name", "tags", "title", "category", "description",
                                                     "display_category", "hosts"};

using Entry = std::pair<std::string, json::Value>;

// The two keys of a front-matter block the marketplace reads.
struct Parsed {
    std::optional<std::string> name;
    std::optional<std::string> description;
    friend bool operator==(const Parsed&, const Parsed&) = default;
};

// The name and description of a file's front matter: leading byte-order marks are skipped, the
// block opens with "---" and ends at the first "\n---"; trimmed lines beginning "name:" or
// "description:" set those (the later line wins), their values trimmed and unquoted. Without a
// block, or one that never closes, both are absent. `fallback` is the answer only when there is
// no text at all.
Parsed parse(const std::optional<std::string_view>& text, Parsed fallback = {});

// The value without one pair of matching double or single quotes around it (when it is longer
// than one character); nothing else is interpreted.
std::string unquote(std::string_view value);

// The YAML writer's failure (its own text), or the library that could not be loaded.
struct RenderError {
    std::string source;
    std::string text() const { return source; }
};

// The kept entries as YAML. Reserved keys are dropped; a later entry with an equal key replaces
// the earlier value in its place. No entries, or none kept: the empty text.
std::expected<std::string, RenderError> render_yaml(const std::optional<std::vector<Entry>>& entries);

// The same for a skill's "frontmatter" object (none, or a JSON object).
std::expected<std::string, RenderError> render_yaml(const std::optional<json::Value>& frontmatter);

// Whether a YAML 1.1 reader would take the plain scalar `text` as null, a boolean or a number.
// The empty text, which the writer always double-quotes, is not looked at here.
bool reads_as_non_text(std::string_view text);

}  // namespace ostrel::gui::server_marketplace::frontmatter
