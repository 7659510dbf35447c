// The `sync` command: its interval and flags, the watch loop with a recording pass and
// sleeper, and the built executable against the test gateway in a temporary HOME/XDG tree.
#include "cli/sync.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "brand.hpp"
#include "brand_record.hpp"
#include "cli/command_process.hpp"
#include "digest.hpp"
#include "feedback/outbox.hpp"
#include "rfc3339.hpp"
#include "support/gateway_feedback_routes.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/log_capture.hpp"
#include "sync/manifest_fixture.hpp"

namespace ostrel::cli::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SyncInterval, ParsesWholeSecondsAndRaisesShortOnes) {
    struct Case {
        std::optional<std::string> value;
        std::chrono::seconds interval;
    };
    for (const auto& [value, interval] : std::vector<Case>{{std::nullopt, 1800s}, {"120", 120s}, {"60", 60s},
                                                           {"59", 60s}, {"5", 60s}, {"0", 60s}}) {
        const auto parsed = parse_interval(value);
        ASSERT_TRUE(parsed) << value.value_or("(none)");
        EXPECT_EQ(*parsed, interval) << value.value_or("(none)");
    }
}

TEST(SyncInterval, RefusesWhatIsNotANumberOfSeconds) {
    for (const auto& [value, error] : std::vector<std::pair<std::string, std::string>>{
             {"abc", "invalid digit found in string"},
             {"-5", "invalid digit found in string"},
             {"1.5", "invalid digit found in string"},
             {"", "cannot parse integer from empty string"},
             {"99999999999999999999", "number too large to fit in target type"}}) {
        EXPECT_EQ(parse_interval(value).error(), fmt::format("--interval: {} is not a number of seconds ({})", value, error));
    }
}

// Runs the command's loop with passes that exit with `codes` in turn; the sleeper ends the
// loop once every code was used.
struct Recorded {
    std::uint8_t code = 0;
    std::vector<ostrel::sync::SyncOptions> passes;
    std::vector<std::chrono::seconds> sleeps;
};
Recorded run_loop(std::vector<std::string> args, std::vector<std::uint8_t> codes) {
    args.insert(args.begin(), {"ostrel", "sync"});
    Recorded recorded;
    const Pass pass = [&](const ostrel::sync::SyncOptions& options) {
        recorded.passes.push_back(options);
        return codes.at(recorded.passes.size() - 1);
    };
    const Sleeper sleep = [&](std::chrono::seconds interval) {
        recorded.sleeps.push_back(interval);
        return recorded.passes.size() < codes.size();
    };
    recorded.code = run(args, pass, sleep);
    return recorded;
}

TEST(SyncCommand, WatchWarnsAfterAFailedPassAndWaitsAFullIntervalAfterEvery) {
    testing::LogCapture log;
    const auto recorded = run_loop({"--watch", "--interval", "5"}, {3, 0, 10});
    EXPECT_EQ(recorded.passes.size(), 3u);
    EXPECT_EQ(recorded.sleeps, (std::vector{60s, 60s, 60s}));
    const auto warnings = log.with_message("sync: non-zero exit; retrying");
    ASSERT_EQ(warnings.size(), 2u);
    for (const auto& warning : warnings) {
        EXPECT_EQ(warning.level, obs::Level::Warn);
        EXPECT_EQ(warning.field("retry_in_secs"), "60");
    }
}

TEST(SyncCommand, WithoutWatchRunsOncePassingTheFlagsAndItsCode) {
    testing::LogCapture log;
    const auto recorded =
        run_loop({"--interval", "120", "--fresh", "--allow-unsigned", "--force-replay", "--allow-tofu"}, {13});
    EXPECT_EQ(recorded.code, 13);
    ASSERT_EQ(recorded.passes.size(), 1u);
    EXPECT_TRUE(recorded.sleeps.empty());
    const auto& options = recorded.passes.front();
    EXPECT_TRUE(options.allow_unsigned);
    EXPECT_TRUE(options.force_replay);
    EXPECT_TRUE(options.allow_tofu);
    EXPECT_EQ(options.freshness, gateway::conditional::Freshness::Fresh);
    EXPECT_FALSE(options.cancel->is_cancelled());
    EXPECT_EQ(log.with_message("--allow-unsigned bypasses signature verification").size(), 1u);
    EXPECT_EQ(log.with_message("--force-replay bypasses manifest version + skew checks").size(), 1u);
    EXPECT_TRUE(log.with_message("sync: non-zero exit; retrying").empty());

    const auto plain = run_loop({}, {0});
    EXPECT_EQ(plain.passes.front().freshness, gateway::conditional::Freshness::Memo);
    EXPECT_FALSE(plain.passes.front().allow_unsigned || plain.passes.front().force_replay ||
                 plain.passes.front().allow_tofu);
}

