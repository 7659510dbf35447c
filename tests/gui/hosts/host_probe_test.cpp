// Host and proxy probes through the page harness: the real OpenCode adapter probing its
// configuration in a scratch HOME, a stale profile repaired unattended by the real re-apply
// against the test gateway (once per run), a gated adapter for the ordering of probes, and the
// proxy probe against a serving proxy, a closed port and no endpoint at all. Runs in the
// private network namespace: the serving proxy and the profiles use the proxy's real ports.
#include "gui/hosts/handlers/probe.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "auth/identity.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "config/store/store.hpp"
#include "context.hpp"
#include "gui/hosts/handlers/handle_host.hpp"
#include "gui/hosts/rows.hpp"
#include "gui/support/page_harness.hpp"
#include "integration/cowork_plugins/session.hpp"
#include "integration/host_app/probe.hpp"
#include "integration/opencode/app.hpp"
#include "integration/reapply/host.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_listener.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::gui::hosts::handlers {
namespace {

using integration::HostAppSnapshot;
using integration::HostRunning;
using integration::ProfileState;
using integration::StaleReason;
using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;
using J = json::Value;

// An adapter whose probe waits until the test opens the gate, and throws when told to.
class GatedAdapter : public testing::FakeAdapter {
public:
    using FakeAdapter::FakeAdapter;

    // The gate counts permits: opened_ holds how many probes may still pass and each probe takes
    // one. After open(2), two probes bring it from 2 to 1 to 0 and a third would wait. started_
    // goes up before the wait, so started() also counts probes that are still blocked.
    HostAppSnapshot probe(const integration::ProfileFacts& facts) const override {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return opened_ > 0; });
        // The permit is taken before the throw, so a probe that panics uses one up and the next
        // probe needs another open().
        --opened_;
        if (panics) throw std::runtime_error("probe exploded");
        auto snapshot = FakeAdapter::probe(facts);
        // Fixed values, so that two probes in a row report the same state and a test can tell a
        // real change from a repeat.
        snapshot.profile_state = {ProfileState::Installed{}};
        snapshot.host_running = HostRunning::NotRunning;
        snapshot.app_installed = installed;
        return snapshot;
    }
    // Lets `count` waiting or future probes finish.
    void open(int count = 1) {
        const std::lock_guard lock(mutex_);
        // Adds to the permits and does not set them, so opening ahead of a probe is not lost.
        // notify_all is needed because several probes may be waiting at once.
        opened_ += count;
        changed_.notify_all();
    }
    int started() const {
        const std::lock_guard lock(mutex_);
        return started_;
    }

    // Read by the probe under the lock after it passes the gate. Set it before calling open(),
    // whose lock then makes the new value visible to the probe's thread; the same holds for
    // installed.
    bool panics = false;
    integration::InstalledState installed = integration::InstalledState::Unknown;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    // Never goes down, so a test can compare it with the number of probes it expects to have run.
    mutable int started_ = 0;
    mutable int opened_ = 0;
};

class HostProbes : public testing::PageHarness {
protected:
    HostProbes() {
        // Moves OpenCode's managed directory into the scratch tree, so a machine-wide
        // configuration on the computer running the tests cannot change what the real adapter
        // finds.
        home.set(brand::env_var("OPENCODE_MANAGED_DIR"), (dir / "machine" / "opencode").string());
        adapters = {&opencode, &gated};
        // Takes SyncRequested out of the flow and counts it; inner is the handler that was
        // installed before this assignment, so other requests behave as usual.
        handlers.handle_request = [this, inner = handlers.handle_request](GuiApp& app, UiEvent event) {
            if (event.as<ui_event::SyncRequested>()) {
                ++syncs;
                return std::optional<UiEvent>();
            }
            return inner(app, std::move(event));
        };
        // The name is noted before the event is moved into the inner handler, and the event is
        // then handled normally. Tests use the list to see which follow-up event a probe led to.
        handlers.handle_host = [this, inner = handlers.handle_host](GuiApp& app, HostEvent event) {
            host_events.emplace_back(event.name());
            inner(app, std::move(event));
        };
    }

