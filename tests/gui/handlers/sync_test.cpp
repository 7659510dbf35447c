// "sync" from the page, the tray and the first-use run with the real sync engine against the
// test gateway over real sockets, in a scratch HOME: the reply, the progress events, the
// refused and queued second requests, cancellation, a signed-out HOME, a manifest asking for a
// newer program, hosts that fail (from test emitters registered for this program, since a real
// host cannot fail on demand) and the first-use run's host set-up. The outcomes the engine
// cannot be made to give here are dispatched as finished events, as a table.
#include "gui/handlers/sync/finished.hpp"
#include "gui/handlers/sync/request.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "gateway/errors.hpp"
#include "gui/first_run/record.hpp"
#include "gui/onboarding/flow.hpp"
#include "gui/support/page_harness.hpp"
#include "registry.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::gui {
namespace {

namespace e = ui_event;
namespace fs = std::filesystem;
using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;
using J = json::Value;
using models::HostKind;
using ostrel::sync::SyncError;

// An emitter of this program that fails when a test tells it to. It serves Claude Code, so the
// manifests here reach it, and reports its failures under its own host kind.
template <HostKind Kind>
class SwitchableEmitter final : public integration::HostEmitter {
public:
    HostKind kind() const override { return Kind; }
    std::string_view id() const override { return "switchable"; }
    // Claude Code is answered for whatever Kind is, while kind() names Kind. A manifest enabling
    // only "claude-code" therefore runs both switches, and their failures still appear as Codex
    // and Hermes.
    bool handles(HostKind host) const override { return host == HostKind::ClaudeCode; }
    // A failure wins over a warning: with both set, the error is returned and the warning is not
    // reported. The error is copied out under the lock in its own block, so the mutex is released
    // before the coroutine returns.
    boost::asio::awaitable<integration::EmitResult> emit(std::shared_ptr<const ostrel::sync::ApplyContext>) const override {
        std::optional<ostrel::sync::ApplyError> failing;
        {
            const std::lock_guard lock(mutex_);
            failing = failure;
        }
        if (failing) co_return std::unexpected(*failing);
        std::vector<host_sync::HostWarning> warnings;
        if (warning) warnings.push_back(host_sync::warning(host_sync::HostWarningKind::Manifest,
                                                           host_sync::PluginTarget::host(Kind), *warning));
        co_return warnings;
    }
    // The emitter writes nothing, so there is nothing to remove and clearing succeeds.
    std::expected<void, integration::IntegrationError> clear(const ostrel::sync::ApplyContext&) const override {
        return {};
    }
    // Passing nullopt makes later emits succeed again. The setting stays until the next call,
    // across runs and tests, because the emitters are static objects.
    void fail_with(std::optional<ostrel::sync::ApplyError> error) {
        const std::lock_guard lock(mutex_);
        failure = std::move(error);
    }
    // Set before a run only: a successful emit reports this warning.
    std::optional<std::string> warning;

private:
    // Guards failure only; warning is read without it. It is mutable because emit() is const and
    // still has to lock.
    mutable std::mutex mutex_;
    std::optional<ostrel::sync::ApplyError> failure;
};

// Both switches live as long as the test program, so what one test sets would reach the next if
// ~GuiSync did not reset it. Static objects of one source file are initialised in order of
// declaration, so emitters, entries and registration have to stay in this sequence.
SwitchableEmitter<HostKind::Codex> codex_switch;
SwitchableEmitter<HostKind::Hermes> hermes_switch;
// The entry points at the emitter without owning it, and the registry is then given the entry
// itself, so both need static lifetime.
registry::Node<integration::EmitterEntry> codex_switch_entry{{&codex_switch, 0}};
registry::Node<integration::EmitterEntry> hermes_switch_entry{{&hermes_switch, 0}};
// Registered before any catalogue is built, as the program's entry unit does.
const bool sync_test_emitters_registered = [] {
    integration::host_emitters().push(codex_switch_entry);
    integration::host_emitters().push(hermes_switch_entry);
    return true;
}();

// Fixture joining the page harness to a running gateway. Construction leaves a signed-in HOME and
// a published manifest for Claude Code, so a test can start a sync at once from the page or the
// tray. It then reads the outcome from the reply, the "sync.progress" events, the activity lines,
// the posted events and the state snapshot.
class GuiSync : public testing::PageHarness {
protected:
    GuiSync() {
        EXPECT_TRUE(sync_test_emitters_registered);
        // Keeps the managed Claude Code directory under the scratch directory, so that a sync
        // started by a test does not use the machine's own.
        home.set(brand::env_var("CLAUDE_CODE_MANAGED_DIR"), (dir / "managed").string());
        fs::create_directories(dir / "machine" / "org-plugins");
        // The gateway starts before sign_in(), which writes gateway.base_url() into the config.
        gateway.start();
        manifest.install(gateway);
        // Only Codex and Hermes get fake adapters. Claude Code has none here, and the first-use
        // test goes on to check the settings.json written for it.
        adapters = {&codex, &hermes};
        sign_in();
        publish({"claude-code"});
    }
    // Undoes what outlives a test: the switches are static, so a failure or warning left behind
    // would change the next test's sync. Only the Codex warning is reset because no test here sets
    // the Hermes one. release_hold() lets a manifest request that a failed test left waiting go on
    // at once instead of sitting out its 60 seconds.
    ~GuiSync() override {
        codex_switch.fail_with(std::nullopt);
        hermes_switch.fail_with(std::nullopt);
        codex_switch.warning.reset();
        manifest.set_manifest_override({});
        release_hold();
    }

