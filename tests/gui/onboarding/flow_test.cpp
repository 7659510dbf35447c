// The first-use run end to end through the real dispatcher, state store, IPC bus and timer pass,
// with a fake toolkit and webview. The handler side of the run is a fake handler table that does
// what the handlers do for the run (the sync's outcome, probes, profile generation and
// installation) and posts the events they post, as a script tells it. Each scripted run checks
// every "setup.progress" the page received, the activity lines, the syncs posted, the record
// left behind, and that the timer pass never adds its automatic sync afterwards.
#include "gui/onboarding/flow.hpp"

#include <functional>
#include <map>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "gui/first_run/record.hpp"
#include "gui/first_use.hpp"
#include "gui/onboarding.hpp"
#include "gui/state/first_run.hpp"
#include "gui/support/page_harness.hpp"

namespace ostrel::gui {
namespace {

namespace e = ui_event;
namespace he = host_event;
using models::HostKind;
using payload::FirstRunPhase;
using payload::FirstRunStatus;
using Lines = std::vector<std::string>;

// Plays first-use runs over one event queue: drain() dispatches what is posted, and the fake
// handlers answer each request by posting its finished event to the same sink. The answers come
// from the Script and move each host in the state store from pending through probing, generating
// and installing to an end status. Whenever a host or a sync has ended, settle_first_use decides
// whether the run goes on, syncs again or is over. The table test compares all traces of a run
// with a RunCase; the tests after it look at the first payload, the record and the
// "setup.complete" command. A case must clear the disk, restart the app and sign in, in that
// order, before it posts FirstRunStart.
enum class SyncEnd : std::uint8_t { Succeeded, Failed, Cancelled };

// What the handler side meets on this machine.
struct Script {
    // Used only after a sync that succeeded; a failed one counts as enabling no host.
    std::vector<HostKind> enabled = {};  // the last sync's list of enabled hosts
    // Looked up when a probe finishes, so it matters only for hosts that are also in `enabled`.
    std::set<HostKind> not_installed = {};
    std::map<HostKind, std::expected<integration::GeneratedProfile, GuiError>> generated = {};  // default: a path
    std::map<HostKind, std::expected<he::ProfileInstalled, he::ProfileInstallFailure>> installs = {};  // default: done
    std::vector<SyncEnd> syncs = {};                  // how each sync posted ends; beyond: it never ends
    bool claude_code = false;                    // detected on the machine
};

// One "setup.progress" payload in a line: phase, sync step, flags, then each host's status
// with its error in brackets.
std::string brief(const json::Value& p) {
    // The flags appear only when true, as in "syncing sync=installing active | codex=pending
    // hermes=pending".
    auto out = fmt::format("{} sync={}{}{} |", p.at("phase").get<std::string>(), p.at("sync").get<std::string>(),
                           p.at("active").get<bool>() ? " active" : "", p.at("done").get<bool>() ? " done" : "");
    for (const auto& host : p.at("hosts")) {
        out += fmt::format(" {}={}", host.at("host_id").get<std::string>(), host.at("status").get<std::string>());
        // The key is read for every host, so a host without an error still has to carry it, as
        // null.
        if (!host.at("error").is_null()) out += "(" + host.at("error").get<std::string>() + ")";
    }
    return out;
}

class FirstUseRun : public testing::PageHarness {
public:
    FirstUseRun() {
        // Points at the fixture's own members, which are already constructed when this body runs.
        adapters = {&codex, &hermes};
        handlers.takes_request = {};
        handlers.handle_request = [this](GuiApp&, UiEvent event) -> std::optional<UiEvent> {
            // A returned event is one this handler did not take; nullopt means it was consumed.
            if (!event.as<e::SyncRequested>()) return event;
            // The count of earlier requests is the index of this sync's end, so it goes up only
            // afterwards. With one scripted end, a second request has index 1, finds nothing and
            // stays open for good.
            if (syncs_requested < script.syncs.size()) sink.post(sync_finished(script.syncs[syncs_requested]));
            ++syncs_requested;
            return std::nullopt;
        };
        handlers.handle_finished = [this](GuiApp& app, UiEvent event) -> std::optional<UiEvent> {
            const auto* finished = event.as<e::SyncFinished>();
            if (!finished) return event;
            // A sync that ends outside a run is consumed too, but leaves the run's state alone.
            if (state::first_run_active(app.state())) first_use_sync_finished(app, finished->result);
            return std::nullopt;
        };
        handlers.handle_host = [this](GuiApp& app, HostEvent event) { host_step(app, std::move(event)); };
    }

