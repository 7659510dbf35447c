/*
 * Checks how the organisation's tool policies become Claude Code permission rules, and how those
 * rules and the skill listing budget reach settings files and are taken back. The first tests work
 * on values alone, from manifest servers and plugin assignments to sorted rule names. The later
 * ones call apply_permissions or apply_skill_budget on files in a temporary home, then read back
 * both the settings and the program's own records. A fresh SettingsHome keeps the tests apart, but
 * inside one test the order of calls matters, because a run starts from the files and records left
 * by the run before.
 */
#include "integration/claude_code_cli/permissions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/mdm/claude_code_settings/helper.hpp"
#include "install/mdm/claude_code_settings/skill_budget.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::integration::claude_code_cli::permissions {
namespace {

namespace fs = std::filesystem;
using sync::manifest::ManagedMcpServerWire;

// Parses manifest entries from JSON text. An entry that does not parse fails the test but is left
// out of the result, so the remaining servers are still checked.
std::vector<ManagedMcpServerWire> servers(std::initializer_list<std::string_view> texts) {
    std::vector<ManagedMcpServerWire> out;
    for (const auto text : texts) {
        auto server = json::read_text<ManagedMcpServerWire>(text);
        // The streamed message is evaluated only when the check fails, so error() is not asked of
        // a server that parsed.
        EXPECT_TRUE(server) << server.error().text();
        if (server) out.push_back(std::move(*server));
    }
    return out;
}

// A "*" policy gives a rule for the whole server without a tool part, so tracker yields
// mcp__tracker, and a named tool adds its own part, as in mcp__tracker__delete_issue. A "prompt"
// policy lands in neither list. The docs server has both an id and a name, and its rules use the
// id. The server named plain has no tool policy and so adds nothing, although a plugin carries it.
TEST(McpToolRules, EachPolicyNamesTheServerAndEveryPluginThatCarriesIt) {
    const auto manifest = servers({
        R"({"name": "tracker", "url": "https://mcp.example.test/t",
            "tool_policy": {"*": "allow", "delete_issue": "deny", "comment": "prompt"}})",
        R"({"id": "docs", "name": "Docs", "url": "https://mcp.example.test/d", "tool_policy": {"search": "allow"}})",
        R"({"name": "plain", "url": "https://mcp.example.test/p"})",
    });
    // Maps a plugin to the servers it carries. Two plugins carry tracker, so its single allow
    // becomes three rules: one for the server itself, one through alpha and one through beta.
    const std::map<std::string, std::vector<std::string>> assignment{
        {"beta", {"tracker"}}, {"alpha", {"tracker", "docs"}}, {"gamma", {"plain"}}};

    const auto rules = mcp_tool_rules(manifest, assignment);
    // The lists are compared in order, and they are sorted by text: docs comes before tracker
    // here, though the manifest names tracker first.
    EXPECT_EQ(rules.allow, (std::vector<std::string>{"mcp__docs__search", "mcp__plugin_alpha_docs__search",
                                                     "mcp__plugin_alpha_tracker", "mcp__plugin_beta_tracker",
                                                     "mcp__tracker"}));
    EXPECT_EQ(rules.deny, (std::vector<std::string>{"mcp__plugin_alpha_tracker__delete_issue",
                                                    "mcp__plugin_beta_tracker__delete_issue",
                                                    "mcp__tracker__delete_issue"}));
}

TEST(McpToolRules, AWholeServerDenyOutranksItsToolAllowsAndRepeatsCollapse) {
    const auto manifest = servers({
        R"({"name": "shell", "url": "https://mcp.example.test/s", "tool_policy": {"*": "deny", "ls": "allow", "rm": "deny"}})",
        R"({"name": "shell", "url": "https://mcp.example.test/s2", "tool_policy": {"*": "deny"}})",
    });
    // The whole-server deny removes the allow for ls, while the deny for rm stays beside it. Both
    // entries are called shell and both deny "*", yet mcp__shell appears once.
    const auto rules = mcp_tool_rules(manifest, {});
    EXPECT_TRUE(rules.allow.empty());
    EXPECT_EQ(rules.deny, (std::vector<std::string>{"mcp__shell", "mcp__shell__rm"}));
    EXPECT_TRUE(mcp_tool_rules({}, {}).empty());
}

json::Value parsed(std::string_view text) { return *json::parse(text); }

