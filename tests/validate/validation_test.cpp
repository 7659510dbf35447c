// The validation report and its checks over a temporary HOME/XDG tree, a policy store whose
// hives are temporary folders, and the test gateway.
#include "validate/validation.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/chain.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "config/profile.hpp"
#include "context.hpp"
#include "sync/summary.hpp"
#include "integration/cowork_artifacts/workspace_sink.hpp"
#include "integration/cowork_plugins/workspace_folders.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"
#include "sysproc.hpp"

namespace ostrel::validate {

// Failures show the line rather than its bytes.
void PrintTo(const CheckLine& line, std::ostream* os) {
    *os << "{" << static_cast<int>(line.level) << ", \"" << line.label << "\", \"" << line.value << "\"}";
}

namespace {

namespace fs = std::filesystem;
using config::store::PolicyEntry;
using config::store::PolicyHive;
using config::store::PolicyKey;

// Each test gets its own temporary folder, a home inside it, a policy store on two folders of that
// tree and a started gateway. Nothing is written beforehand, so a test that adds no policy and no
// config sees an empty machine.
class Validation : public ::testing::Test {
protected:
    // The hives are only named here, not created. A test that never calls put() therefore checks a
    // store whose folders hold no policy.
    void SetUp() override {
        store = std::make_shared<config::store::RegistryPolicyStore>(
            config::store::StoreLayout{dir / "machine", dir / "user", "SOFTWARE\\Policies\\test"});
        gateway.start();
    }

    // The ASSERT inside a helper ends the helper alone. After a failed write the calling test goes
    // on, and its later expectations then fail as well.
    void put(PolicyHive hive, std::vector<std::pair<std::string, std::string>> values) const {
        std::vector<PolicyEntry> entries;
        for (auto& [name, value] : values) entries.push_back(PolicyEntry{name, value});
        ASSERT_TRUE(store->write_values(hive, PolicyKey::Claude, entries));
    }

    // Resolved again on each call, so it follows the home that the fixture has set up.
    fs::path config_file() const { return *basedirs::config_file_path(); }
    // The temporary home starts without the config folder, so the parent has to be made before the
    // file can be written.
    void write_config(std::string_view text) const {
        fs::create_directories(config_file().parent_path());
        testing::write_file(config_file(), text);
    }
    // The smallest config the tests use: one top-level key. Text appended to it may open a table
    // such as [sync.trust], so this line has to stay first; after a table header the key would
    // belong to that table.
    std::string gateway_config() const { return fmt::format("gateway_url = \"{}\"\n", gateway.base_url()); }

    // The lines of the policy checks alone.
    std::vector<CheckLine> policy_lines() const {
        // Needs no config, context or gateway, only the store and the folders. That is why tests
        // of single policy values use this instead of run().
        ValidationReport report;
        check_cowork_prerequisites(report, *store, dir / "claude-code");
        return report.lines;
    }

    // Runs the whole report through a real context and its HTTP client, blocking until the
    // asynchronous run ends. Elevation is fixed to false, so the result does not depend on the
    // account that runs the tests; the elevated case is passed directly to the hive check further
    // down.
    ValidationReport run(integration::InstalledState desktop = integration::InstalledState::Installed) const {
        auto app = context::OstrelContext::create(context::ProxyMode::Attach, store);
        EXPECT_TRUE(app);
        // The HTTP client comes from the context, so app has to stay alive until block_on has
        // finished the run.
        auto validating = run_validation({.http = (*app)->http_client(), .store = *store, .elevated = false,
                                          .claude_code_dir = dir / "claude-code", .claude_desktop = desktop});
        auto report = (*app)->block_on(std::move(validating));
        EXPECT_TRUE(report);
        return std::move(*report);
    }