    // Signed in with a verified identity and a PAT: the timer pass would post its automatic sync
    // unless somebody took it.
    void sign_in() {
        // The guard holds the write lock to the end of the function, so the fields change
        // together.
        auto guard = state::write_lock(app().state());
        guard.state.gateway_status = payload::GatewayStatus{payload::GatewayStatus::Reachable{12}};
        guard.state.last_probe_at_unix = wall;
        guard.state.verified_identity = state::VerifiedIdentity{};
        guard.state.pat_present = true;
    }

    // Hands every queued event to the dispatcher until none is left.
    void drain() {
        // Each round takes the queue as it stands, and what the handlers post meanwhile waits for
        // the next round. That is why the hosts advance in turns in the expected progress, codex
        // and then hermes, rather than one host running to its end first. The limit of 200 rounds
        // turns events that keep posting each other into a failure instead of a hang.
        for (int round = 0; round < 200; ++round) {
            auto events = sink.take_all();
            if (events.empty()) return;
            for (auto& event : events) dispatch::gui_dispatch(app(), std::move(event));
        }
        ADD_FAILURE() << "the run never came to rest";
    }

    // One timer pass `seconds` later on the wall clock (a second later on the boot clock, so
    // the pass does not take the gap for a sleep); the names of the events it posted.
    std::vector<std::string> timer_pass(std::int64_t seconds) {
        boot += std::chrono::seconds(1);
        wall += seconds;
        app().about_to_wait();
        return posted();
    }

    std::vector<std::string> progress() const {
        std::vector<std::string> out;
        for (const auto& event : page_events("setup.progress")) out.push_back(brief(event.payload));
        return out;
    }

    Script script;
    std::size_t syncs_requested = 0;
    testing::FakeAdapter codex{HostKind::Codex, "Codex"};
    testing::FakeAdapter hermes{HostKind::Hermes, "Hermes"};

private:
    static UiEvent sync_finished(SyncEnd end) {
        // Starts as a success, so only the two other ends need a branch. Both are errors, and the
        // handler side tells them apart by is_cancelled().
        std::expected<sync::summary::SyncSummary, GuiError> result = sync::summary::SyncSummary{};
        if (end == SyncEnd::Failed) result = std::unexpected(GuiError{GuiError::HostApp{"sync", "gateway unreachable"}});
        if (end == SyncEnd::Cancelled) result = std::unexpected(GuiError{GuiError::Cancelled{}});
        return UiEvent{e::SyncFinished{std::move(result), {}}};
    }
    // Wrapped as a UiEvent, the host event passes through the queue and the dispatcher before it
    // reaches host_step, so no step runs inside another.
    void post_host(HostEvent event) { sink.post(UiEvent{e::Host{std::move(event)}}); }

    static FirstRunStatus status_of(GuiApp& app, HostKind host) {
        // A host that is not part of the run reads as Pending, which the caller's test for Probing
        // turns away.
        for (const auto& entry : state::snapshot(app.state()).first_run.hosts)
            if (entry.kind == host) return entry.status;
        return FirstRunStatus::Pending;
    }