    // Takes the activity lines added after a remembered count. std::min keeps the start inside the
    // list, so a count beyond the end gives an empty result.
    std::vector<std::string> lines_since(std::size_t from) const {
        const auto lines = activity_lines();
        return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
    }
    bool has_line(const std::string& line) const {
        const auto lines = activity_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Skips the page's message path, so a test can choose the cause and leave out the reply
    // target, as a timer probe does.
    void dispatch_host(HostEvent event) { dispatch::gui_dispatch(app(), UiEvent{ui_event::Host{std::move(event)}}); }
    // Marks the test as failed when the answer is missing or not ok, but still returns: a null
    // value then stands in, so the caller's own comparison runs without a throw.
    J value_of(std::uint64_t id) const {
        const auto answer = reply(id);
        EXPECT_TRUE(answer && answer->at("ok").get<bool>()) << (answer ? answer->dump() : "no answer");
        return answer && answer->contains("value") ? answer->at("value") : J();
    }

    integration::opencode::OpenCodeApp opencode;
    GatedAdapter gated{HostKind::Hermes, "Hermes"};
    int syncs = 0;  // SyncRequested events taken
    std::vector<std::string> host_events;  // the names of the host events handled
};

TEST(ProbeSummary, NamesTheProfileAndTheProcessState) {
    const auto snapshot = [](ProfileState profile, HostRunning running) {
        HostAppSnapshot s;
        s.profile_state = std::move(profile);
        s.host_running = running;
        return s;
    };
    // Partial profiles list what is "missing" and stale ones what "differs". For a stale profile
    // the reason picks the sentence, and the process state is added at the end in every case.
    const std::vector<std::pair<HostAppSnapshot, std::string>> cases = {
        {snapshot({ProfileState::Absent{}}, HostRunning::NotRunning), "profile not installed, process not running"},
        {snapshot({ProfileState::Partial{{"apiKey", "baseURL"}}}, HostRunning::Running),
         "profile partial (missing: apiKey, baseURL), process running"},
        {snapshot({ProfileState::Installed{}}, HostRunning::Unknown),
         "profile installed, process state unknown (enumeration failed)"},
        {snapshot({ProfileState::Unverifiable{"no secret"}}, HostRunning::NotRunning),
         "profile unverifiable (no secret), process not running"},
        {snapshot({ProfileState::Stale{StaleReason::LoopbackSecret, {"apiKey"}}}, HostRunning::NotRunning),
         "profile secret out of date (re-apply required); differs: apiKey, process not running"},
        {snapshot({ProfileState::Stale{StaleReason::ProxyPort, {"baseURL", "x"}}}, HostRunning::Running),
         "profile points at the wrong proxy port — this proxy is on 48219 (re-apply required); differs: baseURL, x, "
         "process running"},
        {snapshot({ProfileState::Stale{StaleReason::ManagedServers, {"mcp"}}}, HostRunning::Running),
         "profile's managed MCP server list is behind the gateway (update required); differs: mcp, process running"},
        {snapshot({ProfileState::Stale{StaleReason::ModelList, {"models"}}}, HostRunning::Running),
         "profile's model list is behind the gateway (update required); differs: models, process running"},
        {snapshot({ProfileState::Stale{StaleReason::Settings, {"theme"}}}, HostRunning::Running),
         "profile's settings are behind this release (update required); differs: theme, process running"},
    };
    // The port is an argument and not part of the snapshot; 48219 appears in the text of the
    // ProxyPort case alone.
    for (const auto& [s, text] : cases) EXPECT_EQ(probe_summary(s, 48219), text);
}

TEST(ProbeMarkerFacts, FollowTheProcessAndWhetherAProfileIsThere) {
    HostAppSnapshot s;
    s.profile_state = {ProfileState::Absent{}};
    s.host_running = HostRunning::Running;
    // The status number follows the process: running is 1, unknown is 2 and not running is 0.
    EXPECT_EQ(marker_facts(s).status, 1);
    EXPECT_FALSE(marker_facts(s).detail_present);
    s.profile_state = {ProfileState::Partial{{"k"}}};
    s.host_running = HostRunning::Unknown;
    EXPECT_EQ(marker_facts(s).status, 2);
    // A partial profile already counts as present; the absent one above did not.
    EXPECT_TRUE(marker_facts(s).detail_present);
    s.host_running = HostRunning::NotRunning;
    EXPECT_EQ(marker_facts(s).status, 0);
}

TEST_F(HostProbes, AManualProbeOfTheRealAdapterLogsAndAnswersTheRow) {
    send(1, "host.probe", J{{"hostId", "opencode"}});
    ASSERT_TRUE(deliver_until([&] { return reply(1).has_value(); }));
    const auto stored = state::snapshot(app().state());
    const auto& entry = stored.hosts.at(HostKind::OpenCode);
    ASSERT_TRUE(entry.snapshot);
    EXPECT_FALSE(entry.probe_in_flight);
    // Rebuilds the row from the stored state after the probe. The reply and the host.changed event
    // must both equal it, so the page cannot be told something the state does not hold.
    const auto row = host_row(stored, HostKind::OpenCode, row_sources(app()));
    ASSERT_TRUE(row);
    EXPECT_EQ(value_of(1), (J{{"snapshot", J(*row)}}));
    EXPECT_EQ(page_events("host.changed").back().payload, J(*row));
    const auto lines = activity_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[opencode] re-verifying profile and process");
    // The port is needed to form the expected text, although it would show only for a profile that
    // is stale because of its port.
    EXPECT_EQ(lines.back(), "[opencode] re-verify complete — " + probe_summary(*entry.snapshot, 48217));
}

TEST_F(HostProbes, TwoManualProbesBothStartAndTheOlderResultIsDiscarded) {
    const testing::LogCapture capture;
    send(1, "host.probe", J{{"hostId", "hermes"}});
    send(2, "host.probe", J{{"hostId", "hermes"}});
    // Handles both requests while the gate is still shut, so the second probe begins before the
    // first can finish and the generation reaches 2.
    deliver();
    EXPECT_EQ(state::snapshot(app().state()).hosts.at(HostKind::Hermes).probe_generation, 2u);
    gated.open(2);
    ASSERT_TRUE(deliver_until([&] { return reply(1) && reply(2); }));
    EXPECT_EQ(gated.started(), 2);
    // The first probe carries generation 1 while the state is already at 2, so its result is
    // dropped whichever of the two finishes first. The request is still answered, so the page is
    // not left waiting.
    EXPECT_EQ(value_of(1), (J{{"superseded", true}}));
    const auto row = host_row(state::snapshot(app().state()), HostKind::Hermes, row_sources(app()));
    ASSERT_TRUE(row);
    EXPECT_EQ(value_of(2), (J{{"snapshot", J(*row)}}));
    EXPECT_EQ(capture.with_message("superseded host probe result discarded").size(), 1u);
    const auto lines = activity_lines();
    // One line for two probes: the discarded result must not be logged as a completed
    // verification.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[hermes] re-verify complete — profile installed, process not running"),
              1);
}

