// Whole sync attempts against the test gateway over real sockets: the manifest, plugin files,
// signing key, profile and device enrolment it serves; real files under a temporary home;
// emitter and adapter doubles; the org-plugins and Claude Code roots injected.
#include "sync/attempt.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/credential_home.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "config/store/store.hpp"
#include "context.hpp"
#include "digest.hpp"
#include "feedback/activity_log.hpp"
#include "feedback/enrol.hpp"
#include "install/elevated_job.hpp"
#include "install/elevated_job/child.hpp"
#include "proxy/identity.hpp"
#include "rfc3339.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_identity_routes.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/immutable.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "sync/apply/host_doubles.hpp"
#include "sync/manifest_fixture.hpp"
#include "sync/registry_refresh.hpp"
#include "sync/stale_retry.hpp"
#include "sync/unsafe_flags.hpp"

namespace ostrel::sync::attempt {
namespace {

namespace fs = std::filesystem;
namespace org = integration::claude_desktop::windows::org_plugins;
using models::HostKind;
using testing::Response;
using testing::set_immutable;
using Result = std::expected<summary::SyncSummary, SyncError>;

// Passed both to the configuration store and to the policy layout in services(); the two have to
// name the same key to look in the same place.
constexpr std::string_view kOwnKey = "SOFTWARE\\Policies\\nimbrel";

// A plugin of one file as the manifest lists it.
json::Value plugin_json(std::string_view id, std::string_view version, std::string_view content) {
    // The plugin's digest is taken over id and version joined, "p1" and "1.0.0" giving "p11.0.0",
    // so a new version changes it even when the content stays. The file's digest and size come
    // from the content, which must therefore equal the bytes put on the gateway.
    return json::Value{{"id", id},
                       {"version", version},
                       {"sha256", sha256_hex(fmt::format("{}{}", id, version))},
                       {"files", {{{"path", ".claude-plugin/plugin.json"}, {"sha256", sha256_hex(content)}, {"size", content.size()}}}}};
}

// Counts the launches and answers as told; `run_child` runs the real elevated side here.
class LauncherDouble final : public platform::ElevatedLauncher {
public:
    std::expected<std::uint32_t, platform::ElevatedLaunchError> run_elevated(const std::vector<std::string>& args) override {
        ++launches;
        // Without a requester each prompt counts as declined. This is the default, so a test that
        // wants approval has to set one.
        if (!requester) return std::unexpected(platform::ElevatedLaunchError{platform::ElevationRefused{}});
        // Runs after the approval and before the elevated work, which lets a test change what the
        // rest of the attempt will find.
        if (before_child) before_child();
        // The first argument is dropped, and the child runs within this process on the rest. Its
        // return value becomes the exit code the caller sees.
        return static_cast<std::uint32_t>(install::elevated_job::child::run(std::span(args).subspan(1), *requester));
    }
    // Atomic because the launch may happen on another thread than the one that reads the count.
    std::atomic<int> launches{0};
    std::optional<install::elevated_job::child::Requester> requester;
    std::function<void()> before_child;
};

// Runs whole attempts in a private home against a live gateway. publish() decides what the gateway
// serves, services() supplies the doubles, and attempt() or with_retry() runs on one context that
// lasts for the whole test, so state kept per process carries over from one attempt to the next.
class SyncAttempt : public ::testing::Test {
protected:
    // The gateway is started before its address goes into the configuration, and the system folder
    // is created so that attempts find one unless a test removes it. The publish() here is the
    // first, so the first one inside a test gets the ETag "v2".
    void SetUp() override {
        gateway.start();
        routes.install(gateway);
        identity = testing::IdentityAnswers{};
        // The value the successful attempt later writes into Claude Code's settings.
        identity.profile["default_model"] = "opus[1m]";
        testing::add_identity_routes(gateway, identity);
        home.write_pat(account.pat + "\n");
        write_config(gateway.base_url());
        fs::create_directories(system_dir());
        publish({{"enabled_hosts", {"claude-code"}}});
        claude = std::make_unique<testing::RecordingEmitter>(HostKind::ClaudeCode, "claude-code",
                                                             std::vector{HostKind::ClaudeCode}, calls,
                                                             home.dir / "hosts" / "claude.json");
    }