// A temporary home with Claude Code's user settings, the program's standalone settings file and
// its metadata folder, and no managed settings folder.
struct SettingsHome {
    // The environment and the managed folder both point below the temporary folder, so the
    // settings of the user who runs the tests play no part.
    SettingsHome() {
        const auto vars = testing::scratch_home(dir.path());
        where.env = platform::Environment({vars.begin(), vars.end()});
        where.managed_dir = dir / "no-managed-settings";
    }
    fs::path user() const { return dir / "home" / ".claude" / "settings.json"; }
    // Asks the program's own helper for the path, with the same environment that the run under
    // test gets, so both sides mean the same file.
    fs::path standalone() const { return *install::mdm::claude_code_settings::helper::standalone_settings_path(where.env); }
    void write(const fs::path& path, std::string_view text) const {
        fs::create_directories(path.parent_path());
        testing::write_file(path, text);
    }
    json::Value read(const fs::path& path) const { return parsed(testing::read_file(path)); }

    testing::TempDir dir;
    Surroundings where;
};

TEST(ApplyPermissions, WithoutAManagedSettingsFileTheRulesAreOnlyRecorded) {
    const SettingsHome home;
    // A user settings file without the helper is not the program's to write.
    home.write(home.user(), R"({"model": "x"})");
    const PermissionRules rules{{"mcp__a", "mcp__b"}, {"mcp__c"}};
    const auto outcome = apply_permissions(rules, home.where);
    ASSERT_TRUE(outcome) << outcome.error().text();
    const auto* missing = std::get_if<PermissionsNotApplied>(&*outcome);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->target, home.user());
    // Two allows and one deny make three rules that could not be put in place.
    EXPECT_EQ(missing->rules, 3u);
    // Compared as bytes: a rewrite with the same values but other spacing would fail here.
    EXPECT_EQ(testing::read_file(home.user()), R"({"model": "x"})");
    EXPECT_FALSE(fs::exists(home.standalone()));
    // The record takes the rules even though no settings file did.
    EXPECT_EQ(read_record(home.where.env), rules);

    // No rules at all is nothing left undone.
    const auto none = apply_permissions({}, home.where);
    ASSERT_TRUE(none);
    EXPECT_TRUE(std::holds_alternative<PermissionsApplied>(*none));
    EXPECT_EQ(read_record(home.where.env), PermissionRules{});
}

TEST(ApplyPermissions, ManagedFilesGetTheRulesOnceAndLoseThemAgain) {
    const SettingsHome home;
    // The apiKeyHelper key makes both files the program's to write. This one also holds
    // permissions of the user's own, which have to survive the whole test.
    home.write(home.user(), R"({"apiKeyHelper": "h", "permissions": {"allow": ["Read"], "defaultMode": "plan"}})");
    home.write(home.standalone(), R"({"apiKeyHelper": "h"})");
    const PermissionRules rules{{"mcp__a"}, {"mcp__b"}};

    const auto first = apply_permissions(rules, home.where);
    ASSERT_TRUE(first) << first.error().text();
    // The standalone file is reported before the user's file.
    EXPECT_EQ(std::get<PermissionsApplied>(*first).lines,
              (std::vector<std::string>{
                  fmt::format("wrote: {} (permissions, 1 allow / 1 deny)", home.standalone().string()),
                  fmt::format("wrote: {} (permissions, 1 allow / 1 deny)", home.user().string())}));
    // The user's keys keep their order, and a file without a final line end stays without one.
    EXPECT_EQ(home.read(home.user())["permissions"].dump(),
              R"({"allow":["Read","mcp__a"],"defaultMode":"plan","deny":["mcp__b"]})");
    EXPECT_EQ(testing::read_file(home.user()).back(), '}');
    EXPECT_EQ(home.read(home.standalone())["permissions"].dump(), R"({"allow":["mcp__a"],"deny":["mcp__b"]})");

    // The files already hold the rules, so a second run with the same rules reports no write.
    const auto again = apply_permissions(rules, home.where);
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::get<PermissionsApplied>(*again).lines.empty());

    // The call brings no rules, so what to take out has to come from what earlier runs recorded.
    // Read was not the program's and stays; the emptied deny list goes, and in the standalone file
    // the whole permissions object goes with its last rule.
    const auto cleared = apply_permissions({}, home.where);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(std::get<PermissionsApplied>(*cleared).lines.size(), 2u);
    EXPECT_EQ(home.read(home.user())["permissions"].dump(), R"({"allow":["Read"],"defaultMode":"plan"})");
    EXPECT_FALSE(home.read(home.standalone()).contains("permissions"));
}