TEST_F(HostProbes, ATimerProbeWhileOneRunsDoesNothingAndAManualOneSupersedesIt) {
    // The events below go round the page's messages, so the mount that their reply target names
    // has to be recorded by hand.
    app().note_mount(kPageMount);
    dispatch_host(HostEvent{host_event::ProbeRequested{HostKind::Hermes, ProbeCause::Tick, std::nullopt}});
    const auto lines_before = activity_lines().size();
    dispatch_host(HostEvent{host_event::ProbeRequested{HostKind::Hermes, ProbeCause::Tick, ReplyTarget{kPageMount, 5}}});
    // Checked without a delivery in between: the refusal is answered during the dispatch itself,
    // while the first probe still waits at the gate.
    EXPECT_EQ(reply(5), emit::reply_payload(std::unexpected(
                            OstrelError::of(ErrorScope::Host, ErrorCode::Conflict, "probe already in flight"))))
        << "refused with a reply target: a reply only";
    EXPECT_TRUE(page_events("error").empty());
    EXPECT_EQ(lines_since(lines_before), std::vector<std::string>{});
    dispatch_host(HostEvent{host_event::ProbeRequested{HostKind::Hermes, ProbeCause::Tick, std::nullopt}});
    EXPECT_EQ(replies().size(), 1u) << "nobody to answer for the third";
    EXPECT_EQ(lines_since(lines_before), std::vector<std::string>{});

    send(6, "host.probe", J{{"hostId", "hermes"}});
    deliver();
    // Two permits, one for the first timer probe, still blocked, and one for the manual probe that
    // overtook it.
    gated.open(2);
    ASSERT_TRUE(deliver_until([&] { return reply(6).has_value(); }));
    EXPECT_EQ(gated.started(), 2) << "the refused timer probe never ran";
    EXPECT_TRUE(value_of(6).contains("snapshot"));
}