    // The configuration pins the key the gateway signs with, for the same gateway address. A
    // configuration without this pin is written separately in the test for the unsafe flags.
    void write_config(const std::string& url) const {
        testing::write_file(home.config_path(),
                            fmt::format("gateway_url = \"{}\"\n[pat]\nfile = \"~/pat.txt\"\n\n[sync]\n\n[sync.trust]\n"
                                        "gateway = \"{}\"\nkey = \"{}\"\nsource = \"operator\"\n",
                                        url, url, routes.public_key()));
    }

    // Each folder the code derives from the environment is placed under the temporary home, so an
    // attempt stays away from the real user's files. The path helpers below repeat these locations
    // and have to change with them.
    platform::Environment env() const {
        return home.env({{"XDG_STATE_HOME", (home.dir / "state").string()},
                         {"XDG_DATA_HOME", (home.dir / "data").string()},
                         {"CLAUDE_CONFIG_DIR", (home.dir / "claude").string()},
                         {brand::env_var("ORG_PLUGINS_SYSTEM"), system_dir().string()},
                         // The elevated side's grant is checked for this user (the suite's root).
                         {"PKEXEC_UID", "0"}});
    }
    fs::path system_dir() const { return home.dir / "opt" / "Claude" / "org-plugins"; }
    fs::path user_dir() const { return home.dir / "data" / "Claude" / "org-plugins"; }
    fs::path metadata() const { return *basedirs::metadata_dir(env()); }
    fs::path claude_settings() const { return home.dir / "claude" / "settings.json"; }

