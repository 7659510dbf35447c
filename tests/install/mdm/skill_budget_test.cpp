/*
 * Exercises the skill budget code in three layers: choosing one limit from several marketplaces,
 * applying it to parsed settings, and carrying it through the settings file. A separate record
 * keeps the text that was last written, and it decides whether a value found in the settings may
 * be lowered or cleared. The first two layers work in memory. The last test is one sequence in
 * which each step relies on the files left by the step before.
 */
#include "install/mdm/claude_code_settings/skill_budget.hpp"

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "install/mdm/claude_code_home.hpp"

namespace ostrel::install::mdm::claude_code_settings::skill_budget {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;
using testing::read_file;

// A using-declaration could not give the helper this shorter name, so a pointer to the function
// does.
constexpr auto* write = &testing::write_with_folders;

// The nested optional carries three states: an empty outer one leaves `claude_code` unset, an
// empty inner one sets `claude_code` without a budget, and a number sets both.
ostrel::sync::manifest::ManifestMarketplace marketplace(std::optional<std::optional<std::uint32_t>> budget) {
    ostrel::sync::manifest::ManifestMarketplace m;
    m.id = "m";
    m.name = "m";
    if (budget) m.claude_code = ostrel::sync::manifest::ManifestClaudeCode{*budget};
    return m;
}

// Zero counts as no limit: alone it gives nullopt, beside 5 it loses to 5. Among 12000, 20000 and
// an unset entry the maximum, 20000, wins.
TEST(SkillBudget, LargestLimit) {
    EXPECT_EQ(largest_limit({marketplace(12000u), marketplace(20000u), marketplace(std::nullopt)}), 20000u);
    EXPECT_EQ(largest_limit({marketplace(0u)}), std::nullopt);
    EXPECT_EQ(largest_limit({marketplace(0u), marketplace(5u)}), 5u);
    // The typed empty optional fills the outer level and so creates a `claude_code` section
    // without a budget, while plain nullopt creates no section. Both mean no limit.
    EXPECT_EQ(largest_limit({marketplace(std::optional<std::uint32_t>{}), marketplace(std::nullopt)}), std::nullopt);
    EXPECT_EQ(largest_limit({}), std::nullopt);
}

// With a budget of 24000 a number already at or above it stays, unless it equals the recorded
// text: 30000 with no record is kept, but 30000 recorded as "30000" is lowered to 24000. Smaller
// or unparsable values are replaced.
TEST(SkillBudget, ApplyCases) {
    const std::optional<std::uint32_t> want = 24000;
    const struct {
        const char* name;
        const char* before;
        // Held as text because it is matched against the string in the settings.
        std::optional<std::string> recorded;
        // Nullopt asks for the key to be cleared, which happens just when the current value equals
        // the record; 30000 against a recorded 24000 stays. An `env` left empty by this is
        // dropped, one with other keys remains.
        std::optional<std::uint32_t> budget;
        const char* after;
        bool changed;
    } cases[] = {
        {"user's larger value", R"({"env": {"SLASH_COMMAND_TOOL_CHAR_BUDGET": "30000"}})", std::nullopt, want,
         R"({"env":{"SLASH_COMMAND_TOOL_CHAR_BUDGET":"30000"}})", false},
        {"user's equal value", R"({"env": {"SLASH_COMMAND_TOOL_CHAR_BUDGET": "24000"}})", "8000", want,
         R"({"env":{"SLASH_COMMAND_TOOL_CHAR_BUDGET":"24000"}})", false},
        {"user's smaller value", R"({"env": {"SLASH_COMMAND_TOOL_CHAR_BUDGET": "8000"}})", std::nullopt, want,
         R"({"env":{"SLASH_COMMAND_TOOL_CHAR_BUDGET":"24000"}})", true},
        {"own larger value lowered", R"({"env": {"SLASH_COMMAND_TOOL_CHAR_BUDGET": "30000"}})", "30000", want,
         R"({"env":{"SLASH_COMMAND_TOOL_CHAR_BUDGET":"24000"}})", true},
        {"unparsable", R"({"env": {"SLASH_COMMAND_TOOL_CHAR_BUDGET": "lots"}})", std::nullopt, want,
         R"({"env":{"SLASH_COMMAND_TOOL_CHAR_BUDGET":"24000"}})", true},
        {"no env", R"({"a": 1})", std::nullopt, want, R"({"a":1,"env":{"SLASH_COMMAND_TOOL_CHAR_BUDGET":"24000"}})",
         true},
        {"env not an object", R"({"env": []})", std::nullopt, want, R"({"env":[]})", false},
        {"cleared, env goes", R"({"env": {"SLASH_COMMAND_TOOL_CHAR_BUDGET": "24000"}, "a": 1})", "24000",
         std::nullopt, R"({"a":1})", true},
        {"cleared, env stays", R"({"env": {"X": "1", "SLASH_COMMAND_TOOL_CHAR_BUDGET": "24000"}})", "24000",
         std::nullopt, R"({"env":{"X":"1"}})", true},
        {"not ours to clear", R"({"env": {"SLASH_COMMAND_TOOL_CHAR_BUDGET": "30000"}})", "24000", std::nullopt,
         R"({"env":{"SLASH_COMMAND_TOOL_CHAR_BUDGET":"30000"}})", false},
        {"nothing recorded", R"({"env": {"SLASH_COMMAND_TOOL_CHAR_BUDGET": "24000"}})", std::nullopt, std::nullopt,
         R"({"env":{"SLASH_COMMAND_TOOL_CHAR_BUDGET":"24000"}})", false},
    };
    for (const auto& c : cases) {
        auto settings = json::parse(c.before).value();
        EXPECT_EQ(apply_budget(settings, c.recorded, c.budget), c.changed) << c.name;
        // The dump is compact, so the spacing of `before` is gone even in cases that report no
        // change.
        EXPECT_EQ(settings.dump(), c.after) << c.name;
    }
}

TEST(SkillBudget, FilesAndRecord) {
    testing::ClaudeCodeHome home;
    const auto env = home.env();
    // A missing record is a successful read with no value, not an error.
    EXPECT_EQ(read_recorded(env).value(), std::nullopt);

    const auto settings = home.user_settings();
    // Without the helper required a blank or missing file is left alone, and so is a file
    // without `apiKeyHelper` when it is required.
    EXPECT_EQ(write_budget(settings, std::nullopt, 24000u, false).value(), std::nullopt);
    EXPECT_FALSE(fs::exists(settings));
    write(settings, R"({"model": "opus"})");
    EXPECT_EQ(write_budget(settings, std::nullopt, 24000u, true).value(), std::nullopt);
    EXPECT_EQ(read_file(settings), R"({"model": "opus"})");

    // The returned text is a message for the caller; nullopt in the calls above means that nothing
    // was written.
    EXPECT_EQ(write_budget(settings, std::nullopt, 24000u, false).value(),
              "wrote: " + settings.string() + " (SLASH_COMMAND_TOOL_CHAR_BUDGET)");
    // Only the new key is printed; the rest of the user's text stays as it was.
    EXPECT_EQ(read_file(settings), R"({"model": "opus", "env": {"SLASH_COMMAND_TOOL_CHAR_BUDGET":"24000"}})");

    ASSERT_TRUE(write_record("24000", env));
    EXPECT_EQ(read_file(home.budget_record()), "{\n  \"value\": \"24000\"\n}\n");
    EXPECT_EQ(read_recorded(env).value(), "24000");

    // Clearing works because "24000" matches the value in the file. The emptied `env` goes too,
    // which brings back the exact text the user started with.
    ASSERT_TRUE(write_budget(settings, "24000", std::nullopt, false).value());
    EXPECT_EQ(read_file(settings), R"({"model": "opus"})");
    ASSERT_TRUE(remove_record(env));
    EXPECT_FALSE(fs::exists(home.budget_record()));
    // Removing a record that is already gone succeeds, so the call can be repeated.
    ASSERT_TRUE(remove_record(env));

    // A record that exists but lacks `value` is an error, so damage is not mistaken for nothing
    // recorded.
    write(home.budget_record(), R"({"other": 1})");
    const auto bad = read_recorded(env);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), home.budget_record().string() + " is not valid JSON: missing field `value`");

    // Valid JSON is not enough: the top level of the settings must be an object.
    write(settings, "[]");
    EXPECT_TRUE(write_budget(settings, std::nullopt, 1u, false).error().text().starts_with(
        settings.string() + " is not valid JSON: "));
    // With no variables set there is no folder to look in, and that is reported as an error rather
    // than as an absent record.
    EXPECT_EQ(read_recorded(platform::Environment(Vars{})).error().text(), "cannot resolve the ostrel metadata directory");
}

}  // namespace
}  // namespace ostrel::install::mdm::claude_code_settings::skill_budget
