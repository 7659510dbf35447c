// The Claude Code emitter over real files in a temporary home: routing, the mirrored
// marketplaces, permission rules, the skill budget, and taking all of it back.
#include "integration/claude_code_cli/emitter.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "install/mdm/claude_code_settings/helper.hpp"
#include "install/mdm/claude_code_settings/skill_budget.hpp"
#include "integration/claude_code_cli/permissions.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"
#include "sync/manifest_fixture.hpp"

namespace ostrel::integration::claude_code_cli {
namespace {

namespace fs = std::filesystem;
using host_sync::HostWarningKind;
using testing::read_file;

constexpr std::string_view kSecret = "canary-loopback-secret-77e2";
// SetUp adds "ghost" to the marketplace, so a successful emit that walks that list returns this
// warning. A test that expects no warnings has to replace the list or stop the emit before it.
constexpr std::string_view kUnknownPlugin = "marketplace acme lists plugin ghost which the manifest does not carry; skipped";

// Used for files whose parent folders may not exist yet, such as bin/ostrel in SetUp.
const auto write = testing::write_file_in;

// The file must exist and hold valid JSON, since the parse result is dereferenced directly.
json::Value read_json(const fs::path& path) { return *json::parse(read_file(path)); }

std::vector<std::string> messages(const std::vector<host_sync::HostWarning>& warnings) {
    std::vector<std::string> out;
    for (const auto& warning : warnings) out.push_back(warning.message());
    return out;
}

// SetUp builds a home, a stub executable and two staged plugins below one temporary folder. A test
// then edits `payload`, `where` or the files on disk, calls run() or runs(), and reads the results
// back through the path helpers.
class ClaudeCodeEmitter : public ::testing::Test {
protected:
    void SetUp() override {
        // The emitter's environment is built from the scratch variables, so the paths it derives
        // from them stay inside `dir`.
        const auto vars = testing::scratch_home(dir.path());
        where.env = platform::Environment({vars.begin(), vars.end()});
        where.managed_dir = dir / "managed";
        where.exe = dir / "bin" / "ostrel";
        write(*where.exe, "#!/bin/sh\n");
        // This folder is the sign that Claude Code is present; without it an emit does nothing.
        fs::create_directories(config());
        context.endpoint.port = 48301;
        context.endpoint.secret = std::string(kSecret);
        context.staged_plugins = dir / "staged";
        // "docs" is assigned to acme-deploy. The payload's other server, acme-tickets, has no
        // assignment and so goes to the first plugin, acme-review.
        context.plugin_mcp_servers = {{"acme-deploy", {"docs"}}};
        // The `hooks` key is here to be dropped: the first test checks that the mirrored
        // plugin.json no longer has it.
        write(staged("acme-review") / ".claude-plugin" / "plugin.json",
              R"({"name": "acme-review", "description": "Reviews the Acme way", "hooks": "./hooks/hooks.json"})");
        write(staged("acme-review") / "skills" / "release-notes" / "SKILL.md", "notes");
        write(staged("acme-deploy") / ".claude-plugin" / "plugin.json", R"({"name": "acme-deploy"})");
        // One plugin the marketplace lists but the manifest does not carry.
        payload["marketplaces"][0]["plugin_ids"].push_back("ghost");
    }

    fs::path config() const { return dir / "home" / ".claude"; }
    fs::path plugins() const { return config() / "plugins"; }
    fs::path settings() const { return config() / "settings.json"; }
    fs::path staged(std::string_view id) const { return dir / "staged" / id; }
    // Lists the ids of the mirrored and the external marketplaces of the last emit. It is gone
    // after a clear.
    fs::path sidecar() const { return plugins() / ".nimbrel-marketplaces.json"; }