TEST_F(HostProbes, APanickingProbeIsReportedAndClearsTheMark) {
    gated.panics = true;
    // Opened ahead of the request; the permit is kept until the probe arrives and takes it.
    gated.open();
    send(1, "host.probe", J{{"hostId", "hermes"}});
    ASSERT_TRUE(deliver_until([&] { return reply(1).has_value(); }));
    const auto answer = *reply(1);
    ASSERT_FALSE(answer.at("ok").get<bool>());
    const auto& error = answer.at("error");
    EXPECT_EQ(error.at("scope"), "internal");
    EXPECT_EQ(error.at("code"), "internal");
    EXPECT_EQ(error.at("message"), "host probe task failed: probe exploded");
    EXPECT_TRUE(page_events("error").empty()) << "a reply only";
    EXPECT_EQ(activity_lines().back(), "host probe task failed: probe exploded");
    // The mark must be cleared on failure too. Left set, it would make later timer probes be
    // refused as already in flight.
    EXPECT_FALSE(state::snapshot(app().state()).hosts.at(HostKind::Hermes).probe_in_flight);

    // The next timer probe goes ahead.
    gated.panics = false;
    gated.open();
    dispatch_host(HostEvent{host_event::ProbeRequested{HostKind::Hermes, ProbeCause::Tick, std::nullopt}});
    // Waits for a snapshot and not just for the mark to clear, because the failed probe stored
    // none and only a completed one fills it.
    ASSERT_TRUE(deliver_until([&] { return state::snapshot(app().state()).hosts.at(HostKind::Hermes).snapshot.has_value(); }));
    EXPECT_EQ(gated.started(), 2);
}

TEST_F(HostProbes, ATimerProbeLogsOnlyAChangeOfState) {
    const auto start = activity_lines().size();
    // Covers the two ticks of the loop and the last one further down. The result stored by hand in
    // between does not call the adapter and takes no permit.
    gated.open(3);
    for (int round = 0; round < 2; ++round) {
        dispatch_host(HostEvent{host_event::ProbeRequested{HostKind::Hermes, ProbeCause::Tick, std::nullopt}});
        // Each round has to end before the next tick, which would otherwise be refused and never
        // reach the adapter.
        ASSERT_TRUE(deliver_until([&] { return !state::snapshot(app().state()).hosts.at(HostKind::Hermes).probe_in_flight; }));
    }
    EXPECT_EQ(lines_since(start), std::vector<std::string>{}) << "first snapshot, then the same state";

    // A stored snapshot with another process state: the next tick reports the change.
    auto running = *state::snapshot(app().state()).hosts.at(HostKind::Hermes).snapshot;
    running.host_running = HostRunning::Running;
    // Writes to the state directly, past the handler, so nothing is logged for this step.
    // finish_host_probe is given the generation that begin_host_probe returned, so the result
    // counts as the current one.
    const auto begun = state::begin_host_probe(app().state(), HostKind::Hermes, false);
    ASSERT_TRUE(state::finish_host_probe(app().state(), HostKind::Hermes, begun.generation, running, {}));
    dispatch_host(HostEvent{host_event::ProbeRequested{HostKind::Hermes, ProbeCause::Tick, std::nullopt}});
    ASSERT_TRUE(deliver_until([&] { return !state::snapshot(app().state()).hosts.at(HostKind::Hermes).probe_in_flight; }));
    // The stored state says running and the adapter reports not running, which gives exactly one
    // line. The two earlier rounds add none.
    EXPECT_EQ(lines_since(start), std::vector<std::string>{"[hermes] state changed — profile installed, process not running"});
}