    // The gateway with a PAT file; no signing key pinned, so the GUI trusts the gateway's key on
    // first use.
    void sign_in() const {
        // The config names this file as ~/pat.txt, so it has to lie directly in the scratch HOME.
        // The mode set below leaves it readable and writable by its owner only.
        const auto pat = dir / "pat.txt";
        testing::write_file(pat, account.pat + "\n");
        ::chmod(pat.c_str(), 0600);
        write_config(fmt::format("gateway_url = \"{}\"\n[pat]\nfile = \"~/pat.txt\"\n", gateway.base_url()));
    }
    static void write_config(const std::string& text) {
        // The text given is the whole config, not an addition to it. The signed-out test relies on
        // this: writing only gateway_url drops the [pat] table that the constructor put there.
        const auto file = *basedirs::config_file_path();
        fs::create_directories(file.parent_path());
        testing::write_file(file, text);
    }

    // A manifest of a new version for `hosts`, with no plugins; `extra` keys over it.
    void publish(const std::vector<std::string>& hosts, J extra = J::object()) {
        // Rounded down to whole seconds because %T would otherwise print the fraction of the
        // clock's finer unit as well.
        const auto now = fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        // The version joins the time and the serial in eight hex digits, so two manifests
        // published within one second still differ: the first ends in -00000001, the second in
        // -00000002. issued_at and not_before are both the present moment, which makes the
        // manifest valid at once.
        J payload = {
            {"min_schema_version", 1},
            {"manifest_version", fmt::format("{}-{:08x}", now, ++serial)},
            {"issued_at", now},
            {"not_before", now},
            {"user_id", "demo-user"},
            {"plugins", J::array()},
            {"managed_mcp_servers", J::array()},
            {"revocations", J::array()},
            {"enabled_hosts", hosts},
            {"marketplaces", J::array()},
        };
        // Runs after the defaults are in place, so an extra key replaces a default of the same
        // name and a new one, such as min_ostrel_version, is added.
        for (const auto& [key, value] : extra.items()) payload[key] = value;
        // The quoted tag takes the serial already raised above, so each publish has its own: "m1"
        // for the constructor's manifest, "m2" for the next one. A client holding the older tag
        // therefore does not match the newer manifest.
        manifest.set_manifest(payload.dump(2), fmt::format("\"m{}\"", serial));
    }