    // A fresh manifest version each time, valid from now, with `changes` over the fixture and
    // no plugins, skills or hooks unless the changes bring them.
    void publish(json::Value changes) {
        // Cut to whole seconds, so two publishes can share a timestamp; the counter added to the
        // version keeps them apart.
        const auto now = rfc3339::format(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        auto payload = json::Value::parse(testing::kManifestPayload);
        // Emptied before the changes are applied, since the fixture's own entries would need files
        // the gateway does not have.
        for (const auto& key : {"plugins", "skills", "hooks", "agents", "rules"}) payload[key] = json::Value::array();
        // The second publish gives the timestamp followed by `-00000002`.
        payload["manifest_version"] = fmt::format("{}-{:08x}", now, ++published);
        payload["issued_at"] = now;
        payload["not_before"] = now;
        // Applied last, so a change wins over the fixture and also over the version and dates set
        // above.
        for (const auto& [key, value] : changes.items()) payload[key] = value;
        // The ETag follows the same counter, so each publish invalidates what the client stored:
        // `"v1"`, then `"v2"`.
        routes.set_manifest(payload.dump(2), fmt::format("\"v{}\"", published));
    }

    std::shared_ptr<context::OstrelContext> build_context() {
        context::BuildOptions options;
        options.environment = env();
        options.processors = 2;
        const config::store::StoreLayout layout{home.dir / "machine", home.dir / "user", std::string(kOwnKey)};
        auto ctx = context::OstrelContext::create(context::ProxyMode::Attach, config::store::default_store(layout), options);
        if (!ctx) throw std::runtime_error(ctx.error().text);
        (*ctx)->sync_progress().install([this](const SyncProgress& p) {
            progress.push_back(fmt::format("{}:{}:{}/{}", p.phase, p.item, p.current, p.total));
        });
        return std::move(*ctx);
    }
    // Built on first use, so a test can still change the home beforehand, as the one with the
    // unreadable install id does. Later calls return the same context, which is what lets a test
    // check that something happens once per process.
    context::OstrelContext& ctx() {
        if (!context_) context_ = build_context();
        return *context_;
    }

    // Built anew for each attempt, so it picks up the current adapters. The folder is looked up
    // through `resolver` when the attempt asks; without one, the real resolution runs on the test
    // environment.
    AttemptServices services() {
        return AttemptServices{
            .emitters = {claude.get()},
            .adapters = adapters,
            .lookup = std::make_shared<integration::AppLookup>(env()),
            .org_plugins = [this] { return resolver ? resolver() : org::resolve_org_plugins_dir(env()); },
            .launcher = &launcher,
            .claude_code_managed_dir = home.dir / "managed",
            .policy_layout = {home.dir / "machine", home.dir / "user", std::string(kOwnKey)},
            .evidence = nullptr,
            .env = env(),
        };
    }

    // There are two layers of result: block_on's own failure is thrown as a broken test, and the
    // attempt's result is returned for the test to judge.
    Result attempt(SyncOptions options = {}) {
        auto result = ctx().block_on(run_attempt(ctx(), std::move(options), services()));
        if (!result) throw std::runtime_error(result.error().text());
        return std::move(*result);
    }
    // The same two layers, but through the wrapper that may run the attempt a second time.
    Result with_retry(SyncOptions options = {}) {
        auto result = ctx().block_on(stale_retry::run_with_stale_retry(ctx(), std::move(options), services()));
        if (!result) throw std::runtime_error(result.error().text());
        return std::move(*result);
    }
    // Counts requests that reached the gateway, so it also sees an enrolment whose answer was not
    // stored.
    std::size_t enrolments() const { return gateway.requests_to("/v1/ostrel/device").size(); }

    testing::TestGateway gateway;
    testing::CredentialHome home;
    testing::AuthAccount account;
    testing::AuthRoutes auth{gateway, account};
    testing::ManifestRoutes routes;
    testing::IdentityAnswers identity;
    unsigned published = 0;
    testing::CallLog calls;
    std::unique_ptr<testing::RecordingEmitter> claude;
    std::vector<const integration::HostApp*> adapters;
    // Left empty by default; a test sets it to choose the folder and its scope.
    std::function<std::optional<org::OrgPluginsDir>()> resolver;
    LauncherDouble launcher;
    std::vector<std::string> progress;
    // Declared last and so released first, while the progress list its callback writes to still
    // exists.
    std::shared_ptr<context::OstrelContext> context_;
};

TEST_F(SyncAttempt, AppliesRecordsEnrolsAndSeedsThenReturnsTheSummary) {
    const std::string content = R"({"name": "p1"})";
    // The same string feeds the manifest entry below; a difference would fail the digest check.
    routes.put_file("p1", ".claude-plugin/plugin.json", content);
    publish({{"enabled_hosts", {"claude-code"}}, {"plugins", {plugin_json("p1", "1.0.0", content)}}});
    const testing::LogCapture log;

    const auto first = attempt();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->installed, std::vector<std::string>{"p1"});
    // The record names the manifest version and the gateway, tying the sync to where it came from.
    const auto record = json::Value::parse(testing::read_file(metadata() / "last-sync.json"));
    EXPECT_EQ(record["manifest_version"], first->manifest_version);
    EXPECT_EQ(record["gateway"], gateway.base_url());
    EXPECT_EQ(json::Value::parse(testing::read_file(system_dir() / "p1" / ".claude-plugin" / "plugin.json"))["name"], "p1");
    EXPECT_TRUE(fs::exists(metadata() / "manifest-envelope.json"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].action, "emit");
    ASSERT_FALSE(progress.empty());
    // The manifest is reported before any plugin or host.
    EXPECT_EQ(progress.front(), "manifest:manifest:1/1");

    // Enrolled once, with the device record stored for this gateway.
    EXPECT_EQ(enrolments(), 1u);
    // The outer result tells whether reading worked, the inner one whether a record exists for
    // this gateway, so both are checked.
    auto stored = feedback::enrol::try_read_enrollment(metadata() / "feedback", gateway.base_url());
    ASSERT_TRUE(stored && *stored);
    // The default model seeded into the user's Claude Code settings.
    EXPECT_EQ(json::Value::parse(testing::read_file(claude_settings()))["model"], "opus[1m]");
    EXPECT_EQ(log.with_message("seeded the default model from the ostrel profile").size(), 1u);