// The user had mcp__a before the organisation sent it. The run therefore adds just mcp__b, at the
// end of the list, and notes mcp__a as a kept rule under the path of that settings file.
TEST(ApplyPermissions, TheUsersOwnRuleEqualToAnOrganisationRuleOutlivesIt) {
    const SettingsHome home;
    const std::string users = R"({"apiKeyHelper": "h", "permissions": {"allow": ["mcp__a", "Read"]}})";
    home.write(home.user(), users);
    ASSERT_TRUE(apply_permissions({{"mcp__a", "mcp__b"}, {}}, home.where));
    EXPECT_EQ(home.read(home.user())["permissions"]["allow"].dump(), R"(["mcp__a","Read","mcp__b"])");
    EXPECT_EQ(read_kept(home.where.env).value(), (KeptRules{{home.user().string(), PermissionRules{{"mcp__a"}, {}}}}));

    // Another sync with the same rules, then the organisation's rules taken back.
    ASSERT_TRUE(apply_permissions({{"mcp__a", "mcp__b"}, {}}, home.where));
    // By now mcp__a is in the recorded rules as well as in the file. The kept list is what tells
    // it apart from mcp__b; without it, the clearing run would take the user's rule away too.
    const auto cleared = apply_permissions({}, home.where);
    ASSERT_TRUE(cleared) << cleared.error().text();
    // The file must return to its first bytes, spacing included, not just to equal values.
    EXPECT_EQ(testing::read_file(home.user()), users);
    // With no organisation rule left to confuse with the user's, the kept file itself is removed.
    EXPECT_FALSE(fs::exists(*kept_path(home.where.env)));
}

TEST(ApplyPermissions, AnUnreadableFileStopsTheRunBeforeTheRecordMoves) {
    const SettingsHome home;
    home.write(home.user(), R"({"apiKeyHelper": "h"})");
    ASSERT_TRUE(apply_permissions({{"mcp__a"}, {}}, home.where));
    // An array is well-formed JSON, but settings have to be an object, so it is refused with the
    // same message as broken text.
    home.write(home.standalone(), "[1, 2]");
    const auto failed = apply_permissions({{"mcp__b"}, {}}, home.where);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find(home.standalone().string() + " is not valid JSON"), std::string::npos)
        << failed.error().text();
    // The record still names mcp__a. Had it moved on to mcp__b, a later run would no longer know
    // mcp__a as a rule of its own to take out.
    EXPECT_EQ(read_record(home.where.env), (PermissionRules{{"mcp__a"}, {}}));
}

TEST(ApplySkillBudget, SetsTheLargerBudgetAndTakesBackOnlyItsOwnValue) {
    namespace skill_budget = install::mdm::claude_code_settings::skill_budget;
    // Created before the run, since it has to be listening when the budget line is logged.
    const testing::LogCapture log;
    const SettingsHome home;
    // The user's own larger budget in the settings target; the standalone file has none.
    home.write(home.user(), R"({"apiKeyHelper": "h", "env": {"SLASH_COMMAND_TOOL_CHAR_BUDGET": "30000", "A": "1"}})");
    home.write(home.standalone(), R"({"apiKeyHelper": "h"})");

    // The user's 30000 is larger than 20000 and stays, while the standalone file has no value and
    // gets 20000. One file changes, so one log line is expected.
    ASSERT_TRUE(apply_skill_budget(20000, home.where));
    EXPECT_EQ(home.read(home.user())["env"]["SLASH_COMMAND_TOOL_CHAR_BUDGET"], "30000");
    EXPECT_EQ(home.read(home.standalone())["env"]["SLASH_COMMAND_TOOL_CHAR_BUDGET"], "20000");
    EXPECT_EQ(skill_budget::read_recorded(home.where.env).value(), "20000");
    const auto lines = log.with_message("skill listing budget");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("detail"),
              fmt::format("wrote: {} (SLASH_COMMAND_TOOL_CHAR_BUDGET)", home.standalone().string()));

    // Taking the budget back removes a value equal to the recorded 20000. The user's 30000 differs
    // and stays, and the env object left empty in the standalone file is dropped.
    ASSERT_TRUE(apply_skill_budget(std::nullopt, home.where));
    EXPECT_EQ(home.read(home.user())["env"].dump(), R"({"SLASH_COMMAND_TOOL_CHAR_BUDGET":"30000","A":"1"})");
    EXPECT_FALSE(home.read(home.standalone()).contains("env"));
    EXPECT_EQ(skill_budget::read_recorded(home.where.env).value(), std::nullopt);
}

TEST(ApplySkillBudget, AFailureIsTheBudgetStep) {
    namespace skill_budget = install::mdm::claude_code_settings::skill_budget;
    const SettingsHome home;
    // A record that is not JSON makes the run fail, which shows how the error is labelled.
    home.write(*skill_budget::record_path(home.where.env), "not json");
    const auto failed = apply_skill_budget(100, home.where);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("claude code skill listing budget: ")) << failed.error().text();
}

}  // namespace
}  // namespace ostrel::integration::claude_code_cli::permissions
