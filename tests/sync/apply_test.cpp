// The apply step end to end: real files under a temporary home, plugins from the test gateway
// over real sockets, emitter doubles writing through the settings-file writer, and a second
// process holding "install.lock".
#include "sync/apply.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "auth/credential_home.hpp"
#include "basedirs.hpp"
#include "digest.hpp"
#include "support/lock_process.hpp"
#include "net/client_fixture.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/apply/host_doubles.hpp"
#include "sync/apply/plugin_entry.hpp"
#include "sync/apply/skill_fixture.hpp"
#include "sync/payload_edit.hpp"

namespace ostrel::sync::apply {
namespace {

namespace fs = std::filesystem;
using feedback::sync::ReceiptsReport;
using integration::InstalledState;
using testing::CallLog;
using testing::RecordingEmitter;
using testing::StubApp;

constexpr auto kBearer = "tok-apply";
constexpr auto kSecret = "loopback-secret-canary-apply-0123456789abcdef";

using testing::plugin_entry;

// The name becomes the server id, which is later the key in the registry and in the emitters'
// records. An id or URL that does not parse throws from value(), and the optional fields stay
// empty.
manifest::ManagedMcpServerWire mcp_server(std::string_view name, std::string_view url) {
    return manifest::ManagedMcpServerWire{std::nullopt, manifest::McpServerId::parse(name).value(),
                                          manifest::ValidatedUrl::parse(url).value(), std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt};
}

// Answers every host with a fixed result and records who asked.
class FixedCheck : public feedback::sync::EvidenceCheck {
public:
    boost::asio::awaitable<std::expected<ReceiptsReport, feedback::FeedbackError>> check(
        models::HostKind host, std::shared_ptr<const ApplyContext>) const override {
        asked.push_back(host);
        // This report is what produces the "1 of 1 installation receipts still pending" warning in
        // the first test. A step that never asks gets no such warning.
        co_return ReceiptsReport{0, 1, false};
    }
    // Mutable because check() is const in the interface, yet has to record the host.
    mutable std::vector<models::HostKind> asked;
};

// Used twice in SetUp: as the bytes the gateway serves and as the files the manifest entry is
// built from. Keeping one list makes the two agree, so a changed file needs no second edit.
const std::vector<std::pair<std::string, std::string>> kPluginFiles = {
    {".claude-plugin/plugin.json", R"({"name": "p1"})"},
    {"skills/review/SKILL.md", "---\nname: review\n---\n\nReview the change.\n"},
    {".mcp.json", R"({"mcpServers": {"docs": {}}})"},
};

// Runs apply_manifest against a live test gateway with a complete default payload. A test changes
// the payload, the configuration or an emitter first, then calls apply() or applied(), and
// afterwards looks at the files, the registry, `calls` and `progress`. The request and the
// services are built at the time of the call, so such changes take effect.
class ApplyStep : public testing::HttpClientFixture {
protected:
    void SetUp() override {
        // The base fixture comes first, and the gateway's address has to be known before it is
        // written into the configuration, which the step compares with the address in the request.
        HttpClientFixture::SetUp();
        content.install(gateway);
        gateway_url = gateway.base_url();
        home.config(gateway_url, "", false);
        for (const auto& [path, bytes] : kPluginFiles) content.put_file("p1", path, bytes);

        // Only claude-code is enabled. The Hermes emitter is still handed to the step, which is
        // how the tests see a host being cleared.
        auto edited = testing::parsed_payload(testing::edited_payload(json::Value::parse(R"({"enabled_hosts": ["claude-code"]})")));
        edited.plugins = {plugin_entry("p1", kPluginFiles)};
        auto inline_skill = testing::signed_skill("inline", "Inline body.");
        inline_skill.instructions = "Inline body.";
        // "vscode" is a host id the step does not know. It leads to one warning, and the skill
        // still reaches claude-code.
        inline_skill.hosts = {"claude-code", "vscode"};
        edited.skills = {
            inline_skill,
            // Signed over the hand-written front matter and the body.
            testing::signed_skill("review", "model: opus\nReview the change.\n", std::pair{"p1", "skills/review/SKILL.md"},
                                  R"({"name": "review", "model": "opus"})"),
            testing::signed_skill("tampered", "Something else.\n", std::pair{"p1", "skills/review/SKILL.md"}),
        };
        // The first URL points at localhost and is rewritten to the gateway's address; the second
        // belongs to another host and must pass through unchanged.
        edited.managed_mcp_servers = {mcp_server("local", "http://localhost:3000/mcp/local"),
                                      mcp_server("remote", "https://mcp.example/remote")};
        // The payload is shared as a finished manifest, so tests that need another one copy it,
        // edit the copy and replace this pointer before the step starts.
        payload = std::make_shared<manifest::SignedManifest>(std::move(edited));

        // Both emitters append to the same `calls`, which makes the order between hosts visible as
        // well as the action taken for each.
        claude = std::make_unique<RecordingEmitter>(models::HostKind::ClaudeCode, "claude-code",
                                                    std::vector{models::HostKind::ClaudeCode}, calls, settings("claude"));
        hermes = std::make_unique<RecordingEmitter>(models::HostKind::Hermes, "hermes",
                                                    std::vector{models::HostKind::Hermes}, calls, settings("hermes"));
    }