    // Holds the next manifest request until release_hold(): the sync stays in flight meanwhile.
    void hold_next_manifest() {
        // Shared between the fixture and the override, so the promises and futures stay alive for
        // a request still waiting on them even if the fixture lets go first.
        auto held = std::make_shared<Hold>();
        hold = held;
        manifest.set_manifest_override([held](const testing::RecordedRequest&) -> std::optional<testing::Response> {
            // exchange() lets exactly one request in. Later ones, such as the queued sync's, pass
            // straight through; a second set_value() on the promise would throw.
            if (!held->taken.exchange(true)) {
                held->reached.set_value();
                // The limit keeps a test that fails before release_hold() from blocking the
                // gateway for good. The result is dropped because the request goes on the same way
                // after a release or a timeout.
                static_cast<void>(held->released.wait_for(std::chrono::seconds(60)));
            }
            // No response of its own: the request falls through to the published manifest, which
            // is why a held sync can still complete normally.
            return std::nullopt;
        });
    }
    // Delivers the page's request, then waits until its sync asks for the held manifest.
    void wait_for_hold() {
        // Has to come before the wait, because the sync starts only when the page's message is
        // delivered.
        deliver();
        // Once this is ready the sync is known to be waiting inside its manifest request, so what
        // the test does next happens during the run. An ASSERT in a helper leaves only the helper;
        // the calling test carries on.
        ASSERT_EQ(hold->reached_future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    void release_hold() {
        // May be called with no hold and more than once. Tests release the hold themselves and the
        // destructor calls this again, and the flag keeps the promise from being set twice, which
        // would throw.
        if (hold && !hold->released_set.exchange(true)) hold->release.set_value();
    }

    // Sends "sync" and waits for its answer.
    J sync_from_page(std::uint64_t id) {
        send(id, "sync", J::object());
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value. If no answer comes, the test is marked failed and a null value is returned.
        EXPECT_TRUE(deliver_until([&] { return reply(id).has_value(); }));
        return reply(id).value_or(J());
    }
    // Posts the tray's request and delivers until the `n`th terminal "sync.progress".
    void sync_from_tray_until(std::size_t n) {
        // A tray request has no reply to wait for, so the end is seen by counting terminal events.
        // The count covers the whole test, not this call: after one earlier sync, n has to be 2,
        // as 1 would be met before the new run finished.
        dispatch::gui_dispatch(app(), UiEvent{e::SyncRequested{}});
        EXPECT_TRUE(deliver_until([&] { return terminals().size() >= n; }));
    }

    // The "sync.progress" phases, in order, with the item of each step.
    std::vector<std::string> progress() const {
        // An item is joined on with a colon, so the manifest step reads "manifest:manifest" and
        // the Codex emitter "hosts:codex", while a phase without an item, such as "started",
        // stands alone.
        std::vector<std::string> out;
        for (const auto& event : page_events("sync.progress")) {
            auto phase = event.payload.at("phase").get<std::string>();
            if (event.payload.contains("item")) phase += ":" + event.payload.at("item").get<std::string>();
            out.push_back(std::move(phase));
        }
        return out;
    }
    std::vector<J> terminals() const {
        // An event without a "terminal" key counts as not terminal, so only the closing event of
        // each run is kept, oldest first.
        std::vector<J> out;
        for (const auto& event : page_events("sync.progress"))
            if (event.payload.value("terminal", false)) out.push_back(event.payload);
        return out;
    }
    std::size_t lines_equal(std::string_view text) const {
        // Only whole lines count: a line that merely contains the text is left out. The count
        // covers everything logged so far in the test.
        const auto lines = activity_lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    }

    // A one-time meeting point between the gateway's handler and the test: the handler sets
    // reached and waits on released, the test does the reverse. Each promise has to be declared
    // before its future, because the future is taken from it during initialisation and can be
    // taken only once.
    struct Hold {
        std::atomic<bool> taken{false};
        std::atomic<bool> released_set{false};
        std::promise<void> reached;
        std::shared_future<void> reached_future = reached.get_future().share();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    };

    testing::TestGateway gateway;
    testing::AuthAccount account;
    // Built from the gateway and the account, so it has to be declared after both.
    testing::AuthRoutes auth{gateway, account};
    testing::ManifestRoutes manifest;
    testing::FakeAdapter codex{HostKind::Codex, "Codex"};
    testing::FakeAdapter hermes{HostKind::Hermes, "Hermes"};
    std::shared_ptr<Hold> hold;
    // Raised before use, so the constructor's manifest is number 1 and a test's first own publish
    // is number 2.
    unsigned serial = 0;
};

TEST_F(GuiSync, APageSyncRunsTheSignedManifestReportsEachStepAndAnswersTheSummary) {
    codex_switch.warning = "tool list trimmed";
    // Created before the sync starts, so that the messages of the whole run are captured.
    const testing::LogCapture capture;
    const auto answer = sync_from_page(1);
    ASSERT_TRUE(answer.at("ok").get<bool>()) << answer.dump();
    const auto summary = answer.at("value").at("summary").get<std::string>();
    EXPECT_TRUE(summary.starts_with("sync ok")) << summary;
    EXPECT_EQ(answer.at("value").size(), 1u);

    const auto phases = progress();
    // Stops the test here if there are too few phases, since phases[1] is read below.
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(phases.front(), "started");
    EXPECT_EQ(phases[1], "manifest:manifest");
    EXPECT_NE(std::find(phases.begin(), phases.end(), "hosts:codex"), phases.end());
    EXPECT_EQ(phases.back(), "completed");
    EXPECT_EQ(terminals().back().at("summary"), summary);
    EXPECT_TRUE(page_events("error").empty());

    // What follows a success: a validation and an MCP sign-in probe for every server.
    EXPECT_EQ(posted(), (std::vector<std::string>{"ValidateRequested", "McpAuthProbeRequested"}));
    const auto stored = state::snapshot(app().state());
    EXPECT_FALSE(stored.sync_in_flight);
    ASSERT_TRUE(stored.last_sync_report);
    EXPECT_EQ(stored.last_sync_report->summary_line(), summary);
    EXPECT_TRUE(stored.last_sync_summary);
    EXPECT_EQ(lines_equal("Sync started…"), 1u);
    EXPECT_EQ(lines_equal(summary), 1u);
    EXPECT_EQ(lines_equal("[codex] tool list trimmed"), 1u);
    EXPECT_TRUE(app().automatic_sync_taken());
    EXPECT_EQ(capture.with_message("sync completed").size(), 1u);
    const auto spans = capture.with_message("on_sync_requested");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].target, "nimbrel_ostrel::gui::handlers::sync");
    EXPECT_EQ(spans[0].field("reply_to"), "Some(ReplyTarget { mount: 7, id: 1 })");