    // A second attempt: the stored envelope reused after a 304, no new enrolment, the user's
    // model left alone.
    fs::create_directories(claude_settings().parent_path());
    // The user's own choice replaces the seeded model. The profile still offers "opus[1m]", so
    // finding "sonnet" afterwards shows that an existing value is kept.
    testing::write_file(claude_settings(), R"({"model": "sonnet"})");
    const auto second = attempt();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(enrolments(), 1u);
    EXPECT_EQ(json::Value::parse(testing::read_file(claude_settings()))["model"], "sonnet");
    const auto manifests = gateway.requests_to("/v1/ostrel/manifest");
    ASSERT_EQ(manifests.size(), 2u);
    // SetUp published "v1" and this test "v2". The second attempt sends back the ETag it stored
    // with the envelope.
    EXPECT_EQ(manifests[1].headers.get("If-None-Match"), "\"v2\"");
}

TEST_F(SyncAttempt, EnrolmentStoredForAnotherGatewayEnrolsAgain) {
    const auto folder = metadata() / "feedback";
    fs::create_directories(folder);
    // A complete, readable record, so what makes the attempt enrol again is the gateway it names
    // and not a damaged file.
    auto other = feedback::enrol::Enrollment::create("https://other.example", identifiers::DeviceId::parse("device-9").value(),
                                                     identifiers::UserId::parse("user-7").value(),
                                                     "ostrdev_1_other-credential");
    ASSERT_TRUE(other);
    ASSERT_TRUE(feedback::enrol::write_enrollment(*other, folder));
    ASSERT_TRUE(attempt());
    EXPECT_EQ(enrolments(), 1u);
    auto stored = feedback::enrol::try_read_enrollment(folder, gateway.base_url());
    ASSERT_TRUE(stored && *stored);
}

TEST_F(SyncAttempt, AThrowawayIdentityIsNeverEnrolled) {
    // An install id that cannot be read leaves the process with a minted, unstored one.
    fs::create_directories(*basedirs::config_dir(env()) / proxy::identity::kInstallIdFileName);
    ASSERT_FALSE(ctx().identity_durable());
    const testing::LogCapture log;
    // The attempt itself succeeds; only the enrolment is left out.
    ASSERT_TRUE(attempt());
    EXPECT_EQ(enrolments(), 0u);
    EXPECT_EQ(log.with_message("install identity is not durable; device self-enrolment skipped so a throwaway identity "
                               "is never enrolled")
                  .size(),
              1u);
}

TEST_F(SyncAttempt, TheOrgPluginsFolderIsResolvedCreatedOrRefused) {
    const auto bin = std::string(brand::current().app_slug);
    // An empty result means that no folder could be determined, and the attempt fails without
    // trying another.
    resolver = [] { return std::optional<org::OrgPluginsDir>{}; };
    EXPECT_EQ(attempt().error().text(), "org-plugins directory not resolvable");

    // SetUp created the system folder, so it has to go first. With the system scope a missing
    // folder is reported with the install command and not created.
    fs::remove_all(system_dir());
    resolver = [this] { return org::OrgPluginsDir{system_dir(), org::Scope::System, std::nullopt}; };
    const auto missing = attempt();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), fmt::format("org-plugins directory does not exist at {} — run `sudo {} install "
                                                  "--apply` to provision it (Claude Desktop only reads from this "
                                                  "system path on macOS)",
                                                  system_dir().string(), bin));
    // Neither of the two failed attempts may leave a sync record.
    EXPECT_FALSE(fs::exists(metadata() / "last-sync.json"));

    // In the user scope the attempt creates the folder itself. The third value names the system
    // folder that was not used.
    resolver = [this] { return org::OrgPluginsDir{user_dir(), org::Scope::User, system_dir()}; };
    const testing::LogCapture log;
    ASSERT_TRUE(attempt());
    EXPECT_TRUE(fs::is_directory(user_dir()));
    const auto created = log.with_message("provisioned per-user org-plugins directory");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].field("path"), user_dir().string());
}

