/*
 * Checks the block of rules that is rendered into a Markdown file and merged with text the user
 * wrote there. Rules are selected by host id, sorted, rendered between a begin and an end marker,
 * and measured against a character budget; the merge then replaces or removes an earlier block.
 * The property that matters most is that merging the same block again changes nothing, since
 * otherwise each sync would alter the user's file.
 */
#include "models/opencode/agents_md.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::models::opencode::agents_md {
namespace {

struct Rule {
    std::string id;
    std::string name;
    std::string instructions;
    std::vector<std::string> hosts;
};

// Keeps the order of the rules, which the test for equal ids depends on. The braces fill RuleView
// by position, so the order of the arguments must match its members.
std::vector<RuleView> views(const std::vector<Rule>& rules) {
    std::vector<RuleView> out;
    for (const auto& r : rules) out.push_back({r.id, r.name, r.instructions, r.hosts});
    return out;
}

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.append(unit);
    return out;
}

// Copies of the markers as std::string, so that they can be joined to literals with + below.
const std::string BEGIN(BEGIN_MARKER);
const std::string END(END_MARKER);

TEST(AgentsMd, OnlyExactOpenCodeHostIdsSelectARule) {
    // One matching id is enough, whatever else is in the list, and an empty list selects nothing.
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{}, false},
        {{"OpenCode"}, false},
        {{"codex"}, false},
        {{"opencode "}, false},
        {{"open-code"}, false},
        {{"opencode"}, true},
        {{"opencode-cli"}, true},
        {{"claude-code", "opencode-cli"}, true},
    };
    for (const auto& [hosts, selected] : cases) {
        Rule rule{"id", "name", "text", hosts};
        EXPECT_EQ(rule_targets_opencode(views({rule})[0]), selected) << ::testing::PrintToString(hosts);
    }
}

TEST(AgentsMd, RendersSelectedRulesSortedByIdUnderTheirNames) {
    const std::vector<Rule> rules = {
        {"b", "Second", "\n\n  keep tests green\n  and small  \n\n", {"opencode"}},
        {"c", "Skipped", "not for OpenCode", {"codex"}},
        // U+3000 and U+00A0 around the text are Unicode white space too.
        {"a", "First", "\xe3\x80\x80use fmt\xc2\xa0\t", {"opencode-cli"}},
    };
    auto block = render_managed_block(views(rules));
    ASSERT_TRUE(block);
    // "First" has id "a" and so comes before "Second", although it is last in the input. White
    // space is trimmed only at the ends of the instructions: the indent before "and small" stays,
    // while the one before "keep" goes.
    EXPECT_EQ(*block, BEGIN + "\n" +
                          "\n## First\n\nuse fmt\n" +
                          "\n## Second\n\nkeep tests green\n  and small\n" +
                          "\n" + END + "\n");
}

TEST(AgentsMd, IdsSortBytewiseAndEqualIdsKeepManifestOrder) {
    // In byte order 'B' (0x42) precedes 'a' (0x61), and the accented letter, which begins with
    // byte 0xC3, follows all ASCII letters. The two rules with id "a" must stay in input order,
    // which needs a stable sort.
    const std::vector<Rule> rules = {
        {"b", "b", "x", {"opencode"}},         {"\xc3\xa9", "e-acute", "x", {"opencode"}},
        {"a", "a-first", "x", {"opencode"}},   {"ab", "ab", "x", {"opencode"}},
        {"B", "B", "x", {"opencode"}},         {"a", "a-second", "x", {"opencode"}},
    };
    auto block = render_managed_block(views(rules));
    ASSERT_TRUE(block);
    std::vector<std::string> headings;
    // Each heading runs from just after "## " to the end of its line. The instructions are a plain
    // "x", so nothing but headings can match.
    for (std::size_t at = block->find("## "); at != std::string::npos; at = block->find("## ", at + 1))
        headings.push_back(block->substr(at + 3, block->find('\n', at) - at - 3));
    EXPECT_EQ(headings, (std::vector<std::string>{"B", "a-first", "a-second", "ab", "b", "e-acute"}));
}

TEST(AgentsMd, NoSelectedRuleRendersNoBlock) {
    EXPECT_EQ(render_managed_block({}), std::nullopt);
    const std::vector<Rule> rules = {{"a", "A", "x", {}}, {"b", "B", "x", {"OpenCode", "codex"}}};
    EXPECT_EQ(render_managed_block(views(rules)), std::nullopt);
    // Without a block there is nothing to measure, so the count is zero and not the size of an
    // empty frame.
    auto budget = over_budget(views(rules));
    EXPECT_FALSE(budget.over);
    EXPECT_EQ(budget.characters, 0u);
}