    // Nothing was pinned: the gateway's key was fetched and trusted once a manifest verified.
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/pubkey").size(), 1u);
    // sign_in() wrote no key, so finding it in the config file shows that the sync saved it there.
    EXPECT_NE(testing::read_file(*basedirs::config_file_path()).find(manifest.public_key()), std::string::npos);
}

TEST_F(GuiSync, WhileOneRunsThePageIsRefusedAndTrayRequestsQueueOneMoreSync) {
    // Set up before the request is sent; otherwise the first sync could fetch its manifest and
    // finish before the second request arrives.
    hold_next_manifest();
    send(1, "sync", J::object());
    wait_for_hold();
    ASSERT_TRUE(state::snapshot(app().state()).sync_in_flight);

    send(2, "sync", J::object());
    deliver();
    // The page can be told at once that its request was turned down, so it gets a conflict as its
    // reply and no separate "error" event. A tray request has no reply target and is remembered
    // instead.
    const auto refused = OstrelError::of(ErrorScope::Marketplace, ErrorCode::Conflict, "sync already in flight");
    EXPECT_EQ(reply(2), emit::reply_payload(std::unexpected(refused)));
    EXPECT_TRUE(page_events("error").empty());
    // Three requests leave one flag set, not three entries, so only one more sync follows. None of
    // them starts a run of its own, hence still a single "Sync started…" line.
    for (int n = 0; n < 3; ++n) dispatch::gui_dispatch(app(), UiEvent{e::SyncRequested{}});
    EXPECT_TRUE(state::snapshot(app().state()).sync_queued);
    EXPECT_EQ(lines_equal("Sync started…"), 1u);

    release_hold();
    ASSERT_TRUE(deliver_until([&] { return reply(1).has_value(); }));
    EXPECT_TRUE(reply(1)->at("ok").get<bool>());
    EXPECT_EQ(lines_equal("Sync requested during the previous run; starting it now…"), 1u);
    // The remembered request is posted after the usual follow-ups of the finished run, and the
    // flag is already cleared by then, so the next run does not queue yet another.
    EXPECT_EQ(posted(), (std::vector<std::string>{"ValidateRequested", "McpAuthProbeRequested", "SyncRequested"}));
    EXPECT_FALSE(state::snapshot(app().state()).sync_queued);

    // The queued one runs without a reply target, so it may reuse the stored manifest.
    sync_from_tray_until(2);
    EXPECT_EQ(lines_equal("Sync started…"), 2u);
    EXPECT_EQ(terminals().back().at("phase"), "completed");
    EXPECT_EQ(posted(), (std::vector<std::string>{"ValidateRequested", "McpAuthProbeRequested"}));
    const auto fetched = gateway.requests_to("/v1/ostrel/manifest");
    // The first request is the held one from the page, the second comes from the tray's run, which
    // names the tag of the manifest it already has.
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_FALSE(fetched[0].headers.get("If-None-Match")) << "the page asks for a fresh manifest";
    EXPECT_TRUE(fetched[1].headers.get("If-None-Match"));
}

TEST_F(GuiSync, ACancelDuringTheRunEndsItCancelled) {
    hold_next_manifest();
    send(1, "sync", J::object());
    wait_for_hold();
    send(2, "cancel", J{{"scope", "sync"}});
    deliver();
    // The cancel request is answered while the manifest is still held. The sync's own reply, under
    // id 1, comes only after the release, once the run has noticed the cancellation; both carry
    // the same body.
    EXPECT_EQ(reply(2), (J{{"ok", true}, {"value", {{"cancelled", true}}}}));
    release_hold();
    ASSERT_TRUE(deliver_until([&] { return reply(1).has_value(); }));
    EXPECT_EQ(reply(1), (J{{"ok", true}, {"value", {{"cancelled", true}}}}));
    EXPECT_EQ(terminals().back().at("phase"), "cancelled");
    EXPECT_EQ(terminals().back().at("summary"), "Sync cancelled.");
    EXPECT_EQ(lines_equal("Sync cancelled."), 1u);
    // A cancelled run is still followed by a validation, but not by the MCP sign-in probe that
    // follows a success.
    EXPECT_EQ(posted(), std::vector<std::string>{"ValidateRequested"});
    EXPECT_FALSE(state::snapshot(app().state()).sync_in_flight);
    EXPECT_FALSE(state::in_flight_busy(app().state(), state::InFlightKind::Sync));
}

TEST_F(GuiSync, ASignedOutHomeIsUnauthorizedAndOnlyThePageOpensTheSettings) {
    // Replaces the config with one that has no [pat] table, which signs this HOME out while the
    // gateway stays known.
    write_config(fmt::format("gateway_url = \"{}\"\n", gateway.base_url()));
    const auto answer = sync_from_page(1);
    const auto expected = OstrelError::of(ErrorScope::Marketplace, ErrorCode::Unauthorized,
                                          "Sync failed: not signed in. Sign in to this gateway, then try again.");
    EXPECT_EQ(answer, emit::reply_payload(std::unexpected(expected)));
    ASSERT_EQ(page_events("error").size(), 1u);
    EXPECT_EQ(page_events("error")[0].payload, J(expected));
    EXPECT_EQ(terminals().back(), emit::sync_terminal_payload("failed", expected.message));
    EXPECT_EQ(lines_equal(expected.message), 1u);
    // The same failure reaches the page in three forms: the reply, an "error" event and the
    // terminal progress event. Opening the settings comes on top because the page asked.
    EXPECT_EQ(posted(), (std::vector<std::string>{"ValidateRequested", "OpenSettings"}));

    // The tray's run reports the same error, the second in this test, but does not open the
    // settings. Neither run asked for the manifest: a missing credential ends the sync before that
    // request.
    sync_from_tray_until(2);
    EXPECT_EQ(page_events("error").size(), 2u);
    EXPECT_EQ(posted(), std::vector<std::string>{"ValidateRequested"});
    EXPECT_TRUE(gateway.requests_to("/v1/ostrel/manifest").empty());
}

TEST_F(GuiSync, AManifestAskingForANewerProgramIsAConflict) {
    publish({"claude-code"}, J{{"min_ostrel_version", "999.0.0"}});
    const auto answer = sync_from_page(1);
    ASSERT_FALSE(answer.at("ok").get<bool>()) << answer.dump();
    const auto& error = answer.at("error");
    EXPECT_EQ(error.at("scope"), "marketplace");
    EXPECT_EQ(error.at("code"), "conflict");
    const auto message = error.at("message").get<std::string>();
    // Checked in two pieces because the running program's own version stands between them and
    // would change this text with each release.
    EXPECT_TRUE(message.starts_with("Sync failed: this ostrel is ")) << message;
    EXPECT_NE(message.find(" but the gateway requires 999.0.0 or newer. Updating now — the app will restart."),
              std::string::npos)
        << message;
    EXPECT_EQ(posted(), std::vector<std::string>{"ValidateRequested"});
}

TEST_F(GuiSync, HostsThatDidNotUpdateAreNotifiedNamedAndDetailed) {
    struct Case {
        // Decides whether Codex fails too. When true, both hosts fail and the code is
        // "elevation_required"; when false, Codex succeeds with a warning, only Hermes fails and
        // the code is "partial".
        bool elevation;
        std::string code;
        std::string message;
        std::string notification;
    };
    const auto title = fmt::format("{} synced with failures | ", brand::current().display_name);
    const std::vector<Case> cases = {
        {true, "elevation_required",
         "Synced everywhere except Codex, Hermes — its connector list is written by an administrator. Press Update as "
         "administrator to finish.",
         title + "These agents did not update — Codex: managed config needs administrator approval: policy folder; "
                 "Hermes: toml hermes config: bad key"},
        {false, "partial", "Sync finished, but 1 agent(s) did not update: Hermes. Open Status for the reason.",
         title + "These agents did not update — Hermes: toml hermes config: bad key"},
    };
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        // The second round has to pass nullopt explicitly, because the failure set in the first
        // round would otherwise still be in force.
        codex_switch.fail_with(c.elevation ? std::optional(ostrel::sync::ApplyError{
                                                 ostrel::sync::ApplyError::ElevationRequired{"managed config", "policy folder"}})
                                           : std::nullopt);
        codex_switch.warning = "codex warned";
        // The message has two lines, but the expected notification and activity line end at "bad
        // key": only the first line of a host's error is shown there.
        hermes_switch.fail_with(ostrel::sync::ApplyError{ostrel::sync::ApplyError::Toml{"hermes config", "bad key\nat line 3"}});
        publish({"claude-code"});
        toolkit.notifications.clear();
        // Each round needs a new id, since replies are looked up by id and the first round's is
        // still recorded.
        const auto answer = sync_from_page(++id);
        ASSERT_FALSE(answer.at("ok").get<bool>()) << answer.dump();
        const auto& error = answer.at("error");
        EXPECT_EQ(error.at("scope"), "marketplace");
        EXPECT_EQ(error.at("code"), c.code);
        EXPECT_EQ(error.at("message"), c.message);
        const auto& failures = error.at("detail").at("host_failures");
        // Codex comes before Hermes in the list. With a single failure, front() and back() are the
        // same Hermes entry, so the checks below hold in both rounds.
        ASSERT_EQ(failures.size(), c.elevation ? 2u : 1u);
        EXPECT_EQ(failures.back().at("host_id"), "hermes");
        EXPECT_EQ(failures.back().at("needs_elevation"), false);
        EXPECT_EQ(failures.front().at("needs_elevation"), c.elevation);
        const auto& warnings = error.at("detail").at("host_warnings");
        ASSERT_EQ(warnings.size(), c.elevation ? 0u : 1u) << "a failed emitter reports no warning";
        if (!c.elevation) {
            EXPECT_EQ(warnings[0].at("message"), "codex warned");
        }
        EXPECT_EQ(lines_equal("[codex] codex warned"), c.elevation ? 0u : 1u);
        EXPECT_EQ(toolkit.notifications, std::vector<std::string>{c.notification});
        // Activity lines add up over the rounds and id counts the rounds, so one such line is
        // expected after the first and two after the second.
        EXPECT_EQ(lines_equal("did not update — Hermes: toml hermes config: bad key"), id);
        EXPECT_EQ(terminals().back().at("phase"), "failed");
        EXPECT_EQ(posted(), std::vector<std::string>{"ValidateRequested"}) << "no MCP probe after a partial sync";
        // A partial sync still stores its report, with the failed hosts in it, although the reply
        // is an error.
        const auto stored = state::snapshot(app().state()).last_sync_report;
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->host_failures.size(), failures.size());
    }
}