TEST_F(SyncAttempt, ClaudeDesktopNeedsTheSystemFolderOnlyWhenItIsInstalled) {
    publish({{"enabled_hosts", {"claude-desktop"}}});
    // The resolved folder is the user's one throughout, although SetUp made the system folder;
    // what varies is whether the app counts as installed.
    resolver = [this] { return org::OrgPluginsDir{user_dir(), org::Scope::User, system_dir()}; };
    const testing::StubApp absent(HostKind::ClaudeDesktop, integration::InstalledState::NotInstalled);
    adapters = {&absent};
    const testing::LogCapture log;
    const auto without_app = attempt();
    ASSERT_TRUE(without_app) << without_app.error().text();
    EXPECT_EQ(launcher.launches, 0);
    EXPECT_EQ(log.with_message("Claude Desktop is not installed; org-plugins stay in the per-user folder").size(), 1u);

    // Installed or cannot tell: one administrator prompt per process; refused, the attempt
    // fails with the prompt's error; the next attempt does not ask again.
    const testing::StubApp unknown(HostKind::ClaudeDesktop, integration::InstalledState::Unknown);
    // The launcher has no requester, so the prompt that follows is declined.
    adapters = {&unknown};
    publish({{"enabled_hosts", {"claude-desktop"}}});
    const auto refused = attempt();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), fmt::format("org-plugins provisioning for {}: administrator approval was "
                                                  "declined; the change was not made",
                                                  system_dir().string()));
    EXPECT_EQ(log.with_message("requesting one-time administrator approval to provision org-plugins for Cowork").size(), 1u);
    // Same context, same situation, another error: the first attempt reports the declined prompt,
    // this one says that elevation is needed, without a launch.
    const auto again = attempt();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().name(), "OrgPluginsNeedElevation");
    EXPECT_EQ(again.error().exit_status(), 12);
    EXPECT_NE(again.error().text().find(fmt::format("Cowork reads {} but", system_dir().string())), std::string::npos);
    // One launch over all three attempts: none for the absent app, one for the first refusal, none
    // for the repeat.
    EXPECT_EQ(launcher.launches, 1);
}

TEST_F(SyncAttempt, AnApprovedProvisioningMovesThePluginsToTheSystemFolder) {
    // Removed so that its existence at the end proves the elevated side created it.
    fs::remove_all(system_dir());
    publish({{"enabled_hosts", {"claude-desktop"}}});
    const testing::StubApp installed(HostKind::ClaudeDesktop, integration::InstalledState::Installed);
    adapters = {&installed};
    // Before the approval only the user's folder is usable; the real elevated side then makes
    // the system folder, and the folder resolves to it.
    bool approved = false;
    // Captures the local flag by reference, so the resolver is valid only while this test body
    // runs.
    resolver = [&] {
        return approved ? org::OrgPluginsDir{system_dir(), org::Scope::System, std::nullopt}
                        : org::OrgPluginsDir{user_dir(), org::Scope::User, system_dir()};
    };
    launcher.requester = install::elevated_job::child::Requester{"S-1-22-1-0", "/unused", system_dir()};
    // Set just before the elevated work, so a second look at the folder after the launch finds the
    // system scope.
    launcher.before_child = [&] { approved = true; };
    const auto synced = attempt();
    ASSERT_TRUE(synced) << synced.error().text();
    EXPECT_TRUE(fs::is_directory(system_dir()));
    // The user's folder was resolved first but must not be created when the approval succeeds.
    EXPECT_FALSE(fs::exists(user_dir()));
    const auto activity = ctx().activity().recent(50);
    // The activity log has to carry a line confirming the provisioning, with the folder's path.
    EXPECT_TRUE(std::ranges::any_of(activity, [&](const feedback::LogEntry& e) {
        return e.line == fmt::format("verified provision {}", system_dir().string());
    }));
}

TEST_F(SyncAttempt, ARefusedWriteIntoTheSystemFolderIsReGrantedOnceThenRetried) {
    // The immutable flag can only be set with privileges, and it is needed because ordinary
    // permission bits do not stop root from writing.
    OSTREL_REQUIRE_ROOT();
    const std::string content = R"({"name": "p1"})";
    routes.put_file("p1", ".claude-plugin/plugin.json", content);
    publish({{"enabled_hosts", {"claude-code"}}, {"plugins", {plugin_json("p1", "1.0.0", content)}}});
    resolver = [this] { return org::OrgPluginsDir{system_dir(), org::Scope::System, std::nullopt}; };
    set_immutable(system_dir(), true);
    // The elevated side stands in for the re-grant by lifting the refusal.
    launcher.requester = install::elevated_job::child::Requester{"S-1-22-1-0", "/unused", system_dir()};
    launcher.before_child = [this] { set_immutable(system_dir(), false); };
    const testing::LogCapture log;
    const auto synced = attempt();
    // Cleared again in case the hook never ran. It comes before the assertions, which may leave
    // the test early and would then leave a folder that cannot be deleted.
    set_immutable(system_dir(), false);
    ASSERT_TRUE(synced) << synced.error().text();
    EXPECT_EQ(launcher.launches, 1);
    EXPECT_EQ(log.with_message("org-plugins re-granted after a denied plugin replacement; applying again").size(), 1u);
    EXPECT_TRUE(fs::exists(system_dir() / "p1" / ".claude-plugin" / "plugin.json"));

    // Once the process has asked, a second refusal is final, with the remedy.
    publish({{"enabled_hosts", {"claude-code"}}, {"plugins", {plugin_json("p1", "1.0.1", content)}}});
    set_immutable(system_dir(), true);
    const auto denied = attempt();
    set_immutable(system_dir(), false);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().name(), "OrgPluginsDenied");
    EXPECT_TRUE(denied.error().text().ends_with(fmt::format(
        "the current user cannot replace a plugin directory under {}. Re-run `{} install --apply` and approve the "
        "administrator prompt to restore the Modify grant on the whole tree, or remove the directory as an "
        "administrator",
        system_dir().string(), brand::current().app_slug)))
        << denied.error().text();
    // Still the launch from the first attempt: the process does not prompt a second time.
    EXPECT_EQ(launcher.launches, 1);
}