TEST(SyncCommand, ABadIntervalEndsBeforeAnyPassWithOrWithoutWatch) {
    for (const auto& args : {std::vector<std::string>{"--interval", "abc"},
                             std::vector<std::string>{"--watch", "--interval", "abc"}}) {
        const auto recorded = run_loop(args, {0});
        EXPECT_EQ(recorded.code, 64);
        EXPECT_TRUE(recorded.passes.empty());
    }
}

class SyncProcess : public testing::CommandProcess {
protected:
    void SetUp() override {
        CommandProcess::SetUp();
        manifest.install(gateway);
        trust_manifests(manifest.public_key());
        payload = nlohmann::json::parse(testing::kManifestPayload);
        for (const auto* key : {"plugins", "skills", "hooks", "agents", "rules"}) payload[key] = nlohmann::json::array();
        payload["enabled_hosts"] = nlohmann::json::array();
        publish(1);
    }

    // Serves the payload as the manifest of the `serial`th version issued now.
    void publish(int serial) {
        const auto now = rfc3339::format(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        payload["manifest_version"] = fmt::format("{}-{:08}", now, serial);
        payload["issued_at"] = now;
        payload["not_before"] = now;
        manifest.set_manifest(payload.dump(2), fmt::format("\"v{}\"", serial));
    }

    fs::path state() const { return dir / "state" / std::string(app::brand_record.brand_dir); }
    // Everything the daily log files hold.
    std::string logged() const {
        std::string all;
        for (const auto& entry : fs::directory_iterator(state()))
            if (entry.path().extension() == ".log") all += testing::read_file(entry.path());
        return all;
    }

    testing::ManifestRoutes manifest;
    nlohmann::json payload;
};

TEST_F(SyncProcess, ABadIntervalIsALineOnStandardErrorAndSixtyFourWithoutAPass) {
    tree[brand::env_var("PAT", app::brand_record)] = account.pat;
    const auto outcome = run({"sync", "--interval", "abc"});
    EXPECT_EQ(outcome.code, 64);
    EXPECT_EQ(outcome.err, "--interval: abc is not a number of seconds (invalid digit found in string)\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(SyncProcess, APassAppliesTheSignedManifestAndPrintsItsSummary) {
    tree[brand::env_var("PAT", app::brand_record)] = account.pat;
    const auto outcome = run({"sync"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_FALSE(outcome.out.empty());
    EXPECT_TRUE(outcome.out.ends_with("\n")) << outcome.out;
    EXPECT_FALSE(gateway.requests_to("/v1/ostrel/manifest").empty());
    // The gateway's tokens name the user, so the profile is cached without a word.
    EXPECT_EQ(outcome.err.find("the bearer names no user"), std::string::npos) << outcome.err;
}

TEST_F(SyncProcess, LoginWritesTheOverriddenConfigurationThatSyncThenReads) {
    const auto elsewhere = dir / "elsewhere.toml";
    fs::rename(config_file(), elsewhere);
    tree[brand::env_var("CONFIG", app::brand_record)] = elsewhere.string();
    const auto login = run({"login", "--stdin", "--no-reapply"}, account.pat + "\n");
    ASSERT_EQ(login.code, 0) << login.err;
    EXPECT_NE(login.out.find("  config: " + elsewhere.string() + "\n"), std::string::npos) << login.out;
    EXPECT_FALSE(fs::exists(config_file()));
    const auto pat_file = config_folder() / std::string(app::brand_record.pat_file_name);
    EXPECT_NE(testing::read_file(elsewhere).find(pat_file.string()), std::string::npos);

    const auto outcome = run({"sync"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_FALSE(gateway.requests_to("/v1/ostrel/manifest").empty());
}

TEST_F(SyncProcess, InstallForAHostAfterASyncRefreshesTheMcpRegistryFromAFreshManifest) {
    tree[brand::env_var("PAT", app::brand_record)] = account.pat;
    const auto synced = run({"sync"});
    ASSERT_EQ(synced.code, 0) << synced.err;
    // Issued after the sync: only a fresh fetch by the install itself knows this server.
    payload["managed_mcp_servers"].push_back(
        {{"name", "refreshed-tickets"}, {"url", "https://mcp.acme.example/refreshed"}, {"transport", "http"}});
    publish(2);
    const auto installed = run({"install", "--host", "claude-code"});
    EXPECT_EQ(installed.err.find("panicked"), std::string::npos) << installed.err;
    EXPECT_EQ(installed.code, 0) << installed.err;
    const auto servers = nlohmann::json::parse(testing::read_file(state() / "metadata" / "mcp-servers.json"));
    std::vector<std::string> names;
    for (const auto& server : servers.at("servers")) names.push_back(server.at("name"));
    EXPECT_EQ(names, (std::vector<std::string>{"acme-tickets", "Acme Docs", "refreshed-tickets"}));
    EXPECT_NE(logged().find("managed MCP registry refreshed from a fresh manifest"), std::string::npos);
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/manifest").size(), 2u);
}

// A plugin entry for the payload, its files served one by one.
nlohmann::json served_plugin(testing::ManifestRoutes& routes, const std::string& id, const std::string& version,
                             const std::vector<std::pair<std::string, std::string>>& files) {
    nlohmann::json entry{{"id", id}, {"version", version}, {"sha256", sha256_hex(id + version)},
                         {"files", nlohmann::json::array()}};
    for (const auto& [path, bytes] : files) {
        entry["files"].push_back({{"path", path}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}});
        routes.put_file(id, path, bytes);
    }
    return entry;
}

TEST_F(SyncProcess, PluginsThatCollidedWithADisplacedFolderOrCarryABrokenMcpFileSyncAndStaySynced) {
    tree[brand::env_var("PAT", app::brand_record)] = account.pat;
    const auto plugins = dir / "org-plugins";
    const auto manifest_json = std::pair<std::string, std::string>{".claude-plugin/plugin.json", R"({"name": "p"})"};
    payload["plugins"] = {served_plugin(manifest, "x", "1", {manifest_json, {"f", "x one"}}),
                          served_plugin(manifest, "x.old", "1", {manifest_json, {"f", "a plugin of its own"}})};
    publish(1);
    const auto first = run({"sync"});
    ASSERT_EQ(first.code, 0) << first.err;

    // The update of "x" sets its old version aside and brings a ".mcp.json" that does not parse.
    payload["plugins"][0] = served_plugin(manifest, "x", "2", {manifest_json, {"f", "x two"}, {".mcp.json", "{\"mcpServers\""}});
    publish(2);
    const auto second = run({"sync"});
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_NE(second.out.find("plugin x: .mcp.json is not valid JSON ("), std::string::npos) << second.out;
    EXPECT_EQ(testing::read_file(plugins / "x" / "f"), "x two");
    EXPECT_FALSE(fs::exists(plugins / "x" / ".mcp.json"));
    EXPECT_EQ(testing::read_file(plugins / "x.old" / "f"), "a plugin of its own");

    // Nothing is left to redo: the next pass is a clean one.
    const auto third = run({"sync"});
    EXPECT_EQ(third.code, 0) << third.err;
    EXPECT_EQ(testing::read_file(plugins / "x.old" / "f"), "a plugin of its own");

    // An id with a NUL would name the folder "x": refused, shown escaped, nothing touched.
    payload["plugins"].push_back(served_plugin(manifest, std::string("x\0y", 3), "1", {{"f", "imposter"}}));
    publish(3);
    const auto refused = run({"sync"});
    EXPECT_EQ(refused.code, 1) << refused.err;
    EXPECT_NE(refused.err.find("unsafe plugin id in manifest: x\\x00y"), std::string::npos) << refused.err;
    EXPECT_EQ(testing::read_file(plugins / "x" / "f"), "x two");
}

// The user's own marketplaces and enables, one of them the outside marketplace an org plugin
// depends on and one the dependency key itself, with their own key order and number text.
TEST_F(SyncProcess, UninstallingClaudeCodeTakesBackOnlyTheMarketplacesAndEnablesSyncAdded) {
    tree[brand::env_var("PAT", app::brand_record)] = account.pat;
    const auto settings = dir / "home" / ".claude" / "settings.json";
    const std::string own =
        "{\n  \"zeta\": 12345678901234567890123,\n"
        "  \"extraKnownMarketplaces\": {\n"
        "    \"mine\": {\"source\": {\"source\": \"directory\", \"path\": \"/srv/mine\"}},\n"
        "    \"community\": {\"source\": {\"source\": \"github\", \"repo\": \"me/my-fork\"}}\n  },\n"
        "  \"enabledPlugins\": {\"tool@mine\": true, \"helper@community\": false},\n"
        "  \"alpha\": 1\n}\n";
    testing::write_file_in(settings, own);
    const auto plugin_json = R"({"name": "acme-review", "dependencies": [{"name": "helper", "marketplace": "community"},
                                {"name": "linter", "marketplace": "community"}]})";
    payload["plugins"] = {served_plugin(manifest, "acme-review", "1", {{".claude-plugin/plugin.json", plugin_json}})};
    payload["enabled_hosts"] = {"claude-code"};
    publish(1);

    const auto synced = run({"sync"});
    ASSERT_EQ(synced.code, 0) << synced.err;
    const auto during = nlohmann::json::parse(testing::read_file(settings));
    EXPECT_EQ(during["enabledPlugins"]["acme-review@acme"], true);
    EXPECT_EQ(during["enabledPlugins"]["linter@community"], true);
    EXPECT_TRUE(during["extraKnownMarketplaces"].contains("acme"));
    // The organisation's dependency and source win while it is enrolled; removal puts the
    // user's own back.
    EXPECT_EQ(during["enabledPlugins"]["helper@community"], true);
    EXPECT_EQ(during["extraKnownMarketplaces"]["community"]["source"]["repo"], "acme/community-plugins");
    const auto marketplace = dir / "home" / ".claude" / "plugins" / "marketplaces" / "acme";
    ASSERT_TRUE(fs::exists(marketplace));

    const auto removed = run({"uninstall", "--host", "claude-code"});
    EXPECT_EQ(removed.code, 0) << removed.err;
    EXPECT_NE(removed.out.find("ostrel-owned settings removed"), std::string::npos) << removed.out;
    EXPECT_EQ(testing::read_file(settings), own);
    EXPECT_FALSE(fs::exists(marketplace));

    const auto again = run({"uninstall", "--host", "claude-code"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.out.find("nothing of ours left to remove"), std::string::npos) << again.out;
}

// Every entry below `root` (links not followed): its kind, permission bits and bytes or link
// target, by path relative to `root`.
std::map<std::string, std::string> tree_state(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        const auto mode = fmt::format("{:o}", static_cast<unsigned>(status.permissions()));
        // Lexically: fs::relative resolves links, which would name a link by its target's path.
        const auto relative = it->path().lexically_relative(root).string();
        if (fs::is_symlink(status)) out[relative] = "link " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status)) out[relative] = "folder " + mode;
        else out[relative] = "file " + mode + " " + testing::read_file(it->path());
    }
    return out;
}