    // Builds the manifest anew from `payload` on every call, so an edit between two calls takes
    // effect. The edited payload must still parse as a manifest, because the result is
    // dereferenced after the check. Emit errors are handed back for the tests that expect them.
    EmitResult run() {
        auto manifest = json::read_text<sync::manifest::SignedManifest>(payload.dump());
        EXPECT_TRUE(manifest) << manifest.error().text();
        context.manifest = std::make_shared<const sync::manifest::SignedManifest>(std::move(*manifest));
        return emit(context, where);
    }
    // For tests that expect the emit to succeed. A failed emit is reported here and gives an empty
    // list, so the caller's comparison can still run.
    std::vector<std::string> runs() {
        const auto result = run();
        EXPECT_TRUE(result) << result.error().text();
        return result ? messages(*result) : std::vector<std::string>{};
    }

    testing::TempDir dir;
    Surroundings where;
    sync::ApplyContext context;
    nlohmann::json payload = nlohmann::json::parse(testing::kManifestPayload);
};

TEST_F(ClaudeCodeEmitter, MirrorsTheMarketplaceRoutesClaudeCodeAndWritesRulesAndBudget) {
    // The emit succeeds in spite of the unknown plugin: it is skipped with a warning and the rest
    // is mirrored.
    EXPECT_EQ(runs(), std::vector<std::string>{std::string(kUnknownPlugin)});

    const auto user = read_json(settings());
    EXPECT_EQ(user["apiKeyHelper"], enrol::claude_code::api_key_helper_command(*where.exe));
    EXPECT_EQ(user["env"]["ANTHROPIC_BASE_URL"], "http://127.0.0.1:48301");
    // The budget comes from the marketplace's `claude_code` section in the payload, which the next
    // test erases to do without one.
    EXPECT_EQ(user["env"]["SLASH_COMMAND_TOOL_CHAR_BUDGET"], "12000");
    EXPECT_EQ(user["enabledPlugins"]["acme-review@acme"], true);
    EXPECT_EQ(user["enabledPlugins"]["acme-deploy@acme"], true);
    EXPECT_FALSE(user["enabledPlugins"].contains("ghost@acme"));
    // The mirrored marketplace is registered by its local folder, the external one by its
    // repository.
    EXPECT_EQ(user["extraKnownMarketplaces"]["acme"]["source"]["path"], (plugins() / "marketplaces" / "acme").string());
    EXPECT_EQ(user["extraKnownMarketplaces"]["community"]["source"]["repo"], "acme/community-plugins");
    EXPECT_EQ(user["permissions"]["allow"], nlohmann::json({"mcp__acme-tickets__search_tickets"}));
    EXPECT_EQ(user["permissions"]["deny"], nlohmann::json({"mcp__acme-tickets__delete_ticket"}));

    // The unassigned server travels with the first plugin; "docs" only with the plugin it is
    // assigned to. Both copies of a plugin are the same bundle.
    const auto listing = plugins() / "marketplaces" / "acme";
    const auto cache = plugins() / "cache" / "acme";
    // The same checks run on both copies, whose layouts differ: the marketplace folder holds
    // plugins/<id>, the cache holds <id>/current.
    for (const auto& [review, deploy] : std::vector<std::pair<fs::path, fs::path>>{
             {listing / "plugins" / "acme-review", listing / "plugins" / "acme-deploy"},
             {cache / "acme-review" / "current", cache / "acme-deploy" / "current"}}) {
        const auto review_servers = read_json(review / ".mcp.json")["mcpServers"];
        ASSERT_EQ(review_servers.size(), 1u) << review;
        EXPECT_EQ(review_servers["acme-tickets"]["url"], "http://127.0.0.1:48301/mcp/acme-tickets");
        // Just the prefix is compared. What follows must not be the loopback secret, which the
        // scan of the config folder below looks for.
        EXPECT_TRUE(review_servers["acme-tickets"]["headers"]["Authorization"].get<std::string>().starts_with("Bearer "));
        EXPECT_EQ(read_json(deploy / ".mcp.json")["mcpServers"].size(), 1u);
        EXPECT_TRUE(read_json(deploy / ".mcp.json")["mcpServers"].contains("docs"));
        EXPECT_FALSE(read_json(review / ".claude-plugin" / "plugin.json").contains("hooks"));
        EXPECT_EQ(read_file(review / "skills" / "release-notes" / "SKILL.md"), "notes");
    }
    EXPECT_FALSE(fs::exists(listing / "plugins" / "ghost"));
    EXPECT_FALSE(fs::exists(cache / "ghost"));
    const auto marketplace = read_json(listing / ".claude-plugin" / "marketplace.json");
    // The catalogue has one entry more than the two plugins counted in installed_plugins.json:
    // lint-helper is listed third, while ghost is left out of both.
    ASSERT_EQ(marketplace["plugins"].size(), 3u);
    EXPECT_EQ(marketplace["plugins"][0]["description"], "Reviews the Acme way");
    EXPECT_EQ(marketplace["plugins"][0]["version"], "1.4.0");
    EXPECT_EQ(marketplace["plugins"][2]["name"], "lint-helper");
    EXPECT_EQ(marketplace["metadata"]["version"], "2026-12-16T09:30:00Z-5f3a9c1e");
    // The time is the manifest's, written with +00:00 in place of Z, and not that of the clock, so
    // the same manifest gives the same value on a later run.
    EXPECT_EQ(read_json(plugins() / "known_marketplaces.json")["acme"]["lastUpdated"], "2026-12-16T09:30:00+00:00");
    EXPECT_EQ(read_json(plugins() / "installed_plugins.json")["plugins"].size(), 2u);
    EXPECT_EQ(read_json(sidecar())["marketplaces"], nlohmann::json({"acme"}));
    EXPECT_EQ(read_json(sidecar())["external_marketplaces"], nlohmann::json({"community"}));
    // The applied rules are also recorded outside the settings file, which is how a later clear
    // can be checked against them.
    EXPECT_EQ(permissions::read_record(where.env).value().deny, std::vector<std::string>{"mcp__acme-tickets__delete_ticket"});

    // Nothing the loopback secret can be read from was left readable by others.
    for (const auto& entry : fs::recursive_directory_iterator(config()))
        if (entry.is_regular_file() && read_file(entry.path()).find(kSecret) != std::string::npos)
            ADD_FAILURE() << entry.path() << " holds the loopback secret";
    // The mask keeps the group and other bits: mode 0600 gives 0 and passes, mode 0644 gives 0044
    // and fails.
    EXPECT_EQ(testing::mode_of(listing / "plugins" / "acme-review" / ".mcp.json") & 0077, 0u);
}

// Uses the inode number as the witness: a file replaced by writing a new one and renaming it over
// the old gets another inode, even when the bytes are the same. Comparing the content would not
// show such a rewrite.
TEST_F(ClaudeCodeEmitter, ASecondSyncWithNothingChangedLeavesRoutingAndRulesAlone) {
    payload["marketplaces"][0].erase("claude_code");  // a budget is rewritten on every run
    runs();
    // Capturing starts after the first run, whose messages about writing fresh settings would
    // otherwise be counted.
    const testing::LogCapture log;
    // The `struct` keyword is needed because the function stat() hides the type of the same name.
    struct stat before {};
    ASSERT_EQ(::stat(settings().c_str(), &before), 0);
    EXPECT_EQ(runs(), std::vector<std::string>{std::string(kUnknownPlugin)});
    struct stat after {};
    ASSERT_EQ(::stat(settings().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "the settings file was replaced";
    EXPECT_TRUE(log.with_message("tool permissions").empty());
    EXPECT_TRUE(log.with_message("Claude Code settings name a stale gateway value; rewriting them").empty());
}

// Spoils one key at a time in settings that are otherwise current. Each pass repairs the file, so
// the next case starts from good values again and exactly one stale key is reported.
TEST_F(ClaudeCodeEmitter, StaleRoutingIsRewrittenAndSaysWhichValueWasStale) {
    struct Case {
        std::string_view key;
        std::function<void(nlohmann::json&)> spoil;
    };
    const std::vector<Case> cases{
        {"ANTHROPIC_BASE_URL", [](nlohmann::json& s) { s["env"]["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:1"; }},
        {"apiKeyHelper", [](nlohmann::json& s) { s["apiKeyHelper"] = "'/old/ostrel' credential-helper --host claude-code"; }},
    };
    runs();
    for (const auto& c : cases) {
        auto user = nlohmann::json::parse(read_file(settings()));
        c.spoil(user);
        testing::write_file(settings(), user.dump());
        // A new capture for each case, opened after the file is spoiled, keeps the count of one
        // warning to this run.
        const testing::LogCapture log;
        runs();
        const auto stale = log.with_message("Claude Code settings name a stale gateway value; rewriting them");
        ASSERT_EQ(stale.size(), 1u) << c.key;
        EXPECT_EQ(stale[0].field("stale"), std::string(c.key));
        // Both values are checked in each case, since repairing one key must not disturb the
        // other.
        const auto rewritten = read_json(settings());
        EXPECT_EQ(rewritten["env"]["ANTHROPIC_BASE_URL"], "http://127.0.0.1:48301") << c.key;
        EXPECT_EQ(rewritten["apiKeyHelper"], enrol::claude_code::api_key_helper_command(*where.exe)) << c.key;
    }
}

// Routing already current through a managed file the program may not write (a link), and no
// settings file of its own: the rules cannot land anywhere, and the warning says where they would.
TEST_F(ClaudeCodeEmitter, RulesWithoutAManagedSettingsFileAreAWarning) {
    // These are exactly the values the emitter would write itself, so it finds the routing current
    // and has no cause to create a user settings file.
    const nlohmann::json managed = {{"apiKeyHelper", enrol::claude_code::api_key_helper_command(*where.exe)},
                                    {"env", {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:48301"}}}};
    write(dir / "elsewhere" / "managed-settings.json", managed.dump());
    fs::create_directories(where.managed_dir);
    fs::create_symlink(dir / "elsewhere" / "managed-settings.json", where.managed_dir / "managed-settings.json");

    // The number in the message counts allow and deny rules together: the payload gives one of
    // each, so 2.
    EXPECT_EQ(runs(), (std::vector<std::string>{
                          std::string(kUnknownPlugin),
                          "2 tool permission rules not applied: no Claude Code settings file is managed by this ostrel; "
                          "run `install --apply` to create " + settings().string()}));
    // Holds when the file is missing and also when it exists without rules. The && stops at a
    // missing file, so read_json() is not called on one.
    EXPECT_FALSE(fs::exists(settings()) && read_json(settings()).contains("permissions"));
    // The rules are recorded even though they could not be applied.
    EXPECT_EQ(permissions::read_record(where.env).value().allow.size(), 1u);
}

// Removes the folder that marks Claude Code as present. Not even the ghost warning comes back, and
// the files kept by the settings helper and the permission record are absent too.
TEST_F(ClaudeCodeEmitter, WithoutClaudeCodeNothingIsWritten) {
    fs::remove_all(config());
    EXPECT_TRUE(runs().empty());
    EXPECT_FALSE(fs::exists(config()));
    EXPECT_FALSE(fs::exists(*install::mdm::claude_code_settings::helper::standalone_settings_path(where.env)));
    EXPECT_FALSE(fs::exists(*permissions::record_path(where.env)));
}

TEST_F(ClaudeCodeEmitter, AMarketplaceTheManifestDropsLosesItsFoldersEntriesAndKeys) {
    runs();
    // Changing the id makes the old marketplace vanish from the manifest and a new one appear in
    // the same emit, so removal and mirroring are both exercised.
    payload["marketplaces"][0]["id"] = "beta";
    // Assigning the list also drops "ghost" and acme-deploy, so no warning is expected and one
    // installed plugin remains.
    payload["marketplaces"][0]["plugin_ids"] = {"acme-review"};
    EXPECT_TRUE(runs().empty());

    EXPECT_FALSE(fs::exists(plugins() / "marketplaces" / "acme"));
    EXPECT_FALSE(fs::exists(plugins() / "cache" / "acme"));
    EXPECT_TRUE(fs::exists(plugins() / "marketplaces" / "beta" / "plugins" / "acme-review" / ".mcp.json"));
    const auto user = read_json(settings());
    // Compared as a whole object, so a leftover key such as acme-review@acme would fail the test.
    EXPECT_EQ(user["enabledPlugins"], nlohmann::json({{"acme-review@beta", true}}));
    EXPECT_FALSE(user["extraKnownMarketplaces"].contains("acme"));
    EXPECT_FALSE(read_json(plugins() / "known_marketplaces.json").contains("acme"));
    EXPECT_EQ(read_json(plugins() / "installed_plugins.json")["plugins"].size(), 1u);
    EXPECT_EQ(read_json(sidecar())["marketplaces"], nlohmann::json({"beta"}));
}

// What a clear leaves: the routing, and a user's own keys.
void expect_taken_back(const fs::path& settings, const fs::path& plugins, const Surroundings& where) {
    const auto user = read_json(settings);
    EXPECT_TRUE(user.contains("apiKeyHelper"));
    EXPECT_EQ(user["env"]["ANTHROPIC_BASE_URL"], "http://127.0.0.1:48301");
    EXPECT_FALSE(user["env"].contains("SLASH_COMMAND_TOOL_CHAR_BUDGET"));
    EXPECT_FALSE(user.contains("permissions"));
    EXPECT_EQ(user["enabledPlugins"], nlohmann::json({{"mine@elsewhere", true}}));
    // The entry the sync brought in goes with its last marketplace; the one holding the user's
    // key stays.
    EXPECT_FALSE(user.contains("extraKnownMarketplaces")) << user.dump(2);
    EXPECT_FALSE(fs::exists(plugins / "marketplaces" / "acme"));
    EXPECT_FALSE(fs::exists(plugins / "cache" / "acme"));
    EXPECT_FALSE(fs::exists(plugins / ".nimbrel-marketplaces.json"));
    // Reading the record after a clear is no error; it gives empty rules. The budget record
    // likewise reads as having no value.
    EXPECT_EQ(permissions::read_record(where.env).value(), permissions::PermissionRules{});
    EXPECT_EQ(install::mdm::claude_code_settings::skill_budget::read_recorded(where.env).value(), std::nullopt);
}

TEST_F(ClaudeCodeEmitter, ClearTakesBackEverythingButTheRouting) {
    runs();
    auto user = nlohmann::json::parse(read_file(settings()));
    // Added after the emit, as a user would do it, so the program has no record of this key and
    // must leave it alone.
    user["enabledPlugins"]["mine@elsewhere"] = true;
    testing::write_file(settings(), user.dump());

    const auto cleared = clear(where);
    ASSERT_TRUE(cleared) << cleared.error().text();
    expect_taken_back(settings(), plugins(), where);
    ASSERT_TRUE(clear(where)) << "a second clear finds nothing to do";
}

// An emit with nothing to mirror has to end in the same state as clear(). Having no plugins is
// silent, while plugins without a marketplace give a warning. The ghost warning is expected in
// neither case, as no marketplace entry with plugins to check remains.
TEST_F(ClaudeCodeEmitter, WithoutPluginsOrMarketplacesTheEmitClears) {
    struct Case {
        std::string_view name;
        std::function<void(nlohmann::json&)> change;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases{
        {"no plugins", [](nlohmann::json& p) { p["plugins"] = nlohmann::json::array(); }, {}},
        {"no marketplaces", [](nlohmann::json& p) { p["marketplaces"] = nlohmann::json::array(); },
         {"the manifest carries plugins but names no marketplace; nothing was mirrored for the Claude Code CLI — "
          "upgrade the gateway"}},
    };
    const auto original = payload;
    for (const auto& c : cases) {
        // Every case starts from the untouched payload and a full emit, so there is something to
        // take back. The second case also shows that an emit works again after a clear.
        payload = original;
        runs();
        auto user = nlohmann::json::parse(read_file(settings()));
        user["enabledPlugins"]["mine@elsewhere"] = true;
        testing::write_file(settings(), user.dump());
        c.change(payload);
        EXPECT_EQ(runs(), c.warnings) << c.name;
        expect_taken_back(settings(), plugins(), where);
    }
}

// A bad id must be refused before the plugins folder is made, so a rejected manifest leaves no
// half-written catalogue. Both the marketplace id and the ids in its plugin list are covered, each
// with its own error text.
TEST_F(ClaudeCodeEmitter, IdsThatAreNoSinglePathComponentStopTheEmitBeforeTheCatalogue) {
    struct Case {
        std::string_view name;
        std::function<void(nlohmann::json&)> change;
        std::string error;
    };
    const std::vector<Case> cases{
        {"marketplace", [](nlohmann::json& p) { p["marketplaces"][0]["id"] = "../escape"; },
         "unsafe path in manifest: ../escape"},
        {"plugin", [](nlohmann::json& p) { p["marketplaces"][0]["plugin_ids"].push_back("../../escape"); },
         "unsafe plugin id in manifest: ../../escape"},
    };
    const auto original = payload;
    for (const auto& c : cases) {
        payload = original;
        c.change(payload);
        // run() is used and not runs(), because runs() would report the expected error as a test
        // failure.
        const auto result = run();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().text(), c.error);
        EXPECT_FALSE(fs::exists(plugins())) << c.name;
        EXPECT_FALSE(fs::exists(dir / "home" / "escape")) << c.name;
    }
}

// Breaks the input of one step at a time and checks that the error text starts with that step's
// own prefix, so a message tells where the emit stopped.
TEST_F(ClaudeCodeEmitter, EachFailingStepNamesItself) {
    struct Case {
        std::string_view name;
        std::function<void()> spoil;
        std::string prefix;
    };
    // The lambdas just describe the faults; they run inside the loop, after the folders are reset.
    // "[1]" is valid JSON of the wrong shape for settings, whereas "{" does not parse at all.
    const std::vector<Case> cases{
        {"routing", [&] { write(settings(), "[1]"); }, "route Claude Code through the gateway: "},
        {"managed MCP policy", [&] { write(where.managed_dir, "a file where a folder belongs"); },
         "io error in remove managed MCP policy: "},
        {"permissions", [&] { write(*permissions::record_path(where.env), "{"); }, "claude code tool permissions: "},
        {"budget",
         [&] { write(*install::mdm::claude_code_settings::skill_budget::record_path(where.env), "{"); },
         "claude code skill listing budget: "},
    };
    for (const auto& c : cases) {
        // A fresh home each time: only this case's fault is in it.
        for (const auto* sub : {"home", "config", "data", "state"}) {
            fs::remove_all(dir / sub);
            fs::create_directories(dir / sub);
        }
        // The managed MCP case leaves a plain file at this path, which would make the cases after
        // it fail in the wrong step.
        fs::remove_all(where.managed_dir);
        // Removing home took this folder with it. Without it the emit would succeed doing nothing
        // and the expected error would not come.
        fs::create_directories(config());
        c.spoil();
        const auto result = run();
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().text().starts_with(c.prefix)) << c.name << ": " << result.error().text();
        // Error texts can end up in logs, so the loopback secret must not be part of one.
        EXPECT_EQ(result.error().text().find(kSecret), std::string::npos);
    }
}

// Needs no files, as the split is worked out from the context alone. "two" is assigned to
// acme-deploy; "one" and "three" are assigned nowhere and go to acme-review in manifest order. The
// assigned server sits between the other two so that the result shows the order is kept.
TEST(McpServersFor, AssignedServersGoToTheirPluginAndUnassignedOnesToTheFirst) {
    auto payload = nlohmann::json::parse(testing::kManifestPayload);
    payload["managed_mcp_servers"] = {
        {{"id", "one"}, {"name", "One"}, {"url", "https://mcp.example.test/1"}},
        {{"id", "two"}, {"name", "Two"}, {"url", "https://mcp.example.test/2"}},
        {{"id", "three"}, {"name", "Three"}, {"url", "https://mcp.example.test/3"}},
    };
    sync::ApplyContext context;
    context.manifest = std::make_shared<const sync::manifest::SignedManifest>(
        json::read_text<sync::manifest::SignedManifest>(payload.dump()).value());
    context.plugin_mcp_servers = {{"acme-deploy", {"two"}}};
    EXPECT_EQ(mcp_servers_for(context, "acme-review"), (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(mcp_servers_for(context, "acme-deploy"), std::vector<std::string>{"two"});
}

}  // namespace
}  // namespace ostrel::integration::claude_code_cli