TEST_F(HostProbes, FirstUseMovesAProbedHostOnOrSkipsIt) {
    GatedAdapter codex{HostKind::Codex, "Codex"};
    // Hermes keeps the default Unknown and Codex is set to NotInstalled, so the two hosts take the
    // two different ways out of Probing.
    codex.installed = integration::InstalledState::NotInstalled;
    adapters = {&gated, &codex};
    state::begin_first_run(app().state(), {{HostKind::Hermes, "Hermes"}, {HostKind::Codex, "Codex"}}, 1'700'000'000);
    for (const auto kind : {HostKind::Hermes, HostKind::Codex})
        state::set_first_run_host(app().state(), kind, payload::FirstRunStatus::Probing, std::nullopt);
    // A host that is not part of the run reads as Failed. That ends the waits below, since it is
    // not Probing, and then fails the comparison that follows.
    const auto status_of = [&](HostKind kind) {
        for (const auto& host : state::snapshot(app().state()).first_run.hosts)
            if (host.kind == kind) return host.status;
        return payload::FirstRunStatus::Failed;
    };

    gated.open();
    dispatch_host(HostEvent{host_event::ProbeRequested{HostKind::Hermes, ProbeCause::Tick, std::nullopt}});
    ASSERT_TRUE(deliver_until([&] { return status_of(HostKind::Hermes) != payload::FirstRunStatus::Probing; }));
    // Moving to Generating posts a request to generate the profile; this delivery hands it to the
    // host handler so that host_events can show it.
    deliver();
    EXPECT_EQ(status_of(HostKind::Hermes), payload::FirstRunStatus::Generating) << "an unknown app counts as installed";
    EXPECT_EQ(state::snapshot(app().state()).first_run.phase, payload::FirstRunPhase::Installing);
    EXPECT_EQ(host_events.back(), "ProfileGenerateRequested");
    ASSERT_FALSE(page_events("setup.progress").empty());
    // Compared with the payload built from the state as it is now, so the last progress event must
    // not lag behind the state.
    EXPECT_EQ(page_events("setup.progress").back().payload,
              J(state::first_run_payload(state::snapshot(app().state()))));

    codex.open();
    dispatch_host(HostEvent{host_event::ProbeRequested{HostKind::Codex, ProbeCause::Tick, std::nullopt}});
    ASSERT_TRUE(deliver_until([&] { return status_of(HostKind::Codex) != payload::FirstRunStatus::Probing; }));
    EXPECT_EQ(status_of(HostKind::Codex), payload::FirstRunStatus::Skipped);
    EXPECT_TRUE(has_line("[codex] not installed on this machine — skipped"));
    const auto run = state::snapshot(app().state()).first_run;
    // Codex is finished by being skipped, but Hermes is still generating, so the run as a whole
    // stays open.
    EXPECT_TRUE(run.active) << "Hermes has not settled";
    EXPECT_EQ(page_events("setup.progress").back().payload, J(state::first_run_payload(state::snapshot(app().state()))));
}

// A Cowork session appearing after a sync that missed one posts a sync, on timer probes only.
TEST_F(HostProbes, ACoworkSessionThatAppearedPostsASync) {
    // A plain fake without a gate, so each probe here finishes without a permit.
    testing::FakeAdapter desktop{HostKind::ClaudeDesktop, "Claude Desktop"};
    adapters = {&desktop};
    sync::summary::SyncSummary summary;
    // Stands for the earlier sync that found no session. The probe needs this warning in the last
    // report to have something to resolve.
    summary.host_warnings.push_back(host_sync::warning(host_sync::HostWarningKind::CoworkSessionMissing,
                                                       host_sync::PluginTarget::host(HostKind::ClaudeDesktop),
                                                       "open Cowork once, then Re-sync"));
    state::set_last_sync_report(app().state(), summary);
    // Waits for the probe to end and then delivers once more, so a sync posted by its result is
    // counted before the caller looks.
    const auto tick = [&] {
        dispatch_host(HostEvent{host_event::ProbeRequested{HostKind::ClaudeDesktop, ProbeCause::Tick, std::nullopt}});
        EXPECT_TRUE(deliver_until([&] { return !state::snapshot(app().state()).hosts.at(HostKind::ClaudeDesktop).probe_in_flight; }));
        deliver();
    };
    const auto root = integration::cowork_plugins::resolve::sessions_root();
    ASSERT_TRUE(root);

    tick();
    EXPECT_FALSE(has_line("[claude-desktop] Cowork session detected — syncing to enable the org plugins"))
        << "no session yet";

    std::filesystem::create_directories(*root / "account" / "org" / "cowork_plugins");
    // Creating the directories does nothing by itself; the session is noticed by the next timer
    // probe.
    EXPECT_EQ(syncs, 0);
    tick();
    EXPECT_TRUE(has_line("[claude-desktop] Cowork session detected — syncing to enable the org plugins"));
    EXPECT_EQ(syncs, 1);

    send(1, "host.probe", J{{"hostId", "claude-desktop"}});
    ASSERT_TRUE(deliver_until([&] { return reply(1).has_value(); }));
    deliver();
    EXPECT_EQ(syncs, 1) << "a manual probe never syncs";
}

}  // namespace
}  // namespace ostrel::gui::hosts::handlers