    fs::path settings(std::string_view host) const { return home.dir / "hosts" / host / "settings.json"; }
    fs::path org_plugins() const { return home.dir / "org-plugins"; }
    fs::path metadata() const { return *basedirs::metadata_dir(home.env()); }
    fs::path staging() const { return *basedirs::staging_dir(home.env()); }
    // The same path serves the step, the probe and the second process, so they all contend for one
    // lock.
    fs::path install_lock() const { return metadata() / "feedback" / "install.lock"; }

    ApplyRequest request() const { return ApplyRequest{gateway_url, nullptr, payload, org_plugins(), cancel}; }

    // Several entries are plain pointers or captures into the fixture (tokens, check, emitters,
    // progress), so a run has to finish before the fixture is torn down.
    ApplyServices services() {
        return ApplyServices{
            .context = nullptr,
            .blocking = runtime.blocking_executor(),
            .source = fetch::Source{gateway::GatewayClient{gateway.base_url(), make_client()}, kBearer},
            .loopback = hooks::LoopbackHooks{48217, kSecret, home.env(), std::nullopt},
            .endpoint = proxy::handle::LoopbackEndpoint{48217, kSecret},
            .hook_tokens = &tokens,
            .registry = registry,
            .progress = [this](const SyncProgress& p) { progress.push_back(std::string(p.phase) + ":" + p.item); },
            .node = {},
            .emitters = {claude.get(), hermes.get()},
            .adapters = {},
            .lookup = std::make_shared<integration::AppLookup>(),
            .evidence = &check,
            .env = home.env(),
        };
    }

    std::expected<Applied, ApplyError> apply() {
        // The services stay in a local until run() returns, so they outlive the coroutine that
        // uses them.
        const auto given = services();
        return runtime.run(apply_manifest(request(), given), std::chrono::minutes(2));
    }

    // For tests that expect the step to complete. An error is thrown with its text, and a
    // cancelled result makes std::get throw, so neither can pass for an outcome.
    ApplyOutcome applied() {
        auto result = apply();
        if (!result) throw std::runtime_error(result.error().text());
        return std::get<ApplyOutcome>(std::move(*result));
    }

    testing::CredentialHome home;
    testing::ManifestRoutes content;
    std::string gateway_url;
    std::shared_ptr<manifest::SignedManifest> payload;
    // Shared with the request, so a test can cancel a step that is already running on another
    // thread.
    std::shared_ptr<tasks::CancelToken> cancel = std::make_shared<tasks::CancelToken>();
    auth::plugin_oauth::token::HookTokenCache tokens;
    std::shared_ptr<mcp_registry::McpRegistry> registry = std::make_shared<mcp_registry::McpRegistry>();
    std::vector<std::string> progress;
    CallLog calls;
    FixedCheck check;
    std::unique_ptr<RecordingEmitter> claude, hermes;
};

TEST_F(ApplyStep, PublishesTheRecordsThenRunsTheEmittersThenChecksEvidence) {
    const testing::LogCapture log;
    const auto outcome = applied();

    EXPECT_EQ(outcome.installed_plugins, std::vector<std::string>{"p1"});
    // The receipts follow the order of the work: the hooks file inside the plugin, then the user
    // record, then the server list.
    ASSERT_EQ(outcome.receipts.size(), 3u);
    EXPECT_EQ(outcome.receipts[0].path, org_plugins() / "p1" / "hooks" / "hooks.json");
    EXPECT_EQ(outcome.receipts[1].path, metadata() / "user.json");
    EXPECT_EQ(outcome.receipts[2].path, metadata() / "mcp-servers.json");

    const auto user = testing::read_file(metadata() / "user.json");
    // The comparison is on the exact text, including indentation and key order, because the
    // receipt checked next carries a digest of these bytes.
    EXPECT_EQ(user, R"({
  "id": "user-7f3c",
  "name": "Dana Example",
  "email": "dana@acme.example",
  "display_name": "Dana",
  "roles": [
    "developer",
    "reviewer"
  ]
})");
    EXPECT_EQ(outcome.receipts[1].sha256, sha256_hex(user));
    const auto servers = json::Value::parse(testing::read_file(metadata() / "mcp-servers.json"));
    EXPECT_EQ(servers["gateway"], gateway_url);
    EXPECT_EQ(servers["servers"][0]["url"], gateway_url + "/mcp/local");
    EXPECT_EQ(servers["servers"][1]["url"], "https://mcp.example/remote");
    // The registry in memory has to carry the same rewritten URL as the file, or the two would
    // send clients to different places.
    const auto table = registry->snapshot();
    ASSERT_EQ(table->size(), 2u);
    EXPECT_EQ(table->at("local").url, gateway_url + "/mcp/local");