// Each host's own set-up planted first, then a sync serving all of them, `install --hosts all`
// and `uninstall`: the tree is as it was, entry for entry.
TEST_F(SyncProcess, UninstallAfterSyncAndInstallForEveryHostLeavesTheTreeAsItWas) {
    tree[brand::env_var("PAT", app::brand_record)] = account.pat;
    tree["HERMES_HOME"] = (dir / "home" / ".hermes").string();
    // Every host's command on PATH, each answering its version.
    const auto bin = dir / "bin";
    for (const auto& [name, version] : std::vector<std::pair<std::string, std::string>>{
             {"claude", "2.1.0 (Claude Code)"}, {"codex", "codex-cli 0.60.0"}, {"opencode", "2.1.0"},
             {"hermes", "Hermes Agent v0.9.0"}}) {
        testing::write_file_in(bin / name, "#!/bin/sh\necho '" + version + "'\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    }
    tree["PATH"] = bin.string() + ":/usr/bin:/bin";

    const auto home = dir / "home";
    testing::write_file_in(home / ".claude" / "settings.json",
                           "{\n  \"zeta\": 12345678901234567890123,\n  \"env\": {\"ANTHROPIC_BASE_URL\": \"https://mine\"},\n"
                           "  \"enabledPlugins\": {\"tool@mine\": true}\n}\n");
    testing::write_file_in(home / ".claude" / "skills" / "mine" / "SKILL.md", "---\nname: mine\n---\nmy own\n");
    // The user's own Codex set-up, with a server of their own.
    const std::string own_codex = "# mine\nmodel = \"o3\"\n\n[mcp_servers.acme-tickets]\ncommand = \"my-tickets\"\n";
    testing::write_file_in(home / ".codex" / "config.toml", own_codex);
    testing::write_file_in(dir / "config" / "opencode" / "opencode.json", "{\"theme\": \"dark\"}\n");
    testing::write_file_in(dir / "config" / "opencode" / "agent" / "mine.md", "my agent\n");
    testing::write_file_in(home / ".hermes" / "config.yaml", "model:\n  default: my-model\n  provider: mine\n");
    testing::write_file_in(home / "dotfiles" / "hermes.env", "OPENAI_API_KEY=mine\n");
    fs::create_symlink(home / "dotfiles" / "hermes.env", home / ".hermes" / ".env");

    payload["plugins"] = {served_plugin(manifest, "acme-review", "1",
                                        {{".claude-plugin/plugin.json", R"({"name": "acme-review"})"}})};
    payload["enabled_hosts"] = {"claude-code", "claude-desktop", "codex", "codex-cli",
                                "opencode", "opencode-cli", "hermes"};
    publish(1);
    // A first start makes the program's own files (its identity, the log, the configuration's
    // lock); those it keeps are left out below.
    ASSERT_EQ(run({"status"}).code, 0);
    const auto before = tree_state(dir.path());

    // While a host file or policy file holds a token of the program's, it is the user's alone;
    // the user's wider mode comes back when the token goes.
    const auto shared_with_a_token = [&] {
        std::vector<std::string> shared;
        for (const auto& [path, state] : tree_state(dir.path()))
            if ((path.starts_with("home/") || path.starts_with("config/opencode/") || path.starts_with("machine/")) &&
                state.starts_with("file ") &&
                !state.starts_with("file 600 ") &&
                (state.find("Bearer ") != std::string::npos ||
                 (state.find("OPENAI_API_KEY=") != std::string::npos && !state.ends_with(" OPENAI_API_KEY=mine\n"))))
                shared.push_back(path);
        return shared;
    };
    const auto synced = run({"sync"});
    ASSERT_EQ(synced.code, 0) << synced.err;
    ASSERT_NE(testing::read_file(home / ".codex" / "config.toml"), own_codex);
    EXPECT_EQ(shared_with_a_token(), std::vector<std::string>{});
    const auto installed = run({"install", "--hosts", "all"});
    ASSERT_EQ(installed.code, 0) << installed.err;
    ASSERT_NE(testing::read_file(home / "dotfiles" / "hermes.env"), "OPENAI_API_KEY=mine\n");
    EXPECT_EQ(shared_with_a_token(), std::vector<std::string>{});
    const auto removed = run({"uninstall"});
    ASSERT_EQ(removed.code, 0) << removed.err;

    // Kept, as uninstall says: the configuration folder (the gateway, the sign-in and the
    // loopback secret; `--purge` clears them), the state and cache folders (logs, identity,
    // credential cache: a purge's), the runtime folder, the organisation's plugin folder, which an
    // administrator provisioned, the machine policy folders, which hold the program's own
    // policy key, and this harness's own files.
    const auto own = fs::relative(config_folder(), dir.path()).string() + "/";
    const auto kept = [&](const std::string& path) {
        for (const std::string& prefix : {own, std::string("state/"), std::string("cache/"), std::string("org-plugins"),
                                         std::string("stdout"), std::string("stderr"), std::string("bin")})
            if (path.starts_with(prefix)) return true;
        // The runtime folder itself; a staged profile left in it would hold a host token.
        if (path.starts_with("run/") && std::ranges::count(path, '/') == 1) return true;
        return path == "machine" || path == "machine/policy";
    };
    auto after = tree_state(dir.path());
    std::vector<std::string> changed;
    for (const auto& [path, state] : after)
        if (!kept(path) && (!before.contains(path) || before.at(path) != state))
            changed.push_back(fmt::format("{}: {} (before: {})", path, state,
                                          before.contains(path) ? before.at(path) : std::string("none")));
    for (const auto& [path, state] : before)
        if (!kept(path) && !after.contains(path)) changed.push_back(path + ": gone");
    EXPECT_EQ(changed, std::vector<std::string>{}) << fmt::format("{}", fmt::join(changed, "\n"));
}

TEST_F(SyncProcess, AFailedPassIsAnErrorWithTheStatusItsFailureCarries) {
    const auto no_credential = run({"sync"});
    EXPECT_EQ(no_credential.code, 5) << no_credential.err;
    EXPECT_NE(no_credential.err.find("sync failed"), std::string::npos) << no_credential.err;

    // A manifest signed with another key than the pinned one.
    tree[brand::env_var("PAT", app::brand_record)] = account.pat;
    const testing::ManifestRoutes other;
    manifest.set_manifest_override([&](const testing::RecordedRequest&) {
        return testing::Response::json(200, other.envelope(testing::kManifestPayload));
    });
    const auto unverified = run({"sync"});
    EXPECT_EQ(unverified.code, 4) << unverified.err;
    EXPECT_NE(unverified.err.find("manifest signature verification failed: "), std::string::npos) << unverified.err;
}

// A sync of an enrolled device first delivers the receipts its outbox holds.
class SyncWithReceipts : public SyncProcess {
protected:
    void SetUp() override {
        SyncProcess::SetUp();
        tree[brand::env_var("PAT", app::brand_record)] = account.pat;
        // The executable's brand decides where its state lives.
        const auto folder = state() / "metadata" / "feedback";
        const auto credential = feedback_routes.issue_credential("canary-sync-credential", "device-3", "consumer-3");
        const auto record = feedback::enrol::Enrollment::create(gateway.base_url(),
                                                                identifiers::DeviceId::parse("device-3").value(),
                                                                identifiers::UserId::parse("consumer-3").value(),
                                                                credential)
                                .value();
        ASSERT_TRUE(feedback::enrol::write_enrollment(record, folder));
        const auto scope = feedback::outbox::OutboxScope::from_enrollment(record);
        const feedback::ConsumerReceiptRequest receipt{
            "install-1", "pub-sync", "res-unplanned", "rev-1", 1,
            identifiers::Sha256Digest::parse(std::string(64, 'b')).value(), feedback::ReceiptHost::Codex,
            rfc3339::parse("2026-12-17T09:00:00Z").value(),
            {feedback::FileReadback{"rev-1", "SKILL.md",
                                    identifiers::Sha256Digest::parse(std::string(64, 'a')).value(), 12, false,
                                    feedback::ContentCheck::Verified, feedback::ContentCheck::Verified}},
            {}};
        ASSERT_TRUE(feedback::outbox::enqueue_receipt(feedback::outbox::outbox_path(folder, scope), scope, receipt));
    }

    // Where the first request to `path` arrived among all of them.
    std::ptrdiff_t arrival_of(std::string_view path) const {
        const auto requests = gateway.requests();
        const auto found = std::ranges::find_if(requests, [&](const auto& request) { return request.path == path; });
        return found == requests.end() ? -1 : found - requests.begin();
    }

    testing::FeedbackRoutes feedback_routes{gateway};
};

TEST_F(SyncWithReceipts, TheDueReceiptIsPostedBeforeTheManifestIsAskedFor) {
    const auto outcome = run({"sync"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    const auto receipt = arrival_of(testing::kFeedbackReceiptsPath);
    ASSERT_GE(receipt, 0);
    EXPECT_LT(receipt, arrival_of("/v1/ostrel/manifest"));
    EXPECT_EQ(outcome.out.find("canary-sync-credential"), std::string::npos);
    EXPECT_EQ(outcome.err.find("canary-sync-credential"), std::string::npos);
}

// The bound is the production one: only the process itself can show that the sync goes on.
TEST_F(SyncWithReceipts, AHangingReceiptRouteDelaysTheSyncByTheBoundOnly) {
    testing::Response hang;
    hang.fault = testing::Fault::Hang;
    feedback_routes.script(std::string(testing::kFeedbackReceiptsPath), std::move(hang));
    const auto outcome = run({"sync"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(gateway.requests_to(testing::kFeedbackReceiptsPath).size(), 1u);
    EXPECT_FALSE(gateway.requests_to("/v1/ostrel/manifest").empty());
}

}  // namespace
}  // namespace ostrel::cli::sync