namespace ostrel::gui::hosts::handlers {
namespace {

// Its text does not decide anything here: the PAT route below answers with a token without looking
// at the request.
constexpr std::string_view kProbePat = "ostrel_pat_0123456789abcdef";

// The stale-profile repair with the real OpenCode adapter and the real re-apply: the test
// gateway mints a token for a PAT and serves the gateway profile.
class StaleProfileRepair : public HostProbes {
protected:
    // The order matters: the routes are set before the gateway starts, and the configuration is
    // written after it because it contains the gateway's address.
    StaleProfileRepair() {
        gateway.route("POST", "/v1/auth/ostrel/pat", [](const testing::RecordedRequest&) {
            return testing::Response::json(200, {{"token", testing::unsigned_jwt({{"sub", "ada"}})}, {"ttl", 3600}});
        });
        gateway.route("GET", "/v1/ostrel/profile", [](const testing::RecordedRequest&) {
            return testing::Response::json(
                200, {{"inference_gateway_base_url", "https://inference.test"},
                      {"auth_scheme", "bearer"},
                      {"models", {"gpt-5"}},
                      {"providers",
                       {{{"name", "openai"}, {"credential", "o"}, {"clients", {"openai"}}, {"configured", true}, {"models", {"gpt-5"}}}}}});
        });
        gateway.start();
        const auto file = *basedirs::config_file_path();
        std::filesystem::create_directories(file.parent_path());
        testing::write_file(file, fmt::format("gateway_url = \"{}\"\n[pat]\nfile = \"~/pat.txt\"\n", gateway.base_url()));
        testing::write_file(dir / "pat.txt", std::string(kProbePat) + "\n");
        // Makes sure a loopback secret exists before the first profile is written, so that the
        // installed profile and the later probes work with the same one.
        EXPECT_TRUE(integration::reapply::loopback_secret_or_mint(std::nullopt));
    }

    // Writes OpenCode's profile as a proxy on another port would have it.
    void install_for_port(std::uint16_t port) {
        // Changes only the port in a copy of the real host context and runs the real re-apply with
        // facts taken from that copy. Written for 48218 while this proxy is on 48217, the profile
        // is complete but points at the wrong port.
        auto elsewhere = integration::host_context(*context);
        elsewhere.endpoint.port = port;
        const auto facts = integration::host_app::probe::profile_facts(elsewhere);
        const auto outcome = context->block_on(integration::reapply::reapply_host(opencode, true, elsewhere, facts));
        ASSERT_TRUE(outcome);
        ASSERT_NE(outcome->kind, integration::reapply::ReapplyOutcome::Kind::Failed)
            << (outcome->error ? outcome->error->text() : "");
    }