    // The staging folder is gone once the plugins are in place.
    EXPECT_FALSE(fs::exists(staging()));

    // Claude Code is served and sees the copy: bodies filled, the tampered skill withheld,
    // loopback URLs rewritten, the renewed registry; Hermes is cleared.
    ASSERT_EQ(calls.size(), 2u);
    const auto& emitted = calls[0];
    EXPECT_EQ(emitted.emitter, "claude-code");
    EXPECT_EQ(emitted.action, "emit");
    // "review" and "tampered" name the same plugin file. The first digest covers `model: opus` and
    // the body and matches; the second was taken over other text, so that skill is missing here.
    EXPECT_EQ(emitted.skills, (std::vector<std::string>{"inline=Inline body.", "review=Review the change.\n"}));
    EXPECT_EQ(emitted.server_urls, (std::vector<std::string>{gateway_url + "/mcp/local", "https://mcp.example/remote"}));
    EXPECT_EQ(emitted.registry_keys, (std::vector<std::string>{"local", "remote"}));
    // "docs" is read from the plugin's own .mcp.json, not from the managed servers of the
    // manifest.
    EXPECT_EQ(emitted.plugin_mcp_servers, (std::map<std::string, std::vector<std::string>>{{"p1", {"docs"}}}));
    EXPECT_EQ(emitted.gateway, gateway_url);
    EXPECT_TRUE(emitted.org_plugins_dir);
    EXPECT_EQ(calls[1].emitter, "hermes");
    EXPECT_EQ(calls[1].action, "clear");
    EXPECT_TRUE(fs::exists(settings("claude")));
    // The payload itself is untouched.
    EXPECT_EQ(payload->skills.size(), 3u);
    EXPECT_EQ(payload->managed_mcp_servers[0].url.str(), "http://localhost:3000/mcp/local");

    EXPECT_EQ(progress, (std::vector<std::string>{"plugins:p1", "hosts:claude-code", "hosts:hermes"}));
    // The one warning belongs to "tampered".
    EXPECT_EQ(log.with_message("skill body could not be taken from its plugin file; skill withheld this run").size(), 1u);
    const auto unknown = log.with_message("skill targets a host id this ostrel does not know; no host receives it under that id");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].field("host"), "vscode");

    // Only the served host is checked; its warning follows the emitters'.
    EXPECT_EQ(check.asked, std::vector{models::HostKind::ClaudeCode});
    ASSERT_EQ(outcome.warnings.size(), 1u);
    EXPECT_EQ(outcome.warnings[0].message(), "1 of 1 installation receipts still pending after 30s; retried on the next sync");
    EXPECT_TRUE(outcome.host_failures.empty());

    // The lock is released when the step ends.
    EXPECT_EQ(testing::lock_probe(install_lock()), "free");
}

TEST_F(ApplyStep, WithoutAUserRecordWritesNull) {
    auto edited = *payload;
    // An absent user is written as a JSON null instead of leaving the file out, so a reader finds
    // a valid document either way. Clearing the servers shows at the same time that the registry
    // ends up empty.
    edited.user.reset();
    edited.managed_mcp_servers.clear();
    payload = std::make_shared<manifest::SignedManifest>(std::move(edited));
    const auto outcome = applied();
    EXPECT_EQ(testing::read_file(metadata() / "user.json"), "null");
    EXPECT_TRUE(registry->snapshot()->empty());
}

TEST_F(ApplyStep, HostFailuresMakeTheOutcomePartialAndEvidenceSkipsThem) {
    // An emitter's failure does not end the step: applied() would throw on an error, but here it
    // returns an outcome with the failure listed. Claude Code was the only served host, so no host
    // is left to be checked for evidence.
    claude->emit_error = ApplyError{ApplyError::ElevationRequired{"managed settings", "approval"}};
    const auto outcome = applied();
    ASSERT_EQ(outcome.host_failures.size(), 1u);
    EXPECT_TRUE(outcome.host_failures[0].needs_elevation);
    EXPECT_TRUE(check.asked.empty());
    EXPECT_TRUE(outcome.warnings.empty());
}

TEST_F(ApplyStep, NoEnabledHostsClearsEveryEmitterAndChecksNothing) {
    auto edited = *payload;
    // With no host enabled, the emitter that is normally served gets "clear" too, so settings from
    // an earlier sync do not stay behind.
    edited.enabled_hosts.clear();
    payload = std::make_shared<manifest::SignedManifest>(std::move(edited));
    const auto outcome = applied();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].action, "clear");
    EXPECT_EQ(calls[1].action, "clear");
    EXPECT_TRUE(check.asked.empty());
    EXPECT_TRUE(outcome.host_failures.empty());
}