TEST_F(GuiSync, TheFirstUseRunSetsUpTheEnabledHostsAfterItsSync) {
    publish({"claude-code", "codex"});
    // The order given here is the order of run.hosts below: 0 is Codex, 1 Hermes, 2 Claude Code.
    // Hermes is not in the published manifest, so it is the one to be skipped.
    state::begin_first_run(app().state(),
                           {{HostKind::Codex, "Codex"}, {HostKind::Hermes, "Hermes"}, {HostKind::ClaudeCode, "Claude Code"}},
                           static_cast<std::uint64_t>(wall));
    sync_from_tray_until(1);
    EXPECT_EQ(terminals().back().at("phase"), "completed");

    const auto run = state::snapshot(app().state()).first_run;
    EXPECT_TRUE(run.active);
    EXPECT_EQ(run.sync, payload::FirstRunStatus::Done);
    EXPECT_EQ(run.sync_result, state::SyncResult::Succeeded);
    EXPECT_EQ(run.phase, payload::FirstRunPhase::Probing);
    ASSERT_EQ(run.hosts.size(), 3u);
    // Codex is enabled but still awaits its probe result, and this one unsettled host keeps the
    // run active after a good sync.
    EXPECT_EQ(run.hosts[0].status, payload::FirstRunStatus::Probing);
    EXPECT_EQ(run.hosts[1].status, payload::FirstRunStatus::Skipped);
    EXPECT_EQ(run.hosts[1].error, "not enabled on this instance");
    EXPECT_EQ(run.hosts[2].status, payload::FirstRunStatus::Done) << run.hosts[2].error.value_or("");
    EXPECT_EQ(lines_equal("[hermes] not enabled on this instance — skipped"), 1u);
    const auto lines = activity_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("[claude-code] "); }), 1);
    const auto settings = json::Value::parse(testing::read_file(dir / ".claude" / "settings.json"));
    EXPECT_TRUE(settings.contains("apiKeyHelper")) << settings.dump();
    EXPECT_TRUE(settings.at("env").contains("ANTHROPIC_BASE_URL")) << settings.dump();
    EXPECT_FALSE(page_events("setup.progress").empty());
    EXPECT_EQ(posted(), (std::vector<std::string>{"Host.ProbeRequested codex Tick", "Host.ProbeRequested hermes Tick",
                                                  "ValidateRequested", "McpAuthProbeRequested"}));

    // The last host's result settles the run: every host settled after a good sync ends it.
    state::set_first_run_host(app().state(), HostKind::Codex, payload::FirstRunStatus::Done, std::nullopt);
    onboarding::settle_first_use(app());
    const auto ended = state::snapshot(app().state()).first_run;
    EXPECT_FALSE(ended.active);
    EXPECT_EQ(ended.phase, payload::FirstRunPhase::Complete);
    EXPECT_EQ(lines_equal("First use: setup complete."), 1u);
    // The machine remembers the run, so the next sign-in only syncs.
    const auto record = first_run::record::read();
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->sync_ok);
    EXPECT_TRUE(record->completed_at.ends_with("+00:00")) << record->completed_at;
    ASSERT_EQ(record->hosts.size(), 3u);
    EXPECT_EQ(record->hosts[1].status, payload::FirstRunStatus::Skipped);
    EXPECT_EQ(record->hosts[1].error, "not enabled on this instance");
}

