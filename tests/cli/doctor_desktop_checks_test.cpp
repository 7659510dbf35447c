// The doctor's checks of Claude Desktop, Cowork and plugins in a temporary HOME/XDG tree and a
// temporary policy store: the hive states, hook URLs, the merged marketplace line and the Cowork
// chain.
#include "cli/doctor/desktop_checks.hpp"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brand.hpp"
#include "config/store/store.hpp"
#include "support/temp_dir.hpp"
#include "validate/report.hpp"

namespace ostrel::cli::doctor {
namespace {

namespace fs = std::filesystem;
namespace store = config::store;

// Fixture whose folders all hang off one temporary directory, created anew for each test because
// gtest builds a fixture object per test. The path helpers name places without creating them, so a
// test can assert the missing-folder outcome first and then fill the tree step by step, calling
// the same check again after each step.
class DoctorDesktopChecks : public ::testing::Test {
protected:
    // These four variables are the whole environment the checks receive. There is no PATH among
    // them, which is what lets the Node tools test expect bun not to be found, whatever the
    // machine running the tests has installed.
    platform::Environment env() const {
        return platform::Environment(std::map<std::string, std::string, std::less<>>{
            {"HOME", (dir / "home").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_DATA_HOME", (dir / "data").string()},
            {brand::env_var("ORG_PLUGINS_SYSTEM"), org_plugins().string()},
        });
    }
    fs::path plugins() const { return dir / "home" / ".claude" / "plugins"; }
    // Must stay the same path that env() puts in the ORG_PLUGINS_SYSTEM variable; otherwise the
    // tests would write plugins to one folder while the checks read another.
    fs::path org_plugins() const { return dir / "org-plugins"; }
    // Lies below the XDG_CONFIG_HOME given by env(), so the session checks find it through the
    // environment and not through an argument.
    fs::path sessions() const { return dir / "config" / "Claude-3p" / "local-agent-mode-sessions"; }
    // Creates the parent folders first, so tests can write deeply nested manifests in one call.
    static void write(const fs::path& path, std::string_view text) {
        fs::create_directories(path.parent_path());
        testing::write_file(path, text);
    }
    void record_marketplaces(std::string_view ids) const {
        // The ids go into the array as raw JSON text, so the caller supplies quotes and commas:
        // `"org-a", "org-b"` becomes {"marketplaces": ["org-a", "org-b"]}. The doubled braces are
        // how fmt writes literal ones.
        write(plugins() / ".nimbrel-marketplaces.json", fmt::format(R"({{"marketplaces": [{}]}})", ids));
    }
    fs::path marketplace(std::string_view id) const { return plugins() / "marketplaces" / std::string(id); }
    // A synced org plugin whose plugin.json holds `manifest`.
    void org_plugin(std::string_view name, std::string_view manifest) const {
        write(org_plugins() / std::string(name) / ".claude-plugin" / "plugin.json", manifest);
    }

    testing::TempDir dir;
    const std::string slug{brand::current().app_slug};
};

// Moves one policy store through its states in order: empty, user hive filled, then both hives
// filled. The steps build on each other, since nothing is removed between them.
TEST_F(DoctorDesktopChecks, TheHiveStateGivesItsLine) {
    store::RegistryPolicyStore policies(store::StoreLayout{dir / "machine", dir / "user", "SOFTWARE\\Policies\\test"});
    using ostrel::validate::HiveState;
    // Takes the expected wording from the validator itself, so the test pins which state and
    // status a situation gives and leaves the text free to change.
    const auto describe = [](HiveState s) { return std::string(ostrel::validate::describe(s)); };
    EXPECT_EQ(check_claude_policy_hive(policies, false), DoctorCheck::warn("claude policy hive", describe(HiveState::Absent)));
    const std::vector<store::PolicyEntry> user{{"inferenceGatewayBaseUrl", store::PolicyValue(std::string("a"))}};
    ASSERT_TRUE(policies.write_values(store::PolicyHive::User, store::PolicyKey::Claude, user));
    EXPECT_EQ(check_claude_policy_hive(policies, false), DoctorCheck::ok("claude policy hive", describe(HiveState::UserOnly)));
    // The store is unchanged from the line before; the elevated flag alone turns the ok into a
    // warning.
    EXPECT_EQ(check_claude_policy_hive(policies, true),
              DoctorCheck::warn("claude policy hive", describe(HiveState::UserOnlyElevated)));
    // Uses the same value name as the user hive but different data, "b" against "a". The user
    // entry is still there, so both hives now hold the setting and the check fails as shadowed.
    const std::vector<store::PolicyEntry> machine{{"inferenceGatewayBaseUrl", store::PolicyValue(std::string("b"))}};
    ASSERT_TRUE(policies.write_values(store::PolicyHive::Machine, store::PolicyKey::Claude, machine));
    EXPECT_EQ(check_claude_policy_hive(policies, true), DoctorCheck::fail("claude policy hive", describe(HiveState::Shadowed)));
}

TEST_F(DoctorDesktopChecks, HookUrlsAreCountedAndOtherLoopbackPortsFail) {
    // Without a sidecar there is no line at all, and recording marketplaces that hold no hooks
    // files changes nothing: the check stays silent until it has a URL to talk about.
    EXPECT_EQ(hooks::check_hook_urls(48217, env()), std::nullopt);
    record_marketplaces(R"("org-a", "org-b")");
    EXPECT_EQ(hooks::check_hook_urls(48217, env()), std::nullopt);
    // URLs at any depth, in arrays and objects; a remote URL is counted but not compared.
    write(marketplace("org-a") / "plugins" / "p1" / "hooks" / "hooks.json",
          R"({"hooks": {"PreToolUse": [{"hooks": [{"type": "http", "url": "http://127.0.0.1:48217/hook"}]}]},
              "url": "https://remote.example.test/x"})");
    // A hooks file that does not parse is passed over without spoiling the result: the count below
    // stays 2, one loopback URL and one remote URL, both from org-a.
    write(marketplace("org-b") / "plugins" / "p2" / "hooks" / "hooks.json", "not json");
    EXPECT_EQ(hooks::check_hook_urls(48217, env()),
              DoctorCheck::ok("hook urls", "2 hook URLs point at 127.0.0.1:48217"));
    write(marketplace("org-b") / "plugins" / "p3" / "hooks" / "hooks.json",
          R"([{"url": "http://localhost:48219/h"}, {"url": "http://127.0.0.1:48218/h"}, {"url": 5},
              {"url": "http://127.0.0.1:48219/i"}])");
    EXPECT_EQ(hooks::check_hook_urls(48217, env()),
              DoctorCheck::fail("hook urls", fmt::format("hook URLs name port(s) 48218, 48219 but the proxy is on 48217 "
                                                         "— every tool call in the agent host fails to connect. Fix "
                                                         "with `{} sync`.",
                                                         slug)));
    // A corrupt sidecar skips the check.
    write(plugins() / ".nimbrel-marketplaces.json", "{");
    EXPECT_EQ(hooks::check_hook_urls(48217, env()), std::nullopt);
}

TEST_F(DoctorDesktopChecks, MarketplaceFindingsMergeIntoOneLineOfTheWorstStatus) {
    // Just the status is compared here, because this stage concerns the plugins folder being
    // absent; the next stage creates it and checks the full text for a missing sidecar.
    EXPECT_EQ(marketplace::check_org_marketplace(env()).status, CheckStatus::Warn);  // no Claude Code at all
    fs::create_directories(plugins());
    EXPECT_EQ(marketplace::check_org_marketplace(env()),
              DoctorCheck::warn("org marketplace",
                                fmt::format("no marketplace recorded under {} — run `{} sync`", plugins().string(), slug)));
    record_marketplaces(R"("org-a")");
    // With its manifest in place org-a is fine by itself. That result is kept in `one` because its
    // detail must later reappear as the start of the merged line.
    write(marketplace("org-a") / ".claude-plugin" / "marketplace.json", R"({"plugins": [{"name": "p1"}]})");
    const auto one = marketplace::check_org_marketplace(env());
    EXPECT_EQ(one.status, CheckStatus::Ok) << one.detail;

    // org-b is recorded but has no folder, so it contributes the warning. An ok and a warning
    // merge to a warning, with the details joined by "; " in the recorded order.
    record_marketplaces(R"("org-a", "org-b")");
    const auto merged = marketplace::check_org_marketplace(env());
    EXPECT_EQ(merged.status, CheckStatus::Warn) << merged.detail;
    // The fine marketplace's detail, then the other one's.
    EXPECT_TRUE(merged.detail.starts_with(one.detail + "; ")) << merged.detail;
    EXPECT_NE(merged.detail.find("org-b"), std::string::npos) << merged.detail;

    // A plugin locked for bun, with no bun on the (empty) PATH.
    write(marketplace("org-a") / "plugins" / "p1" / "package.json", "{}");
    // An empty lock file is enough to make the plugin need bun, as the expected line shows; its
    // content does not matter here.
    write(marketplace("org-a") / "plugins" / "p1" / "bun.lock", "");
    EXPECT_EQ(marketplace::check_node_tools(plugins(), {"org-a"}, env()),
              (std::vector<DoctorCheck>{DoctorCheck::warn(
                  "org marketplace", "org-a: Node packages cannot be installed — p1 needs bun for its bun.lock — "
                                     "install the tool and re-run sync")}));
}

// Covers which entries count as plugin folders. The folders are created as b, then a, and expected
// as a, then b, so the result must be sorted and not merely follow directory order.
TEST_F(DoctorDesktopChecks, SyncedPluginFoldersLeaveOutDotNamesAndLinks) {
    fs::create_directories(org_plugins() / "b-plugin");
    fs::create_directories(org_plugins() / "a-plugin");
    fs::create_directories(org_plugins() / ".staging");
    fs::create_directories(dir / "elsewhere");
    // The link points to a real directory, so a check that followed links would list it. It has to
    // be recognised as a link before being tested as a folder.
    fs::create_directory_symlink(dir / "elsewhere", org_plugins() / "linked");
    write(org_plugins() / "file", "");
    EXPECT_EQ(synced_plugin_dirs(org_plugins()), (std::vector<std::string>{"a-plugin", "b-plugin"}));
    // A missing root and no root at all both give an empty list rather than an error, so callers
    // can treat them as "nothing synced".
    EXPECT_TRUE(synced_plugin_dirs(dir / "missing").empty());
    EXPECT_TRUE(synced_plugin_dirs(std::nullopt).empty());
}

TEST_F(DoctorDesktopChecks, InstallPreferenceIsComparedExactly) {
    EXPECT_EQ(check_plugin_auto_install(env()),
              DoctorCheck::warn("plugin auto-install", fmt::format("no synced plugin dirs under {} — run `{} sync`",
                                                                   org_plugins().string(), slug)));
    // Plugins a and b stay valid for the rest of the test, so each failure below can come from c
    // alone. The manifest of b has no name, which does not keep it from being counted.
    org_plugin("a", R"({"name": "a", "installationPreference": "required"})");
    org_plugin("b", R"({"installationPreference": "auto_install"})");
    EXPECT_EQ(check_plugin_auto_install(env()),
              DoctorCheck::ok("plugin auto-install", "2 plugin(s) carry installationPreference=required|auto_install"));
    const auto path = (org_plugins() / "c" / ".claude-plugin" / "plugin.json").string();
    // Matching is case sensitive, so Auto_Install is rejected, while available is a known value
    // that still fails. A repeated key counts as invalid JSON even when both values agree, and so
    // does a value that is not a string.
    const struct {
        std::string manifest;
        std::string detail;
    } cases[] = {
        {R"({"installationPreference": "Auto_Install"})",
         path + ": installationPreference=Auto_Install is not one of required|auto_install|available"},
        {R"({"installationPreference": "available"})",
         path + ": installationPreference=available — Cowork will require a manual install click, which surfaces "
                "\"Contact an organization owner\" under MDM"},
        {R"({"name": "c"})", path + ": installationPreference is missing — Cowork will default to \"available\" "
                                    "(manual install, owner-gated)"},
        {R"({"installationPreference": "required", "installationPreference": "required"})", path + ": invalid JSON"},
        {R"({"installationPreference": true})", path + ": invalid JSON"},
        {"{", path + ": invalid JSON"},
    };
    // Each round replaces the manifest of the same plugin c, so the cases do not pile up and the
    // expected detail names one problem.
    for (const auto& c : cases) {
        org_plugin("c", c.manifest);
        EXPECT_EQ(check_plugin_auto_install(env()), DoctorCheck::fail("plugin auto-install", c.detail)) << c.manifest;
    }
    // Deletes the manifest but leaves the folder of c, which is therefore still listed as a synced
    // plugin and reported as lacking its plugin.json.
    fs::remove(path);
    EXPECT_EQ(check_plugin_auto_install(env()), DoctorCheck::fail("plugin auto-install", path + " not present"));
}

// Walks the chain of conditions in the order the check reports them: a session, synced plugins,
// the settings file, then the enabled entries. Each step satisfies one condition, so the next
// message appears.
TEST_F(DoctorDesktopChecks, CoworkEnablesOnlyTheJsonValueTrue) {
    EXPECT_EQ(check_cowork_enable(env()),
              DoctorCheck::warn("cowork enable", "no active Cowork session detected — open Claude Cowork at least once "
                                                 "before sync"));
    // A session folder sits two levels below the sessions root, account first and then org.
    const auto session = sessions() / "account-1" / "org-1";
    fs::create_directories(session / "cowork_plugins");
    EXPECT_EQ(check_cowork_enable(env()),
              DoctorCheck::warn("cowork enable", fmt::format("no synced plugin dirs found — run `{} sync`", slug)));
    // The manifests are empty objects, so the ids expected in the settings, such as
    // alpha@org-provisioned, come from the folder names.
    org_plugin("alpha", "{}");
    org_plugin("beta", "{}");
    const auto settings = (session / "cowork_settings.json").string();
    EXPECT_EQ(check_cowork_enable(env()),
              DoctorCheck::warn("cowork enable", fmt::format("{} not yet written — run `{} sync`", settings, slug)));
    // The string "true" does not count as enabled, so beta is reported, while alpha with the JSON
    // value true is left out of the message.
    write(settings, R"({"enabledPlugins": {"alpha@org-provisioned": true, "beta@org-provisioned": "true"}})");
    EXPECT_EQ(check_cowork_enable(env()),
              DoctorCheck::fail("cowork enable", fmt::format("beta@org-provisioned not set in {} — Cowork will not load "
                                                             "those synced plugins",
                                                             settings)));
    write(settings, R"({"enabledPlugins": {"alpha@org-provisioned": true, "beta@org-provisioned": true}})");
    EXPECT_EQ(check_cowork_enable(env()),
              DoctorCheck::ok("cowork enable", fmt::format("2 plugin(s) enabled in {}", settings)));
}

TEST_F(DoctorDesktopChecks, ThePersonalSessionSentinel) {
    const auto root = sessions().string();
    EXPECT_EQ(check_personal_session_sentinel(env()),
              DoctorCheck::warn("personal-session sentinel", root + " not present — open Cowork at least once"));
    // An account folder without an org folder inside gets its own warning, distinct from the one
    // for a missing root.
    fs::create_directories(sessions() / "account-1");
    EXPECT_EQ(check_personal_session_sentinel(env()),
              DoctorCheck::warn("personal-session sentinel",
                                root + " has no org session dirs yet — open Cowork to bootstrap"));
    // The two org folders lie under different accounts and are counted together, giving the 2 in
    // the message.
    fs::create_directories(sessions() / "account-1" / "org-1");
    fs::create_directories(sessions() / "account-2" / "org-2");
    EXPECT_EQ(check_personal_session_sentinel(env())->status, CheckStatus::Fail);
    EXPECT_NE(check_personal_session_sentinel(env())->detail.find("2 Cowork org dir(s) under " + root), std::string::npos);
    // One sentinel folder under one account is enough for ok, although account-1 has none and the
    // ordinary org folders remain.
    fs::create_directories(sessions() / "account-2" / "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(check_personal_session_sentinel(env()),
              DoctorCheck::ok("personal-session sentinel",
                              "00000000-0000-4000-8000-000000000001 present under " + root +
                                  " — ostrel resolver matches Cowork's hard-coded constant"));
}

}  // namespace
}  // namespace ostrel::cli::doctor
