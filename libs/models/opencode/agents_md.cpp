/*
 * Renders the rules meant for OpenCode as one marked block and splices it into a user's file text.
 * Rendering filters, sorts and neutralises the rules; over_budget measures that same rendering,
 * and merge_managed_block takes a finished block without checking its size. The functions work on
 * texts in memory only, so file access and acting on the budget result are left to the caller.
 */
#include "models/opencode/agents_md.hpp"

#include <algorithm>
#include <vector>

#include "identifiers/text.hpp"
#include "models/host.hpp"

namespace ostrel::models::opencode::agents_md {

namespace {

// The text without Unicode white space at its end.
std::string_view trim_end(std::string_view text) {
    // Trimming works on both ends, so the pointer distance adds the leading white space back: for
    // "  ab " the distance is 2 and the length 2, which keeps "  ab".
    auto trimmed = identifiers::trim_unicode(text);
    // Returns early so that the pointer arithmetic below never depends on where an empty view
    // points.
    if (trimmed.empty()) return {};
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// Unicode scalar values of valid UTF-8: every byte that does not continue a sequence.
std::size_t count_scalars(std::string_view text) {
    // "é" takes two bytes in UTF-8, of which only the first is counted.
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return !identifiers::is_utf8_continuation(c); }));
}

// Rule text holding a marker would end or restart the block at the next merge: the marker's
// "<" is written "&lt;", which Markdown shows the same.
std::string neutralised(std::string_view text) {
    std::string out(text);
    // Replacing the "<" breaks the match at `at`, so the search can go on from the next byte and
    // each marker is changed once.
    for (const auto marker : {BEGIN_MARKER, END_MARKER})
        for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1))
            out.replace(at, 1, "&lt;");
    return out;
}

}  // namespace

bool rule_targets_opencode(const RuleView& rule) {
    return std::ranges::any_of(rule.hosts, [](const std::string& host) {
        auto kind = host_kind::from_id(host);
        return kind && host_kind::family(*kind) == HostFamily::OpenCode;
    });
}

std::optional<std::string> render_managed_block(std::span<const RuleView> rules) {
    std::vector<const RuleView*> selected;
    for (const auto& rule : rules)
        if (rule_targets_opencode(rule)) selected.push_back(&rule);
    if (selected.empty()) return std::nullopt;
    // string_view compares bytes as unsigned values, so ids sort bytewise.
    std::ranges::stable_sort(selected, {}, &RuleView::id);

    std::string block;
    block.append(BEGIN_MARKER).append("\n");
    for (const RuleView* rule : selected) {
        block.append("\n## ").append(neutralised(rule->name)).append("\n\n");
        block.append(neutralised(identifiers::trim_unicode(rule->instructions))).append("\n");
    }
    block.append("\n").append(END_MARKER).append("\n");
    return block;
}

BudgetCheck over_budget(std::span<const RuleView> rules) {
    auto block = render_managed_block(rules);
    if (!block) return {false, 0};
    auto characters = count_scalars(*block);
    return {characters > BUDGET, characters};
}

std::string merge_managed_block(std::string_view existing, std::optional<std::string_view> block) {
    std::string kept(existing);
    if (auto begin = existing.rfind(BEGIN_MARKER); begin != std::string_view::npos) {
        if (auto end = existing.find(END_MARKER, begin + BEGIN_MARKER.size()); end != std::string_view::npos) {
            auto before = trim_end(existing.substr(0, begin));
            auto after = existing.substr(end + END_MARKER.size());
            // find_first_not_of gives npos when only line feeds, or nothing, follow the marker;
            // min then limits the removal to the whole of `after`.
            after.remove_prefix(std::min(after.find_first_not_of('\n'), after.size()));
            kept.assign(before);
            if (!before.empty() && !after.empty()) kept.append("\n\n");
            kept.append(after);
        }
    }
    // The block is always put back at the end: "A", old block, "B" first becomes "A\n\nB", and the
    // new block follows after another blank line. User text that stood below the block thus ends
    // up above it.
    std::string result(trim_end(kept));
    if (block) {
        if (!result.empty()) result.append("\n\n");
        result.append(*block);
    } else if (!result.empty()) {
        result.append("\n");
    }
    return result;
}

}  // namespace ostrel::models::opencode::agents_md