TEST_F(GuiSync, AFirstUseSyncWithEveryHostSettledEndsTheRunAndACancelledOneWaits) {
    publish({"claude-code"});
    state::begin_first_run(app().state(), {{HostKind::Hermes, "Hermes"}, {HostKind::ClaudeCode, "Claude Code"}},
                           static_cast<std::uint64_t>(wall));
    // Dispatched directly, without a running sync or a reply target. Cancelling does not use up
    // the first-use run: it stays active and its sync goes back to pending, so a later sync can
    // finish it.
    dispatch::gui_dispatch(app(), UiEvent{e::SyncFinished{std::unexpected(GuiError{GuiError::Cancelled{}}), std::nullopt}});
    auto run = state::snapshot(app().state()).first_run;
    EXPECT_TRUE(run.active);
    EXPECT_EQ(run.sync, payload::FirstRunStatus::Pending);
    EXPECT_EQ(lines_equal("First use: sync cancelled — retry when you are ready."), 1u);

    // Two, because the cancelled result above already produced one terminal event.
    sync_from_tray_until(2);
    run = state::snapshot(app().state()).first_run;
    // No host is left waiting this time, since Hermes is skipped and Claude Code is set up during
    // the sync's follow-up. The run therefore ends without a separate call to settle it.
    EXPECT_FALSE(run.active);
    EXPECT_EQ(run.phase, payload::FirstRunPhase::Complete);
    EXPECT_EQ(run.hosts[0].status, payload::FirstRunStatus::Skipped);
    EXPECT_EQ(run.hosts[1].status, payload::FirstRunStatus::Done);
    EXPECT_EQ(lines_equal("First use: setup complete."), 1u);
}