    // Declared first because home is built from it. Members are destroyed in reverse order, so the
    // folder is removed only after the gateway, the store and the home override are gone.
    testing::TempDir dir;
    testing::ScopedHome home{dir};
    // Shared because run() also hands it to the context. The hive test swaps in another store for
    // each case, and put() follows since it goes through this member.
    std::shared_ptr<config::store::RegistryPolicyStore> store;
    testing::TestGateway gateway;
};

// Gives the first line with the label, or null. Some labels occur more than once in a report, and
// the tests for those collect every match instead. The pointer refers into the given vector, so
// with a temporary such as policy_lines() it is valid only within the same full expression.
const CheckLine* find(const std::vector<CheckLine>& lines, std::string_view label) {
    for (const auto& line : lines)
        if (line.label == label) return &line;
    return nullptr;
}

// Checks the exact layout. The label starts in the tenth column at every level: "  [ok]   " and "
// [warn] " are nine characters wide, and an info line has nine spaces in place of a tag.
TEST(ValidationReportText, TagsEachLineAndEndsWithTheVerdict) {
    const auto slug = brand::current().app_slug;
    ValidationReport passing;
    passing.ok("a", "1");
    passing.warn("b", "2");
    passing.info("c", "3");
    // Warnings and information leave the verdict at OK; only a failure sets the flag.
    EXPECT_FALSE(passing.any_failed);
    EXPECT_EQ(report_text(passing), fmt::format("{} validate\n  [ok]   a: 1\n  [warn] b: 2\n         c: 3\n\nResult: OK\n", slug));

    // Copies the passing report and puts an ok line after the failure, to show that a later
    // success does not clear the flag.
    ValidationReport failing = passing;
    failing.fail("d", "4");
    failing.ok("e", "5");
    EXPECT_TRUE(failing.any_failed);
    EXPECT_EQ(report_text(failing),
              fmt::format("{} validate\n  [ok]   a: 1\n  [warn] b: 2\n         c: 3\n  [fail] d: 4\n  [ok]   e: 5\n\n"
                          "Result: FAIL — one or more critical checks did not pass.\n",
                          slug));
    // With no lines at all the heading and the verdict remain, and the verdict is OK because
    // nothing has failed.
    EXPECT_EQ(report_text(ValidationReport{}), fmt::format("{} validate\n\nResult: OK\n", slug));
}

TEST_F(Validation, AnEmptyMachineFailsOnTheRequiredPolicyValues) {
    using L = CheckLevel;
    // Compared as a whole vector below, so the order of the checks counts as much as their text.
    // An added, dropped or moved check has to be changed here too.
    std::vector<CheckLine> expected{
        {L::Fail, "policy allowedWorkspaceFolders",
         "missing — Cowork blocks on request_cowork_directory. Sync and approve the admin prompt."},
        {L::Fail, "policy inferenceProvider",
         "missing — Cowork is not routed through the gateway. Sync and approve the admin prompt."},
        {L::Fail, "policy inferenceGatewayBaseUrl",
         "missing — with inferenceProvider=gateway Cowork refuses to start any task. Sync and approve the admin "
         "prompt."},
        {L::Fail, "policy inferenceGatewayApiKey",
         "missing — Cowork cannot authenticate to the gateway. Sync and approve the admin prompt."},
        {L::Warn, "policy managedMcpServers", "not written — sync"},
    };
    // Unlike the four required values above, these switches only warn when they are not set, so on
    // their own they would not turn the verdict to FAIL.
    for (const auto* name : {"disableEssentialTelemetry", "disableNonessentialTelemetry", "disableNonessentialServices",
                             "disableAutoUpdates", "disableDeploymentModeChooser", "isLocalDevMcpEnabled"})
        expected.push_back({L::Warn, fmt::format("policy {}", name), "not set — sync to enforce"});
    // For the two values that can take Bash away from Cowork, absence is the good state and gives
    // Ok.
    expected.push_back({L::Ok, "policy disabledBuiltinTools", "absent"});
    expected.push_back({L::Ok, "policy builtinToolPolicy", "absent"});
    // The report has this line only where a workspace folder can be resolved, so the expectation
    // is built under the same condition. The dashboards line below works the same way.
    if (const auto workspace = basedirs::workspace_dir())
        expected.push_back({L::Fail, "workspace dir",
                            fmt::format("{} missing — Cowork will prompt for it. Sync.", workspace->string())});
    expected.push_back({L::Ok, "claude code policy dir", "absent"});
    if (integration::cowork_artifacts::workspace_sink::workspace_dir())
        expected.push_back(
            {L::Warn, "workspace dashboards", "not staged — sync stages the dashboard bundle for the setup skills"});
    EXPECT_EQ(policy_lines(), expected);

    // The second half goes through run(), which also covers what policy_lines() leaves out: the
    // hive line, the first line and the verdict.
    write_config(gateway_config());
    const auto report = run();
    const auto hive = find(report.lines, "claude policy hive");
    ASSERT_TRUE(hive);
    EXPECT_EQ(*hive, (CheckLine{L::Warn, "claude policy hive",
                                "no Claude policy in the machine or the user policy folder — sync has not written one "
                                "yet"}));
    // The store is still empty, so the missing required values alone are enough to fail the
    // report.
    EXPECT_TRUE(report.any_failed);
    EXPECT_TRUE(report_text(report).ends_with("\nResult: FAIL — one or more critical checks did not pass.\n"));
    const auto& brand = brand::current();
    // The binary line has to come first. The expected text names linux-x86_64, which ties this
    // test to that platform.
    EXPECT_EQ(report.lines.front(), (CheckLine{L::Info, "binary", fmt::format("{} v{} (linux-x86_64)", brand.app_slug,
                                                                              brand.version)}));
}

// A machine with Claude Code alone: what Claude Desktop and Cowork need is not judged, and the
// report says so instead of failing on it. Where the lookup cannot tell, the checks run.
TEST_F(Validation, WithoutClaudeDesktopItsChecksAreSkippedAndSaidSo) {
    using L = CheckLevel;
    write_config(gateway_config());
    // The prefix "policy " with its space covers the label of every single policy value. The hive
    // and folder labels have "policy" further in, so they are listed by name.
    const auto is_desktop_line = [](const CheckLine& line) {
        return line.label.starts_with("policy ") || line.label == "workspace dir" || line.label == "claude policy hive" ||
               line.label == "claude code policy dir" || line.label == "workspace dashboards";
    };
    const auto absent = run(integration::InstalledState::NotInstalled);
    // Counts over the whole report, so one desktop line left in by mistake is enough to fail.
    EXPECT_EQ(std::ranges::count_if(absent.lines, is_desktop_line), 0);
    const auto* skipped = find(absent.lines, "claude desktop");
    ASSERT_TRUE(skipped);
    EXPECT_EQ(*skipped, (CheckLine{L::Info, "claude desktop",
                                   "not installed on this machine — its Cowork prerequisites and the Claude policy hive "
                                   "were skipped"}));
    // Unknown has to behave like Installed: no skip line, and the checks really run.
    for (const auto state : {integration::InstalledState::Installed, integration::InstalledState::Unknown}) {
        const auto checked = run(state);
        EXPECT_FALSE(find(checked.lines, "claude desktop"));
        // No policy has been written, so the required values are missing. A failing desktop line
        // therefore proves that the checks ran and were not silently left out.
        EXPECT_TRUE(std::ranges::any_of(checked.lines, [&](const CheckLine& line) {
            return is_desktop_line(line) && line.level == L::Fail;
        }));
    }
}

TEST_F(Validation, PolicyValuesAreJudgedByTheirStoredText) {
    using L = CheckLevel;
    // Surrounding blanks are ignored when a value is judged but kept when it is shown: " true "
    // passes and is printed with its spaces, " [] " is an empty list, and two spaces count as
    // missing. The search for Bash respects case, so "Bash,WebFetch" fails while "bash" is only
    // information. A false value fails for disableAutoUpdates but is merely shown for
    // disableNonessentialServices.
    const struct {
        std::string name;
        std::string value;
        CheckLine line;
    } cases[] = {
        {"disableAutoUpdates", " true ", {L::Info, "policy disableAutoUpdates", " true "}},
        {"disableAutoUpdates", "false",
         {L::Fail, "policy disableAutoUpdates", "is false, expected true — sync to correct"}},
        {"disableNonessentialServices", "false", {L::Info, "policy disableNonessentialServices", "false"}},
        {"disabledBuiltinTools", "Bash,WebFetch",
         {L::Fail, "policy disabledBuiltinTools", "names Bash (Bash,WebFetch) — Cowork shell denied; remove it"}},
        {"disabledBuiltinTools", "bash", {L::Info, "policy disabledBuiltinTools", "bash"}},
        {"builtinToolPolicy", "{\"Bash\":\"deny\"}",
         {L::Fail, "policy builtinToolPolicy", "names Bash ({\"Bash\":\"deny\"}) — Cowork shell denied; remove it"}},
        {"managedMcpServers", " [] ", {L::Info, "policy managedMcpServers", "none in manifest"}},
        {"managedMcpServers", "[{\"name\":\"docs\"}]", {L::Ok, "policy managedMcpServers", "set"}},
        {"inferenceProvider", "gateway", {L::Ok, "policy inferenceProvider", "set"}},
        {"inferenceProvider", "  ",
         {L::Fail, "policy inferenceProvider",
          "missing — Cowork is not routed through the gateway. Sync and approve the admin prompt."}},
    };
    for (const auto& c : cases) {
        // Each case writes a single value, so the other required values may be missing and their
        // lines fail. Only the line with the label of the case is compared.
        put(PolicyHive::Machine, {{c.name, c.value}});
        const auto lines = policy_lines();
        const auto* line = find(lines, c.line.label);
        ASSERT_TRUE(line) << c.name;
        EXPECT_EQ(*line, c.line) << c.name << " = " << c.value;
    }
}

TEST_F(Validation, TheWorkspaceRootsAreWhatClaudeDesktopKeepsOfTheFolderList) {
    using L = CheckLevel;
    const std::string label = "policy workspace roots";
    // Ends the warning for a list that has valid folders but not "~". With "~" in the list the
    // line is plain information.
    const std::string outside = " — home is not allowed, so the Claude Code tab refuses every folder outside it. Sync.";
    // An entry may be a string or an object with a path, and only the path is shown. Malformed
    // entries give a failing line of their own, followed by a second line that judges what is
    // left: ["~", "  "] fails for the blank entry and then reports "~". A list without any valid
    // entry, or text that is not a list, gives one failing line. The parser's own messages are
    // taken from the parser, so this table does not repeat their wording.
    const struct {
        std::string value;
        std::vector<CheckLine> lines;
    } cases[] = {
        {"[]", {{L::Fail, label, "no valid entry — the Claude Desktop Code tab blocks every folder. Sync."}}},
        {R"(["~", {"path": "/srv/work", "mode": "rw"}])", {{L::Info, label, "~, /srv/work"}}},
        {R"(["/srv/work", "/srv/docs"])", {{L::Warn, label, "/srv/work, /srv/docs" + outside}}},
        {R"(["~", "  "])",
         {{L::Fail, label, "1 entry Claude Desktop drops as malformed: \"  \": empty path. Sync."}, {L::Info, label, "~"}}},
        {R"([{"mode": "rw"}, "", "/srv/work"])",
         {{L::Fail, label,
           fmt::format("2 entries Claude Desktop drops as malformed: {{\"mode\":\"rw\"}}: {}; \"\": empty path. Sync.",
                       integration::cowork_plugins::parse_workspace_folders(R"([{"mode": "rw"}])")
                           ->problems.at(0)
                           .reason)},
          {L::Warn, label, "/srv/work" + outside}}},
        {R"({"path": "~"})",
         {{L::Fail, label,
           fmt::format("allowedWorkspaceFolders is not a folder list: {}",
                       integration::cowork_plugins::parse_workspace_folders(R"({"path": "~"})").error().text())}}},
    };
    for (const auto& c : cases) {
        // Written to the user hive, with the machine hive left empty throughout. This also shows
        // that the checks take a per-user policy when there is no machine one.
        put(PolicyHive::User, {{"allowedWorkspaceFolders", c.value}});
        std::vector<CheckLine> lines;
        // Collected in a loop because one value can give two lines with this label, and find()
        // would return only the first.
        for (const auto& line : policy_lines())
            if (line.label == label) lines.push_back(line);
        EXPECT_EQ(lines, c.lines) << c.value;
        // The value itself is present, so the required line says so whatever Claude Desktop keeps.
        EXPECT_EQ(*find(policy_lines(), "policy allowedWorkspaceFolders"),
                  (CheckLine{L::Ok, "policy allowedWorkspaceFolders", "set"}));
    }
}

TEST_F(Validation, TheDashboardsAreStagedInTheWorkspace) {
    const auto folder = integration::cowork_artifacts::workspace_sink::workspace_dir();
    ASSERT_TRUE(folder);
    // A folder with the name of the manifest does not count as staged; there has to be a file.
    fs::create_directories(*folder / "manifest.json");
    EXPECT_EQ(*find(policy_lines(), "workspace dashboards"),
              (CheckLine{CheckLevel::Warn, "workspace dashboards",
                         "not staged — sync stages the dashboard bundle for the setup skills"}));
    // The empty folder must go first, since a file cannot be written under a name that a folder
    // holds. The content "{}" is enough for the Ok line, whose value is the folder and not the
    // manifest.
    fs::remove(*folder / "manifest.json");
    testing::write_file(*folder / "manifest.json", "{}");
    EXPECT_EQ(*find(policy_lines(), "workspace dashboards"),
              (CheckLine{CheckLevel::Ok, "workspace dashboards", folder->string()}));
}

TEST_F(Validation, TheFoldersSyncWritesAndTheLastSync) {
    using L = CheckLevel;
    const auto org_plugins = dir / "machine" / "org-plugins";
    // Points the plugin folder into the temporary tree. It has to be set before the first run(),
    // otherwise the report would look at the machine's own location.
    home.set(brand::env_var("ORG_PLUGINS_SYSTEM"), org_plugins.string());
    const auto metadata = *basedirs::metadata_dir();
    // Makes a complete new report on each call, so it sees whatever the test has just written. The
    // four lines keep the order of the report, which is why at(2) below is the last sync.
    const auto lines_of = [&] {
        std::vector<CheckLine> lines;
        for (const auto& line : run().lines)
            if (line.label == "org-plugins path" || line.label == "metadata dir" || line.label == "last sync" ||
                line.label == "plugins on disk")
                lines.push_back(line);
        return lines;
    };
    // The same line is expected before and after the folder exists: the path is Ok once it is
    // resolved, and a folder that cannot be listed shows up in the plugin count instead.
    const CheckLine path{L::Ok, "org-plugins path", fmt::format("{} (scope: system)", org_plugins.string())};
    EXPECT_EQ(lines_of(), (std::vector<CheckLine>{
                              path,
                              {L::Warn, "metadata dir", fmt::format("{} (missing — run `install`)", metadata.string())},
                              {L::Warn, "last sync", "never — run `sync`"},
                              {L::Warn, "plugins on disk", "could not enumerate"},
                          }));

    // Two plugins; a hidden folder, a file and a link to a plugin are none.
    for (const auto* name : {"alpha", "beta", ".staging"}) fs::create_directories(org_plugins / name);
    testing::write_file(org_plugins / "README.txt", "");
    fs::create_directory_symlink(org_plugins / "alpha", org_plugins / "gamma");
    // Fields that are not set keep their defaults. No manifest version is given, so the report
    // prints "manifest ?" next to the three servers.
    sync::summary::LastSyncState state;
    state.synced_at = "2026-01-02T03:04:05Z";
    state.mcp_server_count = 3;
    fs::create_directories(metadata);
    // Written from the same type the sync state has, so the key names in the file follow that type
    // and are not repeated here.
    testing::write_file(metadata / "last-sync.json", json::Value(state).dump(2));
    EXPECT_EQ(lines_of(), (std::vector<CheckLine>{
                              path,
                              {L::Ok, "metadata dir", metadata.string()},
                              {L::Ok, "last sync", "2026-01-02T03:04:05Z (manifest ?, 3 MCP server(s))"},
                              {L::Ok, "plugins on disk", "2"},
                          }));

    // A single failed host turns the line from Ok to a warning that starts with "partial", even
    // though the time and the server count are still there. Only the start and the end of the text
    // are compared.
    state.host_failures = {"codex: emitter: denied"};
    testing::write_file(metadata / "last-sync.json", json::Value(state).dump(2));
    const auto partial = lines_of().at(2);
    EXPECT_EQ(partial.level, L::Warn);
    EXPECT_TRUE(partial.value.starts_with("partial — ")) << partial.value;
    EXPECT_TRUE(partial.value.ends_with(", 3 MCP server(s))")) << partial.value;

    // Valid JSON with a wrong type: the count is text. This gives "unparseable" at level Ok,
    // whereas a file that cannot be read, tested next, gives a warning.
    testing::write_file(metadata / "last-sync.json", "{\"mcp_server_count\": \"three\"}");
    EXPECT_EQ(lines_of().at(2), (CheckLine{L::Ok, "last sync", "unparseable"}));
    fs::remove(metadata / "last-sync.json");
    // A folder under the file's name makes the read fail for every account. Removing read
    // permission would not do so when the tests run as root.
    fs::create_directories(metadata / "last-sync.json");
    const auto unreadable = lines_of().at(2);
    EXPECT_EQ(unreadable.level, L::Warn);
    EXPECT_TRUE(unreadable.value.starts_with("unreadable: ")) << unreadable.value;
}

// The last name holds two bytes that are not valid UTF-8, so of the four folders only "one" and
// "two" are counted.
TEST(ValidationPlugins, OnlyVisibleFoldersWithATextNameCount) {
    const testing::TempDir dir;
    EXPECT_EQ(count_plugins_on_disk(dir.path()), 0u);
    for (const auto* name : {"one", "two", ".git", "\xff\xfe"}) fs::create_directories(dir / name);
    EXPECT_EQ(count_plugins_on_disk(dir.path()), 2u);
    // A folder that does not exist gives no value instead of zero. The report needs the difference
    // to tell "could not enumerate" from an empty plugin folder.
    EXPECT_FALSE(count_plugins_on_disk(dir / "missing"));
}

TEST_F(Validation, TheApiKeyIsNeverShown) {
    // An unmistakable text, so that a search through the whole report finds the key wherever it
    // might turn up.
    constexpr std::string_view key = "sk-canary-inference-key";
    put(PolicyHive::User, {{"inferenceGatewayApiKey", std::string(key)}, {"inferenceGatewayBaseUrl", "https://x.test"}});
    write_config(gateway_config());
    const auto text = report_text(run());
    // The line break right after "set" matters: it shows that nothing follows the word, not even
    // part of the key.
    EXPECT_NE(text.find("policy inferenceGatewayApiKey: set\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(key), std::string::npos) << text;
}

TEST_F(Validation, TheHiveStateFollowsWhereThePolicyLives) {
    using L = CheckLevel;
    using Values = std::vector<std::pair<std::string, std::string>>;
    // The two policies share the base URL and differ only in managedMcpServers. One differing
    // value is enough to go from Matching to Shadowed.
    const Values policy{{"inferenceGatewayBaseUrl", "https://a.test"}, {"managedMcpServers", "[]"}};
    const Values other{{"inferenceGatewayBaseUrl", "https://a.test"}, {"managedMcpServers", "[{\"name\":\"x\"}]"}};
    const struct {
        Values machine;
        Values user;
        // Passed to the checks as a plain argument, so the root case can be tested from any
        // account. It matters when only the user hive is filled: the same content is Ok without
        // elevation and a warning with it.
        bool elevated;
        HiveState state;
        CheckLevel level;
        std::string_view description;
    } cases[] = {
        {{}, {}, false, HiveState::Absent, L::Warn,
         "no Claude policy in the machine or the user policy folder — sync has not written one yet"},
        {policy, {}, false, HiveState::MachineOnly, L::Ok,
         "the machine policy folder holds the Claude policy (machine-wide)"},
        {{}, policy, false, HiveState::UserOnly, L::Ok,
         "the user policy folder holds the Claude policy (per-user; honoured while no machine policy exists)"},
        {{}, policy, true, HiveState::UserOnlyElevated, L::Warn,
         "the user policy folder holds the Claude policy but this process runs as root and will write the machine "
         "policy folder, which then shadows the per-user copy"},
        {policy, policy, false, HiveState::Matching, L::Ok,
         "the machine and the user policy folders both hold the Claude policy with matching values"},
        {policy, other, false, HiveState::Shadowed, L::Fail,
         "the machine policy folder shadows a different user policy — Claude reads the machine policy only; repair "
         "as root from the app, or re-run `install --apply` as root (sudo or pkexec)"},
    };
    for (const auto& c : cases) {
        // New hives for every case, because values left over from the previous one would change
        // the state. The folder is removed at the end of each pass, and the next pass replaces the
        // store before using it.
        const testing::TempDir hives;
        store = std::make_shared<config::store::RegistryPolicyStore>(
            config::store::StoreLayout{hives / "machine", hives / "user", "SOFTWARE\\Policies\\test"});
        // An empty list means that nothing is written at all, so the hive is truly without a
        // policy and not one with an empty policy.
        if (!c.machine.empty()) put(PolicyHive::Machine, c.machine);
        if (!c.user.empty()) put(PolicyHive::User, c.user);
        // The state and the report line are checked separately, so a failure shows whether the
        // comparison of the hives or its wording is wrong.
        const auto state = claude_policy_hive_state(*store, c.elevated);
        ASSERT_TRUE(state);
        EXPECT_EQ(*state, c.state) << c.description;
        ValidationReport report;
        check_claude_policy_hive(report, *store, c.elevated);
        EXPECT_EQ(report.lines, (std::vector<CheckLine>{{c.level, "claude policy hive", std::string(c.description)}}));
    }
}

TEST_F(Validation, TheClaudeCodePolicyFolderNamesTheFilesThatShadowCowork) {
    using L = CheckLevel;
    const auto folder = dir / "claude-code";
    const auto mcp = folder / "managed-mcp.json";
    const auto settings = folder / "managed-settings.json";
    // Both texts name a server on the loopback host, once by number and once as localhost, and
    // both are recognised as the program's own. The files of the last case name another host and
    // are only warned about. The extra "model" key shows that other settings beside the allowlist
    // do not hide it.
    constexpr auto own_mcp = R"({"mcpServers": {"docs": {"url": "http://127.0.0.1:48217/mcp/docs"}}})";
    constexpr auto own_allowlist = R"({"model": "x", "allowedMcpServers": [{"serverUrl": "http://localhost:48217/mcp/a/"}]})";
    const struct {
        // No value means no file. That differs from a file holding only blanks, which exists and
        // is reported as empty.
        std::optional<std::string> mcp;
        std::optional<std::string> settings;
        // Own files share one failing line that lists their names, while foreign files get a
        // warning each. The closing Ok line still follows those warnings, because it speaks only
        // of files that sync would remove.
        std::vector<CheckLine> lines;
    } cases[] = {
        {std::nullopt, std::nullopt, {{L::Ok, "claude code policy dir", "no MCP policy files"}}},
        {own_mcp, std::nullopt,
         {{L::Fail, "claude code policy dir",
           fmt::format("{} holds managed-mcp.json — Cowork tools shadowed; sync removes them", folder.string())}}},
        {own_mcp, own_allowlist,
         {{L::Fail, "claude code policy dir",
           fmt::format("{} holds managed-mcp.json, managed-settings.json — Cowork tools shadowed; sync removes them",
                       folder.string())}}},
        {std::nullopt, " \n\t",
         {{L::Ok, "claude code policy dir",
           fmt::format("{} is empty (Claude Code reads it as {{}})", settings.string())}}},
        {R"({"mcpServers": {"corp": {"url": "https://mcp.corp.example/x"}}})",
         R"({"allowedMcpServers": [{"serverUrl": "https://mcp.corp.example/x"}]})",
         {{L::Warn, "claude code policy dir",
           fmt::format("{} is an MCP policy the ostrel did not write; sync leaves it in place", mcp.string())},
          {L::Warn, "claude code policy dir",
           fmt::format("{} carries an MCP allowlist the ostrel did not write; sync leaves it in place",
                       settings.string())},
          {L::Ok, "claude code policy dir", "no MCP policy files"}}},
    };
    for (const auto& c : cases) {
        // Clears the files of the previous case. The folder is made again even when a case has no
        // files, because a folder that does not exist is reported as "absent" and not as "no MCP
        // policy files".
        fs::remove_all(folder);
        fs::create_directories(folder);
        if (c.mcp) testing::write_file(mcp, *c.mcp);
        if (c.settings) testing::write_file(settings, *c.settings);
        std::vector<CheckLine> lines;
        for (const auto& line : policy_lines())
            if (line.label == "claude code policy dir") lines.push_back(line);
        EXPECT_EQ(lines, c.lines) << c.mcp.value_or("-") << " / " << c.settings.value_or("-");
    }
}

TEST_F(Validation, TheConfigFolderMustBeThisAccounts) {
    const auto folder = config_file().parent_path();
    // The folder does not exist yet. The report line passes all the same, since there is no
    // foreign owner to complain about, while config_dir_owner() tells the two situations apart as
    // Absent and CurrentUser.
    ValidationReport absent;
    check_config_dir_owner(absent);
    EXPECT_EQ(absent.lines, (std::vector<CheckLine>{{CheckLevel::Ok, "config dir owner",
                                                     fmt::format("{} is this account's", folder.string())}}));
    EXPECT_EQ(config_dir_owner(folder), (DirOwner{DirOwner::Kind::Absent, {}}));

    fs::create_directories(folder);
    EXPECT_EQ(config_dir_owner(folder), (DirOwner{DirOwner::Kind::CurrentUser, {}}));

    // Only root may give a folder to another account. The checks above have already run by then,
    // so a skipped test still covers the absent folder and the account's own.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another account";
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    // The owner is named by the account's numeric id behind a fixed prefix: 65534 becomes
    // S-1-22-1-65534.
    EXPECT_EQ(config_dir_owner(folder), (DirOwner{DirOwner::Kind::Other, "S-1-22-1-65534"}));
    ValidationReport foreign;
    check_config_dir_owner(foreign);
    EXPECT_EQ(foreign.lines,
              (std::vector<CheckLine>{{CheckLevel::Fail, "config dir owner",
                                       fmt::format("{} is owned by S-1-22-1-65534, not this account — repair as "
                                                   "administrator or delete the folder as an administrator and sign in "
                                                   "again",
                                                   folder.string())}}));
}

TEST_F(Validation, TheGatewayTheCachedTokenAndThePin) {
    testing::AuthAccount account;
    // Adds the sign-in routes to the gateway for this account. The manifest object below serves
    // only as the source of a public key.
    testing::AuthRoutes auth{gateway, account};
    const testing::ManifestRoutes manifest;
    write_config(gateway_config());
    home.set(brand::env_var("PAT"), account.pat);

    using L = CheckLevel;
    // The PAT is already set here, yet the cached token is reported as absent: validating looks at
    // the cache and does not sign in by itself.
    auto report = run();
    EXPECT_EQ(*find(report.lines, "gateway_url"), (CheckLine{L::Ok, "gateway_url", gateway.base_url()}));
    EXPECT_EQ(*find(report.lines, "gateway /health"), (CheckLine{L::Ok, "gateway /health", "reachable"}));
    EXPECT_EQ(*find(report.lines, "cached token"),
              (CheckLine{L::Warn, "cached token",
                         "absent, expired, or minted for another gateway — helper will probe providers on next run"}));
    EXPECT_EQ(*find(report.lines, "pinned manifest pubkey"),
              (CheckLine{L::Fail, "pinned manifest pubkey",
                         "not pinned — provide it out of band via MDM (`install --apply --pubkey <base64>`) or rerun "
                         "`sync --allow-tofu`"}));

    // A token from the real credential chain, and the gateway's key pinned in the file.
    std::size_t token_length = 0;
    {
        // The context used for signing in ends with this block, and run() creates its own. The
        // token found afterwards must therefore come from a cache that outlives the context.
        auto app = context::OstrelContext::create(context::ProxyMode::Attach, store);
        ASSERT_TRUE(app);
        const auto config = config::profile::load_with_default_gateway();
        ASSERT_TRUE(config);
        auto minting = auth::bearer_token(*config, "session-1", (*app)->http_client());
        const auto minted = (*app)->block_on(std::move(minting));
        // Two layers: the outer one says whether the call succeeded, the inner one whether a
        // provider gave a token.
        ASSERT_TRUE(minted && *minted);
        // Only the length is kept, because that and the remaining lifetime are all the report
        // shows of a token.
        token_length = (*minted)->token.size();
    }
    // Replaces the whole config file, so gateway_url has to be written again. The pin names the
    // same gateway as gateway_url.
    write_config(gateway_config() + fmt::format("[sync.trust]\ngateway = \"{}\"\nkey = \"{}\"\nsource = \"operator\"\n",
                                                gateway.base_url(), manifest.public_key()));
    // Set only after the first report, which needed a healthy answer. From here on the gateway
    // answers but reports an error, and that has to fail like an unreachable one.
    gateway.route("GET", "/health", [](const testing::RecordedRequest&) {
        return testing::Response::json(503, {{"error", "down"}});
    });
    report = run();
    const auto* token = find(report.lines, "cached token");
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, (CheckLine{L::Ok, "cached token", fmt::format("ttl={}s, len={}", account.ttl, token_length)}));
    EXPECT_EQ(*find(report.lines, "pinned manifest pubkey"),
              (CheckLine{L::Ok, "pinned manifest pubkey",
                         fmt::format("{} chars, from the config file", manifest.public_key().size())}));
    const auto* health = find(report.lines, "gateway /health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->level, L::Fail);
    EXPECT_NE(health->value.find("503"), std::string::npos) << health->value;
    const auto text = report_text(report);
    // Both the PAT and a real token were in play during this run, so the finished text is searched
    // as a whole and not line by line.
    EXPECT_EQ(text.find(account.pat), std::string::npos) << text;
    EXPECT_EQ(text.find("gw-1"), std::string::npos) << text;
}

TEST_F(Validation, AConfigurationThatDoesNotLoadIsReportedWhereItIsNeeded) {
    // A number where text is expected: the file is valid TOML but does not load as a
    // configuration.
    write_config("gateway_url = 5\n");
    const auto report = run();
    std::vector<CheckLine> config_lines;
    for (const auto& line : report.lines)
        if (line.label == "config" || line.label == "manifest pubkey") config_lines.push_back(line);
    // Has to be an ASSERT, since the lines are read by index below.
    ASSERT_EQ(config_lines.size(), 3u);
    EXPECT_EQ(config_lines[0].label, "config");
    // Two parts of the report need the configuration and each reports the same error, so the line
    // appears twice. The manifest key check fails under its own label.
    EXPECT_EQ(config_lines[1], config_lines[0]);
    EXPECT_EQ(config_lines[2].label, "manifest pubkey");
    for (const auto& line : config_lines) EXPECT_EQ(line.level, CheckLevel::Fail);
    // Without a configuration there is no gateway URL to ask, so the health line is left out
    // altogether instead of failing a fourth time.
    EXPECT_EQ(find(report.lines, "gateway /health"), nullptr);
}

}  // namespace
}  // namespace ostrel::validate