TEST_F(ApplyStep, AGatewayChangedDuringThePluginsSupersedesBeforeAnyRecordIsWritten) {
    // The plugins are reconciled first: a stale plugin folder goes.
    auto edited = *payload;
    // With no plugins listed, nothing has to be fetched and the "stale" folder belongs to no
    // entry, so reconciling consists of removing it.
    edited.plugins.clear();
    edited.skills.clear();
    payload = std::make_shared<manifest::SignedManifest>(std::move(edited));
    fs::create_directories(org_plugins() / "stale");
    // The configuration now names another gateway, while the request still carries gateway_url.
    // The change is made before the run, yet the stale folder still goes, which places the
    // comparison after the plugins and before the records.
    home.config("https://other.example", "", false);

    const auto result = apply();
    ASSERT_FALSE(result);
    const auto* superseded = result.error().as<ApplyError::Superseded>();
    ASSERT_NE(superseded, nullptr) << result.error().text();
    EXPECT_EQ(superseded->started_for, gateway_url);
    EXPECT_EQ(superseded->current, "https://other.example");
    EXPECT_FALSE(fs::exists(org_plugins() / "stale"));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(metadata() / "user.json"));
    EXPECT_FALSE(fs::exists(metadata() / "mcp-servers.json"));
    EXPECT_TRUE(registry->snapshot()->empty());
    EXPECT_TRUE(calls.empty());
}

TEST_F(ApplyStep, AFailedReconciliationEndsTheStepAndStillRemovesTheStaging) {
    auto edited = *payload;
    // The entry lists a file that was never put on the gateway, so its fetch fails. "p1" before it
    // can be fetched, which means the staging folder has to be removed even after part of the work
    // succeeded.
    edited.plugins.push_back(plugin_entry("unpublished", {{"f", "never served"}}));
    payload = std::make_shared<manifest::SignedManifest>(std::move(edited));
    const auto result = apply();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().as<ApplyError::PluginFetch>(), nullptr) << result.error().text();
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(metadata() / "user.json"));
    EXPECT_TRUE(calls.empty());
}

TEST_F(ApplyStep, CancelledWhileAnotherProcessHoldsTheInstallLockTouchesNothing) {
    // The step has not run yet, so the folder for the lock file has to be made here for the other
    // process.
    fs::create_directories(install_lock().parent_path());
    auto holder = testing::lock_holder(install_lock());
    std::optional<std::expected<Applied, ApplyError>> result;
    // apply() blocks while the lock is held, so it needs its own thread; this one has to stay free
    // to cancel.
    std::thread step([&] { result = apply(); });
    // Cancelling only once the step is seen waiting makes sure the wait itself is interrupted, not
    // a step that has yet to reach the lock.
    const bool waiting = testing::lock_waiter_appears(install_lock());
    cancel->cancel();
    step.join();
    // Checked after the join on purpose: ASSERT returns from the test, and destroying a
    // std::thread that is still joinable terminates the process.
    ASSERT_TRUE(waiting);
    // The outer optional tells whether apply() returned, the inner expected whether it succeeded.
    // Cancellation counts as success with a Cancelled value, here with a count of 0.
    ASSERT_TRUE(result && *result) << (result ? result->error().text() : "no result");
    EXPECT_EQ(std::get<plugin::Cancelled>(**result), plugin::Cancelled{0});
    EXPECT_FALSE(fs::exists(org_plugins()));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_TRUE(calls.empty());
    holder->release();
    EXPECT_TRUE(testing::lock_becomes_free(install_lock()));
}

TEST_F(ApplyStep, FolderAndLockFailuresAreIoErrorsWithTheirContexts) {
    // Where the feedback folder belongs there is a file: the lock job fails.
    fs::create_directories(metadata());
    testing::write_file(metadata() / "feedback", "");
    auto result = apply();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with("io error in serialize native host installation: "))
        << result.error().text();
    // The lock is taken before the org-plugins folder is created, so a lock failure leaves no
    // folder behind.
    EXPECT_FALSE(fs::exists(org_plugins()));

    // Removing the file lets the second run get past the lock and reach the next failure.
    fs::remove(metadata() / "feedback");
    testing::write_file(home.dir / "blocked", "");
    // "blocked" is a file, so no folder can be created beneath it.
    auto blocked = request();
    blocked.org_plugins_dir = home.dir / "blocked" / "org-plugins";
    const auto given = services();
    result = runtime.run(apply_manifest(blocked, given));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with("io error in create " + blocked.org_plugins_dir.string() + ": "))
        << result.error().text();
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace ostrel::sync::apply