TEST(GuiSyncOptions, OnlyTrustAndFreshnessFollowTheRequest) {
    struct Case {
        bool trust_recorded, page_asked, tofu;
        ostrel::gateway::conditional::Freshness freshness;
    };
    using F = ostrel::gateway::conditional::Freshness;
    // All four combinations of the two inputs. Trust on first use is allowed exactly when no trust
    // is recorded, and the manifest is fetched fresh exactly when the page asked; neither input
    // affects the other's option.
    for (const auto& c : std::vector<Case>{{false, false, true, F::Memo},
                                           {true, false, false, F::Memo},
                                           {false, true, true, F::Fresh},
                                           {true, true, false, F::Fresh}}) {
        const auto token = std::make_shared<tasks::CancelToken>();
        const auto options = handlers::sync::attempt_options(token, c.trust_recorded, c.page_asked);
        // It has to be the same token, not a new one, or cancelling would not reach the running
        // attempt.
        EXPECT_EQ(options.cancel, token);
        EXPECT_FALSE(options.allow_unsigned);
        EXPECT_FALSE(options.force_replay);
        EXPECT_EQ(options.allow_tofu, c.tofu);
        EXPECT_EQ(options.freshness, c.freshness);
    }
}

// Every outcome through the finished handler: the reply, the terminal phase, what is posted
// afterwards, with and without the first-use run.
TEST_F(GuiSync, EachOutcomeGetsItsMessageCodeAndFollowUps) {
    // These three values reappear in the expected message of the "rejected credential" row, so the
    // two have to be changed together.
    ostrel::gateway::errors::CredentialRejection rejection;
    rejection.gateway = "https://gw.example";
    rejection.status = 401;
    rejection.endpoint = "/v1/ostrel/manifest";
    const auto sync_failure = [](SyncError error) {
        return std::expected<ostrel::sync::summary::SyncSummary, GuiError>(
            std::unexpected(GuiError{GuiError::Sync{std::move(error)}}));
    };
    struct Case {
        std::string name;
        std::expected<ostrel::sync::summary::SyncSummary, GuiError> result;
        // The two "no credential" rows differ only in this flag: during the first-use run the
        // settings are not opened, while the reply and the phase stay the same.
        bool first_use;
        J reply;
        std::string phase;
        std::vector<std::string> follow_ups;
    };
    const auto failed = [](ErrorCode code, std::string message) {
        return emit::reply_payload(std::unexpected(OstrelError::of(ErrorScope::Marketplace, code, std::move(message))));
    };
    const std::string no_credentials = "Sync failed: not signed in. Sign in to this gateway, then try again.";
    const std::vector<Case> cases = {
        {"success", ostrel::sync::summary::SyncSummary{}, false,
         J{{"ok", true}, {"value", {{"summary", ostrel::sync::summary::SyncSummary{}.summary_line()}}}}, "completed",
         {"ValidateRequested", "McpAuthProbeRequested"}},
        {"cancelled", std::unexpected(GuiError{GuiError::Cancelled{}}), false,
         J{{"ok", true}, {"value", {{"cancelled", true}}}}, "cancelled", {"ValidateRequested"}},
        {"superseded", sync_failure(SyncError{SyncError::Superseded{"https://a.example", "https://b.example"}}), false,
         J{{"ok", true}, {"value", {{"superseded", true}}}}, "cancelled", {"ValidateRequested"}},
        {"no credential", sync_failure(SyncError{SyncError::NoCredential{"ostrel"}}), false,
         failed(ErrorCode::Unauthorized, no_credentials), "failed", {"ValidateRequested", "OpenSettings"}},
        {"no credential in the first-use run", sync_failure(SyncError{SyncError::NoCredential{"ostrel"}}), true,
         failed(ErrorCode::Unauthorized, no_credentials), "failed", {"ValidateRequested"}},
        {"rejected credential", sync_failure(SyncError{SyncError::GatewayUnauthorized{rejection}}), false,
         failed(ErrorCode::Unauthorized,
                "Sync failed: https://gw.example rejected a freshly issued credential (HTTP 401 from "
                "/v1/ostrel/manifest). Your access may have been revoked — sign in again, or ask an administrator to "
                "check your account."),
         "failed", {"ValidateRequested", "OpenSettings"}},
        {"too old", sync_failure(SyncError{SyncError::OstrelTooOld{"1.0.0", "2.0.0"}}), false,
         failed(ErrorCode::Conflict,
                "Sync failed: this ostrel is 1.0.0 but the gateway requires 2.0.0 or newer. Updating now — the app "
                "will restart."),
         "failed", {"ValidateRequested"}},
        {"other sync failure", sync_failure(SyncError{SyncError::PathUnresolvable{}}), false,
         failed(ErrorCode::Internal, "Sync failed: sync: org-plugins directory not resolvable"), "failed",
         {"ValidateRequested"}},
        {"job that broke off", std::unexpected(handlers::task_failed("boom")), false,
         failed(ErrorCode::Internal, "Sync failed: io: task failed: boom"), "failed", {"ValidateRequested"}},
    };
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        // Each row starts with a fresh app, because the checks below expect zero or one "error"
        // event per row. The mount is announced again afterwards, since the reply is addressed to
        // it.
        restart_app();
        app().note_mount(kPageMount);
        if (c.first_use) state::begin_first_run(app().state(), {}, static_cast<std::uint64_t>(wall));
        // Set by hand because no sync was started; without it the last check of the loop would
        // hold even if the handler did not clear the flag.
        state::set_sync_in_flight(app().state(), true);
        scripts.clear();
        dispatch::gui_dispatch(app(), UiEvent{e::SyncFinished{c.result, ReplyTarget{kPageMount, ++id}}});
        EXPECT_EQ(reply(id), c.reply) << c.name;
        ASSERT_FALSE(terminals().empty()) << c.name;
        EXPECT_EQ(terminals().back().at("phase"), c.phase) << c.name;
        // Cancelled and superseded runs are answered with ok true, so they raise no "error" event;
        // each row answered with ok false raises exactly one.
        EXPECT_EQ(page_events("error").size(), c.reply.at("ok").get<bool>() ? 0u : 1u) << c.name;
        auto follow_ups = posted();
        // Host probes can be posted as part of the first-use run and are not what this table
        // compares.
        std::erase_if(follow_ups, [](const std::string& name) { return name.starts_with("Host."); });
        EXPECT_EQ(follow_ups, c.follow_ups) << c.name;
        EXPECT_FALSE(state::snapshot(app().state()).sync_in_flight) << c.name;
    }

    const testing::LogCapture capture;
    const SyncError superseded_run{SyncError::Superseded{"https://a.example", "https://b.example"}};
    // Counted beforehand and compared as a difference, so the check does not depend on what the
    // activity log already holds.
    const auto lines_before = lines_equal(superseded_run.text());
    dispatch::gui_dispatch(app(), UiEvent{e::SyncFinished{sync_failure(superseded_run), std::nullopt}});
    const auto superseded = capture.with_message("sync superseded");
    ASSERT_EQ(superseded.size(), 1u);
    EXPECT_EQ(superseded[0].target, "nimbrel_ostrel::gui::handlers::sync::finished");
    EXPECT_EQ(superseded[0].field("line"), superseded_run.text());
    EXPECT_EQ(lines_equal(superseded_run.text()), lines_before + 1);
}

}  // namespace
}  // namespace ostrel::gui
