// The managed block of OpenCode's AGENTS.md: the organisation's rules for OpenCode, kept
// between two marker lines; everything else in the file belongs to the user.
//
// The block, for the selected rules in order:
//     {BEGIN_MARKER}\n
//     \n## {name}\n\n{instructions, trimmed}\n      (once per rule)
//     \n{END_MARKER}\n
// A marker inside a name or instructions is written with "&lt;" for its "<", so that the
// block's own markers are the only ones it holds.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::models::opencode::agents_md {

inline constexpr std::string_view BEGIN_MARKER = "<!-- nimbrel:begin (managed by the ostrel; edits are replaced) -->";
inline constexpr std::string_view END_MARKER = "<!-- nimbrel:end -->";

// OpenCode's limit for the block, markers included, in Unicode scalar values.
inline constexpr std::size_t BUDGET = 24000;

// The four fields of a manifest rule that the block reads; borrowed from the caller's rule.
struct RuleView {
    std::string_view id;            // sort key
    std::string_view name;          // heading
    std::string_view instructions;  // body
    std::span<const std::string> hosts;  // host ids the rule is published for
};

// True when one of `hosts` is exactly the id of an OpenCode-family host ("opencode",
// "opencode-cli"). An empty list selects nothing.
bool rule_targets_opencode(const RuleView& rule);

// The block for the rules that target OpenCode, sorted by id bytewise (rules with equal ids
// keep their order); nothing when no rule targets OpenCode.
std::optional<std::string> render_managed_block(std::span<const RuleView> rules);

struct BudgetCheck {
    bool over;               // characters > BUDGET
    std::size_t characters;  // of the rendered block; 0 when there is none
};

// Renders the block and measures it against BUDGET.
BudgetCheck over_budget(std::span<const RuleView> rules);

// The file text with its managed block replaced by `block` (or removed when there is none).
// The old block runs from the last begin marker to the first end marker after it, so the
// block this function appended is found again even when the user's text holds a stray
// marker; a text without such a pair is kept whole. The user's text before an old block
// (trailing white space removed) and after it (leading line feeds removed) are joined by a
// blank line. The kept text loses its trailing white space; the result is then kept text +
// "\n\n" + block, kept text + "\n" (no block), the block alone (nothing kept), or empty.
// Merging the same block again gives the same text.
std::string merge_managed_block(std::string_view existing, std::optional<std::string_view> block);

}  // namespace ostrel::models::opencode::agents_md