    // The sync handler's part: a cancelled sync waits; otherwise the outcome is recorded and,
    // when hosts are still pending, each is skipped, enrolled or probed by the enabled list.
    void first_use_sync_finished(GuiApp& app, const std::expected<sync::summary::SyncSummary, GuiError>& result) {
        // Must come before the outcome is recorded, since has_value() is false for a cancelled
        // sync as well and would record it as failed. Returning without settle_first_use keeps the
        // run active and its hosts pending.
        if (!result && result.error().is_cancelled()) {
            state::set_first_run_sync(app.state(), FirstRunStatus::Pending);
            app.log_info("First use: sync cancelled — retry when you are ready.");
            onboarding::emit_setup_progress(app);
            app.publish_state();
            return;
        }
        // The last sync decides sync_ok: when the first succeeds and the repeated one fails, the
        // record says sync_ok=false although the run completes.
        state::record_first_run_sync(app.state(), result.has_value());
        // A copy, so the loop below can change hosts in the store while it walks this list.
        const auto run = state::snapshot(app.state()).first_run;
        // False after a repeated sync, as every host has left Pending by then. Without this test a
        // host that is done would be probed and installed again.
        if (std::ranges::any_of(run.hosts, [](const auto& h) { return h.status == FirstRunStatus::Pending; })) {
            // After a failed sync there is no list to go by, so even hosts the script enables end
            // as skipped.
            const auto enabled = result ? script.enabled : std::vector<HostKind>{};
            state::set_first_run_phase(app.state(), FirstRunPhase::Probing);
            bool probing = false;
            for (const auto& host : run.hosts) {
                const auto id = std::string(models::host_kind::id(host.kind));
                if (std::ranges::find(enabled, host.kind) == enabled.end()) {
                    state::set_first_run_host(app.state(), host.kind, FirstRunStatus::Skipped,
                                              "not enabled on this instance");
                    app.log_info("[" + id + "] not enabled on this instance — skipped");
                } else if (host.kind == HostKind::ClaudeCode) {
                    // Done at once: Claude Code is not among the adapters, so no probe would ever
                    // come back to move it on.
                    state::set_first_run_host(app.state(), host.kind, FirstRunStatus::Done, std::nullopt);
                    app.log_info("[" + id + "] gateway routing written");
                } else {
                    state::set_first_run_host(app.state(), host.kind, FirstRunStatus::Probing, std::nullopt);
                    probing = true;
                }
            }
            // Sent once after the loop, so the page gets the new status of all hosts in a single
            // payload.
            onboarding::emit_setup_progress(app);
            // Probes every adapter, also one whose host was just skipped. The answer for such a
            // host is dropped in host_step, because its status is not Probing.
            if (probing)
                for (const auto* adapter : app.adapters()) post_host({he::ProbeRequested{adapter->kind(), ProbeCause::Tick, {}}});
        }
        // Ends the run if no host is left to wait for, as after a failed first sync. Otherwise it
        // reports progress again, which is why the expected lists hold the "probing" payload
        // twice.
        onboarding::settle_first_use(app);
    }