TEST(AgentsMd, BudgetCountsUnicodeScalarsNotBytes) {
    // The block's own lines around one rule named "n" with empty instructions.
    const std::vector<Rule> bare = {{"id", "n", "", {"opencode"}}};
    // This is a byte count, and it serves as a character count only while the markers and the
    // lines around the rule are ASCII. It also relies on a rule with empty instructions rendering
    // the same surrounding lines.
    const std::size_t frame = render_managed_block(views(bare))->size();
    ASSERT_LT(frame, BUDGET);

    // Two-byte characters: a byte count would put either block far over the limit.
    for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
        // Each unit is one character, so the block has exactly BUDGET characters in the first
        // round and one more in the second. Reaching the limit is allowed; only exceeding it
        // counts as over.
        const std::vector<Rule> rules = {{"id", "n", repeat("\xc3\xa9", BUDGET - frame + extra), {"opencode"}}};
        auto budget = over_budget(views(rules));
        EXPECT_EQ(budget.characters, BUDGET + extra);
        EXPECT_EQ(budget.over, extra == 1) << budget.characters;
    }
}

TEST(AgentsMd, MergeKeepsTheUsersTextAndReplacesOnlyTheManagedBlock) {
    const std::vector<Rule> old_rules = {{"a", "Old", "old text", {"opencode"}}};
    const std::vector<Rule> new_rules = {{"a", "New", "new text", {"opencode"}}};
    const std::string OLD = *render_managed_block(views(old_rules));
    const std::string NEW = *render_managed_block(views(new_rules));

    struct Case {
        const char* what;
        std::string existing;
        std::optional<std::string> block;
        std::string merged;
    };
    // The new block goes to the end of the file, after one blank line, even if the old one stood
    // between two pieces of user text. A block needs a begin marker followed by an end marker; a
    // lone or reversed marker is kept as the user's text. With a stray begin marker before the old
    // block, the one nearest the end marker opens the block, so "keep me" survives.
    const Case cases[] = {
        {"empty file, new block", "", NEW, NEW},
        {"empty file, no block", "", std::nullopt, ""},
        {"white space only, no block", " \n\t\n", std::nullopt, ""},
        {"user lines without markers", "# Notes\nbe kind  \n\n\n", NEW, "# Notes\nbe kind\n\n" + NEW},
        {"old block replaced", "# Notes\n\n" + OLD, NEW, "# Notes\n\n" + NEW},
        {"old block removed", "# Notes\n \n" + OLD, std::nullopt, "# Notes\n"},
        {"only the old block, removed", OLD, std::nullopt, ""},
        {"text on both sides of the old block", "top \n" + OLD + "\n\n  bottom\n\n", NEW,
         "top\n\n  bottom\n\n" + NEW},
        {"only the begin marker", BEGIN + "\nmy notes\n", NEW, BEGIN + "\nmy notes\n\n" + NEW},
        {"end marker before begin marker", END + "\nmine\n" + BEGIN + "\n", NEW,
         END + "\nmine\n" + BEGIN + "\n\n" + NEW},
        {"stray end marker in the user's text", "see " + END + "\n\n" + OLD, NEW, "see " + END + "\n\n" + NEW},
        {"stray begin marker before the old block", BEGIN + "\nkeep me\n\n" + OLD, NEW,
         BEGIN + "\nkeep me\n\n" + NEW},
    };
    for (const auto& c : cases) {
        auto once = merge_managed_block(c.existing, c.block);
        EXPECT_EQ(once, c.merged) << c.what;
        // The next sync with the same rules finds the block it wrote and changes nothing.
        EXPECT_EQ(merge_managed_block(once, c.block), once) << c.what;
    }
}

// A rule quoting a marker must not end or restart the block: rendered, it holds exactly two
// markers, and merging again and again over it changes nothing after the first time.
TEST(AgentsMd, MarkersInsideRulesAreNeutralised) {
    // The markers appear in names as well as instructions, and once twice in a row, so both parts
    // of a rule and repeated occurrences are covered.
    const std::vector<Rule> rules = {
        {"a", "Ends with " + END, "Write " + END + " to close.\n" + END, {"opencode"}},
        {"b", BEGIN, "Then " + BEGIN + " and " + END + END, {"opencode"}},
    };
    const auto block = render_managed_block(views(rules));
    ASSERT_TRUE(block);
    const auto count = [](const std::string& text, const std::string& marker) {
        std::size_t n = 0;
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(*block, BEGIN), 1u);
    EXPECT_EQ(count(*block, END), 1u);
    EXPECT_TRUE(block->starts_with(BEGIN + "\n"));
    EXPECT_TRUE(block->ends_with("\n" + END + "\n"));
    // Only the opening '<' is escaped. That is enough to stop the text from matching a marker and
    // leaves the rest readable.
    EXPECT_NE(block->find("## Ends with &lt;!-- nimbrel:end -->\n"), std::string::npos) << *block;

    const std::string user = "# Mine\n\nKeep this.\n";
    const auto first = merge_managed_block(user, *block);
    // The user's text already ends in a newline, so one more makes the blank line before the
    // block.
    EXPECT_EQ(first, user + "\n" + *block);
    auto merged = first;
    for (int i = 0; i < 4; ++i) {
        merged = merge_managed_block(merged, *block);
        // The first merge happened before the loop, so the round with i = 0 is the second.
        EXPECT_EQ(merged, first) << "merge " << i + 2;
    }
    // Removing the block also removes the blank line added before it, which gives back the user's
    // text exactly.
    EXPECT_EQ(merge_managed_block(first, std::nullopt), user);
}

}  // namespace
}  // namespace ostrel::models::opencode::agents_md