    // Stores a gateway probe result with an identity, which is what makes the app count as signed
    // in. The repair depends on it, as the signed-out test shows.
    void signed_in() {
        state::GatewayProbeOutcome probed;
        probed.status = payload::GatewayStatus{payload::GatewayStatus::Reachable{3}};
        probed.identity.emplace().email = "ada@example.test";
        probed.gateway_url = gateway.base_url();
        probed.catalog = std::vector<gateway::profile_fetch::ProviderHealth>{};
        state::apply_gateway_probe(app().state(), std::move(probed));
    }

    void tick() {
        dispatch_host(HostEvent{host_event::ProbeRequested{HostKind::OpenCode, ProbeCause::Tick, std::nullopt}});
    }
    // Uses find() so that it can be asked before the first probe has made an entry. A dispatched
    // tick sets the in-flight mark at once, so an older snapshot alone does not make this true.
    bool settled() {
        const auto hosts = state::snapshot(app().state()).hosts;
        const auto host = hosts.find(HostKind::OpenCode);
        return host != hosts.end() && !host->second.probe_in_flight && host->second.snapshot;
    }
    // Call it after a probe has stored a snapshot: a host without an entry throws, and an empty
    // snapshot must not be read.
    std::string profile_state() {
        return std::string(state::snapshot(app().state()).hosts.at(HostKind::OpenCode).snapshot->profile_state.state_text());
    }