    // The host handlers' part: each request answers with its finished event; each result moves
    // the host on while the run is active.
    void host_step(GuiApp& app, HostEvent event) {
        // Only the finished events look at this; requests are answered with or without a run.
        const bool active = state::first_run_active(app.state());
        if (const auto* probe = std::get_if<he::ProbeRequested>(&event.value)) {
            he::ProbeFinished finished{probe->host_id, 0, probe->cause, {}, {}};
            finished.snapshot.host_id = probe->host_id;
            post_host({std::move(finished)});
        } else if (const auto* probed = std::get_if<he::ProbeFinished>(&event.value)) {
            const auto host = probed->host_id;
            // Drops probes the run is not waiting for. The one posted after an installation finds
            // its host done or failed, and without this test it would start the generation over.
            if (!active || status_of(app, host) != FirstRunStatus::Probing) return;
            if (script.not_installed.contains(host)) {
                state::set_first_run_host(app.state(), host, FirstRunStatus::Skipped, std::nullopt);
                app.log_info("[" + std::string(models::host_kind::id(host)) + "] not installed on this machine — skipped");
                // Skipping may have ended the last open host, so the run has to be settled here;
                // no later event of this host would do it.
                return onboarding::settle_first_use(app);
            }
            state::set_first_run_host(app.state(), host, FirstRunStatus::Generating, std::nullopt);
            // The first host found moves the whole run to Installing while others may still be
            // probing, giving "installing sync=done active | codex=generating hermes=probing".
            state::set_first_run_phase(app.state(), FirstRunPhase::Installing);
            onboarding::emit_setup_progress(app);
            post_host({he::ProfileGenerateRequested{host, {}}});
        } else if (const auto* generate = std::get_if<he::ProfileGenerateRequested>(&event.value)) {
            const auto scripted = script.generated.find(generate->host_id);
            integration::GeneratedProfile written;
            // The path used when nothing is scripted, "/profiles/codex" for Codex. It must not be
            // empty, or the next step would fail the host.
            written.path = "/profiles/" + std::string(models::host_kind::id(generate->host_id));
            auto result = scripted != script.generated.end() ? scripted->second : written;
            post_host({he::ProfileGenerateFinished{generate->host_id, std::move(result), {}}});
        } else if (const auto* generated = std::get_if<he::ProfileGenerateFinished>(&event.value)) {
            // A profile that arrives after the run has ended, for instance by its timeout, must
            // not change the hosts' final status.
            if (!active) return;
            const auto host = generated->host_id;
            if (!generated->result) {
                state::set_first_run_host(app.state(), host, FirstRunStatus::Failed, generated->result.error().text());
                return onboarding::settle_first_use(app);
            }
            // A success without a path is still a failure for the host, as the install request
            // below needs the path.
            if (generated->result->path.empty()) {
                state::set_first_run_host(app.state(), host, FirstRunStatus::Failed,
                                          "profile was generated but its path was not recorded");
                return onboarding::settle_first_use(app);
            }
            state::set_first_run_host(app.state(), host, FirstRunStatus::Installing, std::nullopt);
            onboarding::emit_setup_progress(app);
            post_host({he::ProfileInstallRequested{host, generated->result->path, {}}});
        } else if (const auto* install = std::get_if<he::ProfileInstallRequested>(&event.value)) {
            const auto scripted = script.installs.find(install->host_id);
            he::ProfileInstalled installed;
            // The default result echoes the requested path; a scripted one is used as it stands.
            installed.path = install->path;
            auto result = scripted != script.installs.end() ? scripted->second : installed;
            post_host({he::ProfileInstallFinished{install->host_id, std::move(result), {}}});
        } else if (const auto* installed = std::get_if<he::ProfileInstallFinished>(&event.value)) {
            if (!active) return;
            const auto host = installed->host_id;
            // Posted before the result is looked at, so a failed installation is probed again too.
            // By the time the answer is handled the host is no longer Probing, so it only passes
            // through.
            post_host({he::ProbeRequested{host, ProbeCause::Manual, {}}});
            if (installed->result) {
                state::set_first_run_host(app.state(), host, FirstRunStatus::Done, std::nullopt);
                // The settings were synced before this host was installed, so the run owes one
                // more sync. It waits until no host is open, and two marks still give one sync:
                // the first case installs two hosts and counts 2 syncs in all.
                state::mark_first_run_reapply(app.state());
            } else {
                state::set_first_run_host(app.state(), host, FirstRunStatus::Failed, installed->result.error().error.text());
            }
            // Follows the status change, since it judges the run by the hosts' current status.
            onboarding::settle_first_use(app);
        }
    }
};

constexpr std::string_view kSyncing = "First use: syncing your organisation's settings…";
constexpr std::string_view kApplying = "First use: applying settings to newly installed agents…";
constexpr std::string_view kComplete = "First use: setup complete.";
constexpr std::string_view kFailed = "First use: setup failed — see the errors above, then retry.";
constexpr std::string_view kTimedOut = "First use: setup timed out; continuing with what succeeded.";
// Has the brackets that brief() and record_brief() put around an error, so it can follow "skipped"
// directly.
constexpr std::string_view kNotEnabled = "(not enabled on this instance)";

struct RunCase {
    const char* name;
    Script script;
    // The complete list in the order sent, so one payload too many fails the case as surely as a
    // missing one.
    std::vector<std::string> progress;
    Lines lines;
    // Counts the syncs requested, whether or not they ended; the run that times out has 1.
    std::size_t syncs;
    // "sync_ok=… host=status…" of first-run.json; none: no record.
    std::optional<std::string> record;
    // Passes of the timer after the run came to rest; none: one pass a second later.
    std::function<void(FirstUseRun&)> timer;
};

// Writes hosts the way brief() does, so a case can state both alike. "none" cannot be mistaken for
// a record, as those begin with "sync_ok=".
std::string record_brief() {
    const auto record = first_run::record::read();
    if (!record) return "none";
    auto out = fmt::format("sync_ok={}", record->sync_ok);
    for (const auto& host : record->hosts) {
        out += fmt::format(" {}={}", models::host_kind::id(host.host_id), payload::word(host.status));
        if (host.error) out += "(" + *host.error + ")";
    }
    return out;
}

// `hosts` brings its own leading space, so with("syncing sync=pending active", " codex=pending")
// gives "syncing sync=pending active | codex=pending", just as brief() does.
std::string with(std::string_view start, std::string_view hosts) { return std::string(start) + " |" + std::string(hosts); }

TEST_F(FirstUseRun, EachScriptedRunReportsEveryStepAndSyncsOnlyAsOftenAsItMust) {
    const std::string both_pending = " codex=pending hermes=pending";
    // How the first case gets its 11 payloads: two while the sync is asked for, two "probing" ones
    // when it succeeds, two as the probes answer and two as the profiles are written. Codex's
    // installation gives the ninth. Hermes's leaves no host open, so the marked repeat sends the
    // run back to "syncing", and the end of that sync completes it.
    const std::vector<RunCase> cases = {
        {"an agent installed after the sync ran makes the run sync exactly once more",
         Script{.enabled = {HostKind::Codex, HostKind::Hermes}, .syncs = {SyncEnd::Succeeded, SyncEnd::Succeeded}},
         {with("syncing sync=pending active", both_pending), with("syncing sync=installing active", both_pending),
          with("probing sync=done active", " codex=probing hermes=probing"),
          with("probing sync=done active", " codex=probing hermes=probing"),
          with("installing sync=done active", " codex=generating hermes=probing"),
          with("installing sync=done active", " codex=generating hermes=generating"),
          with("installing sync=done active", " codex=installing hermes=generating"),
          with("installing sync=done active", " codex=installing hermes=installing"),
          with("installing sync=done active", " codex=done hermes=installing"),
          with("syncing sync=installing active", " codex=done hermes=done"),
          with("complete sync=done done", " codex=done hermes=done")},
         {std::string(kSyncing), std::string(kApplying), std::string(kComplete)},
         2,
         "sync_ok=true codex=done hermes=done",
         {}},
        {"a host the sync did not enable and an app not installed are skipped; Claude Code is enrolled",
         Script{.enabled = {HostKind::Codex, HostKind::ClaudeCode},
                .not_installed = {HostKind::Codex},
                .syncs = {SyncEnd::Succeeded},
                .claude_code = true},
         {with("syncing sync=pending active", both_pending + " claude-code=pending"),
          with("syncing sync=installing active", both_pending + " claude-code=pending"),
          with("probing sync=done active", " codex=probing hermes=skipped" + std::string(kNotEnabled) + " claude-code=done"),
          with("probing sync=done active", " codex=probing hermes=skipped" + std::string(kNotEnabled) + " claude-code=done"),
          with("complete sync=done done", " codex=skipped hermes=skipped" + std::string(kNotEnabled) + " claude-code=done")},
         {std::string(kSyncing), "[hermes] not enabled on this instance — skipped", "[claude-code] gateway routing written",
          "[codex] not installed on this machine — skipped", std::string(kComplete)},
         1,
         "sync_ok=true codex=skipped hermes=skipped" + std::string(kNotEnabled) + " claude-code=done",
         {}},
        {"a profile generated without a path and a failed generation fail their hosts",
         Script{.enabled = {HostKind::Codex, HostKind::Hermes},
                .generated = {{HostKind::Codex, integration::GeneratedProfile{}},
                              {HostKind::Hermes, std::unexpected(GuiError{GuiError::HostApp{"generate", "disk full"}})}},
                .syncs = {SyncEnd::Succeeded}},
         {with("syncing sync=pending active", both_pending), with("syncing sync=installing active", both_pending),
          with("probing sync=done active", " codex=probing hermes=probing"),
          with("probing sync=done active", " codex=probing hermes=probing"),
          with("installing sync=done active", " codex=generating hermes=probing"),
          with("installing sync=done active", " codex=generating hermes=generating"),
          with("installing sync=done active",
               " codex=failed(profile was generated but its path was not recorded) hermes=generating"),
          with("complete sync=done done",
               " codex=failed(profile was generated but its path was not recorded) hermes=failed(generate: disk full)")},
         {std::string(kSyncing), std::string(kComplete)},
         1,
         "sync_ok=true codex=failed(profile was generated but its path was not recorded) hermes=failed(generate: disk "
         "full)",
         {}},
        {"a first sync that fails skips every host and fails the run",
         Script{.enabled = {HostKind::Codex, HostKind::Hermes}, .syncs = {SyncEnd::Failed}},
         {with("syncing sync=pending active", both_pending), with("syncing sync=installing active", both_pending),
          with("probing sync=failed active", " codex=skipped" + std::string(kNotEnabled) + " hermes=skipped" +
                                                  std::string(kNotEnabled)),
          with("failed sync=failed done",
               " codex=skipped" + std::string(kNotEnabled) + " hermes=skipped" + std::string(kNotEnabled))},
         {std::string(kSyncing), "[codex] not enabled on this instance — skipped",
          "[hermes] not enabled on this instance — skipped", std::string(kFailed)},
         1,
         "sync_ok=false codex=skipped" + std::string(kNotEnabled) + " hermes=skipped" + std::string(kNotEnabled),
         {}},
        {"a repeated sync that fails after a host is done completes the run without sync_ok",
         Script{.enabled = {HostKind::Codex, HostKind::Hermes},
                .not_installed = {HostKind::Hermes},
                .syncs = {SyncEnd::Succeeded, SyncEnd::Failed}},
         {with("syncing sync=pending active", both_pending), with("syncing sync=installing active", both_pending),
          with("probing sync=done active", " codex=probing hermes=probing"),
          with("probing sync=done active", " codex=probing hermes=probing"),
          with("installing sync=done active", " codex=generating hermes=probing"),
          with("installing sync=done active", " codex=generating hermes=skipped"),
          with("installing sync=done active", " codex=installing hermes=skipped"),
          with("syncing sync=installing active", " codex=done hermes=skipped"),
          with("complete sync=failed done", " codex=done hermes=skipped")},
         {std::string(kSyncing), "[hermes] not installed on this machine — skipped", std::string(kApplying),
          std::string(kComplete)},
         2,
         "sync_ok=false codex=done hermes=skipped",
         {}},
        {"a cancelled sync puts the sync step back to pending and the run waits",
         Script{.enabled = {HostKind::Codex}, .syncs = {SyncEnd::Cancelled}},
         {with("syncing sync=pending active", both_pending), with("syncing sync=installing active", both_pending),
          with("syncing sync=pending active", both_pending)},
         {std::string(kSyncing), "First use: sync cancelled — retry when you are ready."},
         1,
         std::nullopt,
         {}},
        {"a run whose sync never ends is left alone at 299 s and ends at 300 s",
         Script{.enabled = {HostKind::Codex}},
         {with("syncing sync=pending active", both_pending), with("syncing sync=installing active", both_pending),
          with("failed sync=installing done", " codex=failed(timed out after 300s) hermes=failed(timed out after 300s)")},
         {std::string(kSyncing), std::string(kTimedOut), std::string(kFailed)},
         1,
         "sync_ok=false codex=failed(timed out after 300s) hermes=failed(timed out after 300s)",
         [](FirstUseRun& run) {
             // Taken before the pass, so an unchanged count shows that 299 s brings no payload at
             // all.
             const auto before = run.progress().size();
             EXPECT_EQ(std::ranges::count(run.timer_pass(299), "SyncRequested"), 0);
             EXPECT_TRUE(state::first_run_active(run.app().state()));
             EXPECT_EQ(run.progress().size(), before);
             // 299 + 1 reaches the limit of 300 s exactly. The pass that ends the run must not add
             // the automatic sync either.
             EXPECT_EQ(std::ranges::count(run.timer_pass(1), "SyncRequested"), 0);
             EXPECT_FALSE(state::first_run_active(run.app().state()));
         }},
    };
    // Without a run, the pass right after signing in posts its automatic sync.
    sign_in();
    // A check on the test itself: if signing in did not lead to an automatic sync here, the counts
    // of 0 below would prove nothing.
    ASSERT_EQ(std::ranges::count(timer_pass(1), "SyncRequested"), 1);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must go before restart_app(), because a record from the previous case would make the new
        // app start with its run already done.
        std::filesystem::remove_all(dir / "state");
        // This directory is what makes Claude Code count as detected, so one left by an earlier
        // case would add a third host.
        std::filesystem::remove_all(dir / ".claude");
        if (c.script.claude_code) std::filesystem::create_directories(dir / ".claude");
        script = c.script;
        // Also the index into script.syncs, so each case has to begin at 0.
        syncs_requested = 0;
        scripts.clear();
        restart_app();
        // Repeated after each restart, as these fields live in the app's state and not in a file.
        sign_in();
        // Lines from earlier cases and from the restart lie before this point and stay out of the
        // comparison.
        const auto before = activity_lines().size();

        sink.post(UiEvent{e::FirstRunStart{}});
        drain();
        // In the cancelled case the run is still active here, so this also shows that a waiting
        // run holds back the automatic sync.
        if (c.timer) c.timer(*this);
        else EXPECT_EQ(std::ranges::count(timer_pass(1), "SyncRequested"), 0);

        // Read after the timer pass, so the payload of a timeout is included and a stray one from
        // the pass would show.
        EXPECT_EQ(progress(), c.progress);
        const auto lines = activity_lines();
        EXPECT_EQ(Lines(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), c.lines);
        EXPECT_EQ(syncs_requested, c.syncs);
        // A case without a record expects "none", the word record_brief() gives when there is
        // nothing to read.
        EXPECT_EQ(record_brief(), c.record.value_or("none"));
    }
}

// The first payload in full: the keys the page reads, the display names, no run error.
TEST_F(FirstUseRun, TheRunStartsWithTheAdaptersInKeyOrderThenClaudeCode) {
    // Has to exist before the run starts, which is when the list of hosts is made up.
    std::filesystem::create_directories(dir / ".claude");
    sink.post(UiEvent{e::FirstRunStart{}});
    drain();
    const auto events = page_events("setup.progress");
    // Stops the test here, as events[0] below would read past the end of an empty list.
    ASSERT_FALSE(events.empty());
    const auto host = [](std::string_view id, std::string_view name) {
        return json::Value{{"host_id", id}, {"display_name", name}, {"status", "pending"}, {"error", nullptr}};
    };
    EXPECT_EQ(events[0].payload, (json::Value{{"active", true},
                                              {"done", false},
                                              {"phase", "syncing"},
                                              {"sync", "pending"},
                                              {"error", nullptr},
                                              {"hosts", {host("codex", "Codex"), host("hermes", "Hermes"),
                                                         host("claude-code", "Claude Code")}}}));
    // drain() does not move the wall clock, so it still shows the time of the start.
    EXPECT_EQ(state::snapshot(app().state()).first_run.started_at, static_cast<std::uint64_t>(wall));
}

TEST_F(FirstUseRun, TheFinishedRunLeavesADatedRecordThatMakesTheNextStartDone) {
    // Two ends are needed because the installations call for a second sync. With one, the run
    // would stay in that sync and leave no record.
    script = Script{.enabled = {HostKind::Codex, HostKind::Hermes}, .syncs = {SyncEnd::Succeeded, SyncEnd::Succeeded}};
    sink.post(UiEvent{e::FirstRunStart{}});
    drain();
    const auto text = testing::read_file(*basedirs::metadata_dir() / first_use::kFirstRunFile);
    // Fixes the order and indentation of the first two keys and the UTC offset "+00:00", and
    // leaves the version itself open.
    EXPECT_TRUE(std::regex_search(text, std::regex("^\\{\n  \"completed_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d"
                                                   "\\+00:00\",\n  \"app_version\": \"")))
        << text;
    // The new app has only the record to go by, so `done` below must come from the file.
    restart_app();
    EXPECT_TRUE(state::snapshot(app().state()).first_run.done);
    EXPECT_FALSE(state::snapshot(app().state()).first_run.active);
}

TEST_F(FirstUseRun, SetupCompleteIsIgnoredDuringTheRunAndRecordedAfterIt) {
    const auto onboarded = *basedirs::metadata_dir() / first_use::kOnboardedFile;
    sink.post(UiEvent{e::FirstRunStart{}});
    drain();
    // With no scripted end the sync stays open, which keeps the run active for the first half of
    // the test.
    ASSERT_TRUE(state::first_run_active(app().state()));
    const auto published = publications;
    // The page gets the same ok answer whether the command is ignored or recorded, so only the
    // checks that follow tell the two apart.
    EXPECT_EQ(answer_to(1, "setup.complete", json::Value::object()), (json::Value{{"ok", true}, {"value", json::Value::object()}}));
    // Lets anything the command queued take effect; otherwise the checks for absence could pass
    // too early.
    drain();
    EXPECT_FALSE(std::filesystem::exists(onboarded));
    EXPECT_FALSE(state::snapshot(app().state()).agents_onboarded);
    EXPECT_FALSE(line_shown("setup marked complete by user"));
    EXPECT_EQ(publications, published);

    // Ends the run by its timeout, so the second half also shows that setup can be marked complete
    // after a run that did not succeed.
    timer_pass(300);
    ASSERT_FALSE(state::first_run_active(app().state()));
    EXPECT_EQ(answer_to(2, "setup.complete", json::Value::object()), (json::Value{{"ok", true}, {"value", json::Value::object()}}));
    drain();
    EXPECT_TRUE(onboarding::is_onboarded());
    EXPECT_TRUE(state::snapshot(app().state()).agents_onboarded);
    EXPECT_TRUE(line_shown("setup marked complete by user"));
    EXPECT_GT(publications, published);
}

}  // namespace
}  // namespace ostrel::gui