// The counterpart to the test before it: the same refusal, but in the user scope, where a new
// grant on the system folder would not help. The attempt ends as an ordinary apply failure without
// a prompt.
TEST_F(SyncAttempt, APermissionRefusalInTheUsersFolderIsNotRetried) {
    OSTREL_REQUIRE_ROOT();
    const std::string content = R"({"name": "p1"})";
    routes.put_file("p1", ".claude-plugin/plugin.json", content);
    publish({{"enabled_hosts", {"claude-code"}}, {"plugins", {plugin_json("p1", "1.0.0", content)}}});
    fs::create_directories(user_dir());
    resolver = [this] { return org::OrgPluginsDir{user_dir(), org::Scope::User, system_dir()}; };
    set_immutable(user_dir(), true);
    const auto refused = attempt();
    // Lifted before the assertions so that the temporary home can be removed whatever they find.
    set_immutable(user_dir(), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name(), "ApplyFailed");
    EXPECT_EQ(launcher.launches, 0);
}

TEST_F(SyncAttempt, AHostFailureIsRecordedAsPartialAndLeavesTheModelSettings) {
    // The failure belongs to a single host, so the attempt still writes its record with that host
    // listed, and then returns the partial error. The default model is not seeded in that case.
    claude->emit_error = ApplyError{ApplyError::Io{"write settings", io::other("disk full")}};
    const auto partial = attempt();
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().name(), "Partial");
    EXPECT_TRUE(partial.error().text().starts_with("sync PARTIAL")) << partial.error().text();
    EXPECT_EQ(partial.error().exit_status(), 1);
    const auto record = json::Value::parse(testing::read_file(metadata() / "last-sync.json"));
    EXPECT_EQ(record["host_failures"].size(), 1u);
    EXPECT_FALSE(fs::exists(claude_settings()));
}

// Walks through the answers to the profile request one after another on one context. Each step
// replaces the profile route or the settings file and publishes a new manifest before the next
// attempt.
TEST_F(SyncAttempt, ProfileAnswersDecideTheModelSettings) {
    // Claude Code not enabled: no profile request at all.
    publish({{"enabled_hosts", {"codex-cli"}}});
    ASSERT_TRUE(attempt());
    EXPECT_TRUE(gateway.requests_to("/v1/ostrel/profile").empty());

    // A 404 profile: success, nothing written.
    gateway.route("GET", "/v1/ostrel/profile",
                  [](const testing::RecordedRequest&) { return Response::json(404, {{"error", "not_found"}}); });
    publish({{"enabled_hosts", {"claude-code"}}});
    ASSERT_TRUE(attempt());
    // No settings file exists up to this point, so the later steps start without a seeded model.
    EXPECT_FALSE(fs::exists(claude_settings()));

    // Another refusal fails the attempt as a gateway error.
    gateway.route("GET", "/v1/ostrel/profile",
                  [](const testing::RecordedRequest&) { return Response::json(500, {{"error", "down"}}); });
    publish({{"enabled_hosts", {"claude-code"}}});
    const auto failed = attempt();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().name(), "Gateway");
    // The exit status differs from the 1 of a partial sync, so a caller can tell a gateway failure
    // from a host failure.
    EXPECT_EQ(failed.error().exit_status(), 3);

    // A settings file that is not an object fails the model picker and stays as it was.
    gateway.route("GET", "/v1/ostrel/profile",
                  [this](const testing::RecordedRequest&) { return Response::json(200, identity.profile); });
    fs::create_directories(claude_settings().parent_path());
    // Valid JSON, but an array, so there is nowhere to put a model key.
    testing::write_file(claude_settings(), "[1]");
    publish({{"enabled_hosts", {"claude-code"}}});
    const auto seed = attempt();
    ASSERT_FALSE(seed);
    EXPECT_EQ(seed.error().name(), "ClaudeCodeSettings");
    EXPECT_TRUE(seed.error().text().starts_with("claude code model picker: ")) << seed.error().text();
    // Compared as text, because a failed seed must not even reformat the user's file.
    EXPECT_EQ(testing::read_file(claude_settings()), "[1]");
}