    testing::TestGateway gateway;
};

TEST_F(StaleProfileRepair, ATimerProbeRepairsAStaleProfileOnceARun) {
    install_for_port(48218);
    signed_in();
    const auto start = activity_lines().size();
    tick();
    // settled() would be too early here: the first probe ends with a stale profile and the repair
    // runs after it. The completed re-verification is the last step of the chain.
    const auto complete = [&] {
        for (const auto& line : lines_since(start))
            if (line.starts_with("[opencode] re-verify complete — ")) return true;
        return false;
    };
    ASSERT_TRUE(deliver_until(complete)) << fmt::format("{}", fmt::join(lines_since(start), "\n"));
    auto lines = lines_since(start);
    ASSERT_GE(lines.size(), 4u) << fmt::format("{}", fmt::join(lines, "\n"));
    // The log shows the order: the reason is announced, the profile is refreshed, and then a
    // second probe confirms it. Lines between the refresh and the last two are allowed, hence the
    // count from the end.
    EXPECT_EQ(lines[0], "[opencode] configuration profile is out of date — the proxy port moved; re-applying it");
    EXPECT_EQ(lines[1], "[opencode] configuration profile refreshed");
    EXPECT_EQ(lines[lines.size() - 2], "[opencode] re-verifying profile and process");
    EXPECT_TRUE(lines.back().starts_with("[opencode] re-verify complete — profile installed, ")) << lines.back();
    EXPECT_EQ(profile_state(), "installed");

    // Stale again in the same run: only the change of state is logged.
    install_for_port(48218);
    const auto again = activity_lines().size();
    tick();
    ASSERT_TRUE(deliver_until([&] { return settled(); }));
    lines = lines_since(again);
    // Exactly one line, because the repair has been used up for this run. The move from installed
    // to stale is still reported, and the profile then stays stale.
    ASSERT_EQ(lines.size(), 1u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_TRUE(lines[0].starts_with("[opencode] state changed — profile points at the wrong proxy port — this proxy is "
                                     "on 48217 (re-apply required); differs: "))
        << lines[0];
    EXPECT_EQ(profile_state(), "stale");
}

TEST_F(StaleProfileRepair, NothingIsRepairedWhenSignedOut) {
    install_for_port(48218);
    const auto start = activity_lines().size();
    tick();
    ASSERT_TRUE(deliver_until([&] { return settled(); }));
    // Without a sign-in no repair is announced, and the stale state itself is not logged either,
    // since a first snapshot has no earlier state to differ from.
    EXPECT_EQ(lines_since(start), std::vector<std::string>{});
    EXPECT_EQ(profile_state(), "stale");
}

class ProxyProbe : public HostProbes {
protected:
    J probe_from_page(std::uint64_t id) {
        send(id, "host.proxy.probe", J::object());
        EXPECT_TRUE(deliver_until([&] { return reply(id).has_value(); }));
        return value_of(id);
    }
    // The stored state, the reply and the proxy.changed event must agree, and the in-flight mark
    // must be cleared, or the next request would be refused.
    void check_stored(const J& answer, proxy_probe::http::HealthState state) {
        const auto stored = state::snapshot(app().state());
        EXPECT_EQ(stored.proxy_health.state, state);
        EXPECT_FALSE(stored.proxy_probe_in_flight);
        const auto view = J(proxy_health_view(stored.proxy_health));
        EXPECT_EQ(answer, (J{{"health", view}}));
        EXPECT_EQ(page_events("proxy.changed").back().payload, view);
    }
};

TEST_F(ProxyProbe, WithoutAnEndpointTheProxyIsUnconfigured) {
    const auto answer = probe_from_page(1);
    // No host has been probed and the harness does not serve a proxy, so there is no address to
    // try and the probe answers without one.
    check_stored(answer, proxy_probe::http::HealthState::Unconfigured);
}

TEST_F(ProxyProbe, AHostsInferenceUrlOnAClosedPortIsRefused) {
    HostAppSnapshot snapshot;
    snapshot.host_id = HostKind::OpenCode;
    const auto url = fmt::format("http://127.0.0.1:{}", testing::closed_port());
    // The address comes from a host's profile. The snapshot is stored through begin and finish, as
    // if a host probe had read it, and the proxy probe picks it up from the state.
    snapshot.profile_keys = {{"inferenceGatewayBaseUrl", url}};
    const auto begun = state::begin_host_probe(app().state(), HostKind::OpenCode, false);
    ASSERT_TRUE(state::finish_host_probe(app().state(), HostKind::OpenCode, begun.generation, snapshot, {}));
    const auto answer = probe_from_page(1);
    check_stored(answer, proxy_probe::http::HealthState::Refused);
    EXPECT_EQ(state::snapshot(app().state()).proxy_health.url, url);
}

TEST_F(ProxyProbe, ASecondRequestWhileOneRunsIsRefusedAsAReplyOnly) {
    send(1, "host.proxy.probe", J::object());
    send(2, "host.proxy.probe", J::object());
    // Both requests are handled in one delivery, so the second meets the mark set by the first.
    // The first then still completes with a health value.
    deliver();
    EXPECT_EQ(reply(2), emit::reply_payload(std::unexpected(
                            OstrelError::of(ErrorScope::Proxy, ErrorCode::Conflict, "proxy probe already in flight"))));
    EXPECT_TRUE(page_events("error").empty());
    ASSERT_TRUE(deliver_until([&] { return reply(1).has_value(); }));
    EXPECT_TRUE(value_of(1).contains("health"));
}

// This process serves the proxy on its real port: the probe finds it listening.
class ServedProxyProbe : public ProxyProbe {
protected:
    ServedProxyProbe() {
        auto store = std::make_shared<config::store::RegistryPolicyStore>(
            config::store::StoreLayout{dir / "machine", dir / "user", "SOFTWARE\\Policies\\test"});
        auto built = context::OstrelContext::create(context::ProxyMode::Serve, std::move(store));
        EXPECT_TRUE(built);
        // Replaces the harness context with one that serves. The result is checked with EXPECT and
        // an if because a fatal assertion cannot be used in a constructor.
        if (built) context = std::move(*built);
    }
};

TEST_F(ServedProxyProbe, TheServedProxyIsListening) {
    // Stops here with the proxy's own description if it is not serving, since the probe result
    // would then say nothing about a served proxy.
    ASSERT_TRUE(context->proxy().serving()) << fmt::format("{}", context->proxy());
    const auto answer = probe_from_page(1);
    check_stored(answer, proxy_probe::http::HealthState::Listening);
    // No host snapshot is stored in this test, so the address that was probed comes from the proxy
    // of this process.
    EXPECT_EQ(state::snapshot(app().state()).proxy_health.url, context->proxy().loopback.base_url());
}

}  // namespace
}  // namespace ostrel::gui::hosts::handlers