TEST_F(SyncAttempt, AnActivityLogThatCannotBeWrittenFailsTheAttempt) {
    const auto log_dir = *basedirs::log_dir(env());
    // The next entry fills the file to its limit, and the older generation's name is taken by
    // a folder, so the roll-over fails.
    fs::create_directories(log_dir / "activity.jsonl.1");
    testing::write_file(log_dir / "activity.jsonl", "");
    // One byte short of the limit, so any entry goes over it and forces the roll-over.
    fs::resize_file(log_dir / "activity.jsonl", feedback::kActivityRollBytes - 1);
    // The failure is remembered by the activity log, and the next line confirms this before the
    // attempt relies on it.
    ctx().activity().info("an entry that cannot be stored");
    ASSERT_TRUE(feedback::activity_write_failure(ctx().activity()));
    const auto failed = attempt();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with(fmt::format("persist sync state at {}: ", (log_dir / "activity.jsonl").string())))
        << failed.error().text();
    // The write failure is noticed before the manifest is requested, so the gateway is not asked
    // at all.
    EXPECT_TRUE(gateway.requests_to("/v1/ostrel/manifest").empty());
}

TEST_F(SyncAttempt, AStaleManifestIsFetchedOnceMoreFresh) {
    const std::string content = R"({"name": "p1"})";
    routes.put_file("p1", ".claude-plugin/plugin.json", content);
    publish({{"enabled_hosts", {"claude-code"}}, {"plugins", {plugin_json("p1", "1.0.0", content)}}});
    // The gateway no longer serves 1.0.0: the archive conflicts until the manifest names 2.0.0.
    gateway.route("GET", "/v1/ostrel/plugins/p1/archive/1.0.0", [this](const testing::RecordedRequest&) {
        // Publishing inside the handler changes the manifest between the first fetch and the
        // retry: the first attempt works from 1.0.0 and gets a 409, the second finds 2.0.0.
        publish({{"enabled_hosts", {"claude-code"}}, {"plugins", {plugin_json("p1", "2.0.0", R"({"name": "p1"})")}}});
        return Response::json(409, {{"error", "stale"}});
    });
    const testing::LogCapture log;
    const auto synced = with_retry();
    ASSERT_TRUE(synced) << synced.error().text();
    EXPECT_EQ(log.with_message("manifest went stale during the sync; refetching it once").size(), 1u);
    const auto manifests = gateway.requests_to("/v1/ostrel/manifest");
    ASSERT_EQ(manifests.size(), 2u);
    // The first fetch is an ordinary one; the retry asks for an answer past any cache, which could
    // otherwise return the same stale manifest.
    EXPECT_EQ(manifests[0].headers.get("Cache-Control"), std::nullopt);
    EXPECT_EQ(manifests[1].headers.get("Cache-Control"), "no-cache");

    // Stale twice: the second failure is final, never a third attempt.
    gateway.route("GET", "/v1/ostrel/plugins/p1/archive/3.0.0",
                  [](const testing::RecordedRequest&) { return Response::json(409, {{"error", "stale"}}); });
    // Here the manifest keeps naming 3.0.0 while its archive keeps conflicting, so a refetch
    // cannot help.
    publish({{"enabled_hosts", {"claude-code"}}, {"plugins", {plugin_json("p1", "3.0.0", content)}}});
    // Forgets the requests recorded so far, so that the count of 2 below covers this run alone.
    gateway.clear();
    const auto stale = with_retry();
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(), "sync apply failed: " + ApplyError{ApplyError::StaleManifest{"p1"}}.text());
    // One fetch for the attempt and one for its single retry.
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/manifest").size(), 2u);
}

TEST_F(SyncAttempt, UnsafeFlagWarningsComeInOrderAndTofuOnlyWithoutAPin) {
    const auto warnings = [&](bool unsigned_, bool replay, bool tofu) {
        const testing::LogCapture log;
        // The capture is new for each call, so the list holds only the warnings of this
        // combination of flags.
        unsafe_flags::warn_unsafe_flags(unsigned_, replay, tofu, env(), services().policy_layout);
        std::vector<std::string> seen;
        for (const auto& e : log.events())
            if (e.target == "nimbrel_ostrel::sync::unsafe_flags") seen.push_back(e.message.substr(0, 16));
        return seen;
    };
    // SetUp's configuration pins a key, so the third flag has nothing to warn about even though it
    // is set.
    EXPECT_EQ(warnings(true, true, true), (std::vector<std::string>{"--allow-unsigned", "--force-replay b"}));
    // Rewritten without the [sync.trust] section, so from here on no key is pinned.
    testing::write_file(home.config_path(), fmt::format("gateway_url = \"{}\"\n", gateway.base_url()));
    EXPECT_EQ(warnings(true, true, true),
              (std::vector<std::string>{"--allow-unsigned", "--force-replay b", "--allow-tofu ena"}));
    EXPECT_EQ(warnings(false, false, true), std::vector<std::string>{"--allow-tofu ena"});
    EXPECT_TRUE(warnings(false, false, false).empty());
}

TEST_F(SyncAttempt, TheRegistryRefreshWaitsForTheGateThenRenewsOnlyItsRecords) {
    publish({{"enabled_hosts", {"claude-code"}}});
    // Hold the gate as a running attempt would; the refresh must wait for it.
    std::optional<context::SyncPermit> permit;
    // Taken on this thread before the refresher starts, so the refresh cannot get in first.
    auto held = ctx().block_on(ctx().sync_gate().acquire());
    ASSERT_TRUE(held);
    // Held in an optional so that reset() can release the gate at a chosen moment.
    permit.emplace(std::move(*held));
    std::optional<std::expected<void, SyncError>> refreshed;
    // The refresh blocks until the gate is free, so it runs on its own thread while this one holds
    // the permit.
    std::thread refresher([&] {
        auto done = ctx().block_on(registry_refresh::refresh_registry(ctx(), services().policy_layout, env()));
        // If block_on itself fails, `refreshed` stays empty and the assertion after the join
        // reports it; an exception thrown here would end the process.
        if (done) refreshed = std::move(*done);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(gateway.requests_to("/v1/ostrel/manifest").empty());
    // Installed before the gate opens, so the message of the refresh cannot be missed.
    const testing::LogCapture log;
    // Releases the gate; the join then waits for the complete refresh, so `refreshed` can be read
    // without a lock.
    permit.reset();
    refresher.join();
    ASSERT_TRUE(refreshed);
    ASSERT_TRUE(*refreshed) << refreshed->error().text();
    EXPECT_TRUE(fs::exists(metadata() / "manifest-envelope.json"));
    EXPECT_TRUE(fs::exists(metadata() / "mcp-servers.json"));
    // The refresh writes the envelope and the server list. A sync record or user record would
    // claim an apply that did not take place.
    EXPECT_FALSE(fs::exists(metadata() / "last-sync.json"));
    EXPECT_FALSE(fs::exists(metadata() / "user.json"));
    EXPECT_EQ(ctx().mcp_registry()->size(), json::Value::parse(testing::kManifestPayload)["managed_mcp_servers"].size());
    EXPECT_EQ(log.with_message("managed MCP registry refreshed from a fresh manifest").size(), 1u);
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/manifest").at(0).headers.get("Cache-Control"), "no-cache");
    // No emitter is called, so the hosts' settings stay as the last sync left them.
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace ostrel::sync::attempt
