// The timer pass over a real state store: each case prepares the state (and the clocks), runs
// passes and compares what each pass posted, the activity lines it wrote and the triggers the
// automatic-update gate was asked with.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "drive/status.hpp"
#include "gui/dispatch.hpp"
#include "gui/loop/gui_app_home.hpp"

namespace ostrel::gui {
namespace {

using payload::GatewayStatus;
using update::automatic::UpdateTrigger;
using Events = std::vector<std::string>;
using Lines = std::vector<std::string>;

// Compared as whole lines, dash and ellipsis included, so a change of wording in the program must
// be repeated here.
constexpr std::string_view kResumeLine = "resumed from sleep — re-probing gateway and hosts";
constexpr std::string_view kAutoSyncLine = "auto-sync on startup (rehydrating managed MCP registry)…";

// In the order of `adapters`, since the tests compare events as ordered lists.
const Events kEveryProbe = {"Host.ProbeRequested codex Tick", "Host.ProbeRequested hermes Tick"};

// Public: the cases' bodies reach it through a reference.
class TimerPassBench : public testing::GuiAppHome {
public:
    // The app is built on the first app() call, so what is filled in here is in place by then. A
    // test that replaces a handler later must call restart_app() for it to take effect.
    TimerPassBench() {
        adapters = {&codex, &hermes};
        // Handlers that take nothing: the pass posts only what someone would take.
        handlers.handle_request = [](GuiApp&, UiEvent event) -> std::optional<UiEvent> { return event; };
        // Does nothing, but has to be set: with no host handler the pass posts no host or proxy
        // probes. As it never marks a probe as running, a due probe is posted again on the next
        // pass.
        handlers.handle_host = [](GuiApp&, HostEvent) {};
        handlers.start_auto_update = [this](GuiApp&, update::automatic::RunTicket) { ++updates_started; };
        // Records each trigger and always refuses, so the tests see when the gate is asked while
        // no update ever starts.
        update_gate = [this](UpdateTrigger trigger)
            -> std::expected<update::automatic::RunTicket, update::automatic::AutomaticSkip> {
            asked.push_back(trigger);
            return std::unexpected(update::automatic::AutomaticSkip{update::automatic::AutomaticSkip::Recently{}});
        };
    }

    // Everything probed just now, the gateway reachable, no identity, no token file.
    void settle() {
        // Brings every age the pass looks at to zero, so a pass(0) right after this posts nothing
        // and a case has to change only the one condition it is about.
        auto guard = state::write_lock(app().state());
        auto& s = guard.state;
        s.gateway_status = GatewayStatus{GatewayStatus::Reachable{12}};
        s.last_probe_at_unix = wall;
        s.proxy_health.probed_at_unix = static_cast<std::uint64_t>(wall);
        for (const auto* adapter : adapters) {
            auto& host = state::host_entry_mut(s, adapter->kind());
            // The snapshot is optional and must exist before its time can be set; this also drops
            // whatever an earlier probe left.
            host.snapshot.emplace();
            host.snapshot->probed_at_unix = static_cast<std::uint64_t>(wall);
            host.probe_in_flight = false;
        }
        // Without an identity the update gate is not asked and no automatic sync is posted; cases
        // that want either one sign in through change().
        s.verified_identity.reset();
        s.pat_present = false;
    }
    // The edit runs under the write lock, which is released before the next pass, so it should
    // work on the state it is given.
    void change(const std::function<void(state::AppState&)>& edit) {
        auto guard = state::write_lock(app().state());
        edit(guard.state);
    }

    struct Pass {
        Events events;
        Lines lines;
    };
    // Moves both clocks `seconds` on and runs one pass.
    Pass pass(std::int64_t seconds) {
        // The clocks move first, so the pass sees `seconds` as already gone by. pass(0) runs
        // another pass at the same instant, which shows what repeats without time passing.
        boot += std::chrono::seconds(seconds);
        wall += seconds;
        // The activity log belongs to the context and outlives each app, so only the lines added
        // after this count are this pass's.
        const auto before = activity_lines().size();
        app().about_to_wait();
        auto lines = activity_lines();
        // posted() empties the sink, so the next Pass starts clean; whatever was posted before
        // this pass and not yet taken would show up here too.
        return Pass{posted(), Lines(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end())};
    }

    testing::FakeAdapter codex{HostKind::Codex, "Codex"};
    testing::FakeAdapter hermes{HostKind::Hermes, "Hermes"};
    std::vector<UpdateTrigger> asked;
    int updates_started = 0;
};

struct TimerCase {
    const char* name;
    std::function<void(TimerPassBench&)> run;
};

// Takes `events` by value, so kEveryProbe can be extended without being changed; nested calls read
// in posting order.
Events with(Events events, const Events& more) {
    events.insert(events.end(), more.begin(), more.end());
    return events;
}

TEST_F(TimerPassBench, EachPassPostsWhatIsDueAndNothingElse) {
    const std::vector<TimerCase> cases = {
        {"a quiet pass ticks the statistics once per whole second",
         [](TimerPassBench& b) {
             b.settle();
             // The second pass comes at the same instant, so no whole second has gone by and no
             // tick is due.
             EXPECT_EQ(b.pass(1).events, Events{"ProxyStatsTick"});
             EXPECT_EQ(b.pass(0).events, Events{});
         }},
        {"an unknown gateway is probed on every pass until a probe starts",
         [](TimerPassBench& b) {
             b.settle();
             b.change([](state::AppState& s) { s.gateway_status = GatewayStatus{GatewayStatus::Unknown{}}; });
             // The status stays Unknown because the bench's request handler takes nothing, so the
             // second pass asks again; only the move to Probing stops it.
             EXPECT_EQ(b.pass(0).events, Events{"GatewayProbeRequested"});
             EXPECT_EQ(b.pass(0).events, Events{"GatewayProbeRequested"});
             b.change([](state::AppState& s) { s.gateway_status = GatewayStatus{GatewayStatus::Probing{}}; });
             EXPECT_EQ(b.pass(0).events, Events{});
         }},
        {"a gateway probed 29 s ago waits, 30 s ago is due; a probing one is never re-probed, even after a resume",
         [](TimerPassBench& b) {
             b.settle();
             b.change([&](state::AppState& s) { s.last_probe_at_unix = b.wall - 29; });
             EXPECT_EQ(b.pass(0).events, Events{});
             b.change([&](state::AppState& s) { s.last_probe_at_unix = b.wall - 30; });
             EXPECT_EQ(b.pass(0).events, Events{"GatewayProbeRequested"});
             b.change([](state::AppState& s) { s.gateway_status = GatewayStatus{GatewayStatus::Probing{}}; });
             // By now the last probe is 105 s old (30 + 75) and a resume is seen as well, yet
             // Probing still holds the gateway back. Only that event is counted, because the
             // resume posts host probes too.
             const auto resumed = b.pass(75);
             EXPECT_EQ(resumed.lines, Lines{std::string(kResumeLine)});
             EXPECT_EQ(std::count(resumed.events.begin(), resumed.events.end(), "GatewayProbeRequested"), 0);
         }},
        {"a stall of 75 s resumes once: every host and the gateway probed, the gate asked with Wake; 30 s later an "
         "ordinary pass",
         [](TimerPassBench& b) {
             b.settle();
             b.change([](state::AppState& s) { s.verified_identity = state::VerifiedIdentity{}; });
             const auto resumed = b.pass(75);
             EXPECT_EQ(resumed.lines, Lines{std::string(kResumeLine)});
             // Hosts appear twice: first because of the resume, then because their snapshots are
             // 75 s old and so past the 30 s limit. The gateway comes between the two, and the 75
             // seconds give one statistics tick, not 75.
             EXPECT_EQ(resumed.events, with(with(kEveryProbe, {"GatewayProbeRequested"}),
                                            with(kEveryProbe, {"Host.ProxyProbeRequested", "ProxyStatsTick"})));
             EXPECT_EQ(b.asked, std::vector<UpdateTrigger>{UpdateTrigger::Wake});
             const auto later = b.pass(30);
             EXPECT_EQ(later.lines, Lines{});
             // Nothing refreshed the probe times, so everything is still due, but a gap of 30 s is
             // no resume: each host appears once, and the gate is asked with Schedule instead of
             // Wake.
             EXPECT_EQ(later.events, with(with(Events{"GatewayProbeRequested"}, kEveryProbe),
                                          {"Host.ProxyProbeRequested", "ProxyStatsTick"}));
             EXPECT_EQ(b.asked, (std::vector<UpdateTrigger>{UpdateTrigger::Wake, UpdateTrigger::Schedule}));
             EXPECT_EQ(b.updates_started, 0);
         }},
        {"the gap is the boot clock's, which counts on through a sleep the wall clock may not show",
         [](TimerPassBench& b) {
             b.settle();
             // Only the boot clock jumps here, and that is enough for a resume. Below only the
             // wall clock jumps, and that is not.
             b.boot += std::chrono::seconds(75);
             EXPECT_EQ(b.pass(0).lines, Lines{std::string(kResumeLine)});
             b.wall += 75;
             EXPECT_EQ(b.pass(0).lines, Lines{});
         }},
        {"a wall clock set back counts as no time passed",
         [](TimerPassBench& b) {
             b.settle();
             // Every stored time now lies 3600 s in the future. The host and proxy times are
             // unsigned, so a plain subtraction would wrap to a huge age and make every probe due.
             b.wall -= 3600;
             EXPECT_EQ(b.pass(0).events, Events{});
         }},
        {"a host snapshot 29 s old is not probed, at 30 s it is; a probe in flight is never doubled",
         [](TimerPassBench& b) {
             b.settle();
             b.change([&](state::AppState& s) {
                 // One host on each side of the limit in the same pass: Codex at 29 s stays quiet,
                 // Hermes at 30 s is probed, so each host is judged by its own age.
                 state::host_entry_mut(s, HostKind::Codex).snapshot->probed_at_unix =
                     static_cast<std::uint64_t>(b.wall - 29);
                 state::host_entry_mut(s, HostKind::Hermes).snapshot->probed_at_unix =
                     static_cast<std::uint64_t>(b.wall - 30);
             });
             EXPECT_EQ(b.pass(0).events, Events{"Host.ProbeRequested hermes Tick"});
             b.change([](state::AppState& s) { state::host_entry_mut(s, HostKind::Hermes).probe_in_flight = true; });
             EXPECT_EQ(b.pass(0).events, Events{});
             // A host with no entry in the state counts as never probed. Hermes is still marked as
             // in flight, so only Codex is asked for.
             b.change([](state::AppState& s) { s.hosts.erase(HostKind::Codex); });
             EXPECT_EQ(b.pass(0).events, Events{"Host.ProbeRequested codex Tick"});
         }},
        {"the proxy is probed when never probed, and not while a probe runs",
         [](TimerPassBench& b) {
             b.settle();
             b.change([](state::AppState& s) { s.proxy_health.probed_at_unix = 0; });
             EXPECT_EQ(b.pass(0).events, Events{"Host.ProxyProbeRequested"});
             // The probe time is still 0, so the flag alone silences the probe.
             b.change([](state::AppState& s) { s.proxy_probe_in_flight = true; });
             EXPECT_EQ(b.pass(0).events, Events{});
         }},
        {"the automatic sync needs all four conditions and is posted once per run",
         [](TimerPassBench& b) {
             b.settle();
             // Signed in with a token present, but the running sync blocks it; clearing that one
             // flag below releases the request.
             b.change([](state::AppState& s) {
                 s.verified_identity = state::VerifiedIdentity{};
                 s.pat_present = true;
                 s.sync_in_flight = true;
             });
             EXPECT_EQ(b.pass(0).events, Events{});
             b.change([](state::AppState& s) { s.sync_in_flight = false; });
             const auto first = b.pass(0);
             EXPECT_EQ(first.events, Events{"SyncRequested"});
             EXPECT_EQ(first.lines, Lines{std::string(kAutoSyncLine)});
             EXPECT_TRUE(b.app().automatic_sync_taken());
             // The state still allows a sync; only the taken mark, which lasts as long as this
             // app, prevents a second one.
             EXPECT_EQ(b.pass(0).events, Events{});
         }},
        {"no automatic sync once a handler started one this run",
         [](TimerPassBench& b) {
             b.settle();
             b.change([](state::AppState& s) {
                 s.verified_identity = state::VerifiedIdentity{};
                 s.pat_present = true;
             });
             // The same mark the pass sets when it posts a sync itself, so a sync begun elsewhere
             // also uses up this run's automatic one.
             b.app().take_automatic_sync();
             EXPECT_EQ(b.pass(0).events, Events{});
         }},
        {"the gate is not asked while signed out or while an update downloads",
         [](TimerPassBench& b) {
             b.settle();
             // This pass covers the signed-out half; the next one is signed in, so there only the
             // download keeps the gate from being asked.
             b.pass(0);
             b.change([](state::AppState& s) {
                 s.verified_identity = state::VerifiedIdentity{};
                 s.update.phase = handlers::update::Downloading{"1.2.3", 40};
             });
             b.pass(0);
             EXPECT_EQ(b.asked, std::vector<UpdateTrigger>{});
         }},
        {"a first-use run is left alone at 299 s; at 300 s every unsettled host fails",
         [](TimerPassBench& b) {
             b.settle();
             // Begun 299 s before now, so pass(0) sees 299 and the pass(1) below reaches 300.
             // Hermes is settled as Done first, to show that the timeout leaves a finished host
             // alone.
             state::begin_first_run(b.app().state(),
                                    {{HostKind::Codex, "Codex"}, {HostKind::Hermes, "Hermes"}},
                                    static_cast<std::uint64_t>(b.wall - 299));
             state::set_first_run_host(b.app().state(), HostKind::Hermes, payload::FirstRunStatus::Done, std::nullopt);
             EXPECT_EQ(b.pass(0).lines, Lines{});
             EXPECT_EQ(b.pass(1).lines, Lines{"First use: setup timed out; continuing with what succeeded."});
             const auto run = state::snapshot(b.app().state()).first_run;
             EXPECT_FALSE(run.active);
             // The size has to hold before the hosts are indexed. A failed ASSERT leaves only this
             // lambda, so the cases after it still run.
             ASSERT_EQ(run.hosts.size(), 2u);
             EXPECT_EQ(run.hosts[0].status, payload::FirstRunStatus::Failed);
             EXPECT_EQ(run.hosts[0].error, "timed out after 300s");
             EXPECT_EQ(run.hosts[1].status, payload::FirstRunStatus::Done);
         }},
    };
    // Each case gets a new app and state, but the sink, the activity log and the clocks are
    // shared. Events left over are therefore drained and `asked` is cleared, while a clock moved
    // by an earlier case stays moved, which is why settle() works from the current `wall`.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_app();
        posted();
        asked.clear();
        c.run(*this);
    }
}

TEST_F(TimerPassBench, WithoutHandlersToTakeThemThePassPostsNoRequestsOrProbes) {
    handlers = {};
    restart_app();
    // Makes the gateway probe and the sync wanted, and leaves the hosts unprobed. Even so, and
    // despite the 75 s gap, only the statistics tick gets through, because nobody would take the
    // rest.
    change([&](state::AppState& s) {
        s.gateway_status = GatewayStatus{GatewayStatus::Unknown{}};
        s.verified_identity = state::VerifiedIdentity{};
        s.pat_present = true;
    });
    EXPECT_EQ(pass(75).events, Events{"ProxyStatsTick"});
    EXPECT_EQ(pass(0).events, Events{});

    // The program's table: its host handlers take the host and proxy probes (the 75-second gap is
    // a resume, which asks every host once more); its request handlers carry out the gateway
    // probe and the sync.
    handlers = dispatch::program_handlers();
    restart_app();
    change([&](state::AppState& s) {
        s.gateway_status = GatewayStatus{GatewayStatus::Reachable{12}};
        s.verified_identity = state::VerifiedIdentity{};
        s.pat_present = true;
    });
    // Both host pairs are expected: one from the resume, one because the new state holds no host
    // snapshot. The sync request follows the gateway probe and comes before the second pair.
    EXPECT_EQ(pass(75).events,
              (Events{"Host.ProbeRequested codex Tick", "Host.ProbeRequested hermes Tick", "GatewayProbeRequested",
                      "SyncRequested", "Host.ProbeRequested codex Tick", "Host.ProbeRequested hermes Tick",
                      "Host.ProxyProbeRequested", "ProxyStatsTick"}));
    // Probed just now: no second gateway probe or sync. (The host probes asked for again are
    // this bench's doing: it keeps the requests, so no probe is marked as running.)
    change([&](state::AppState& s) { s.last_probe_at_unix = wall; });
    // The clocks stand still, so there is no tick and no resume, and each host is asked for once.
    // The sync stays away because the earlier pass took it.
    EXPECT_EQ(pass(0).events,
              (Events{"Host.ProbeRequested codex Tick", "Host.ProbeRequested hermes Tick", "Host.ProxyProbeRequested"}));
    EXPECT_TRUE(app().automatic_sync_taken());
}

// A drive feed that reports the queued statuses, one per pass.
class QueuedDriveFeed final : public DriveFeed {
public:
    explicit QueuedDriveFeed(std::vector<DriveReport>& reports) : reports_(reports) {}
    // Hands out the oldest report and removes it. An empty queue answers nullopt, meaning nothing
    // changed. The queue is the test's own, so reports pushed after the app was built still
    // arrive.
    std::optional<DriveReport> changed() override {
        if (reports_.empty()) return std::nullopt;
        auto next = std::move(reports_.front());
        reports_.erase(reports_.begin());
        return next;
    }

private:
    std::vector<DriveReport>& reports_;
};

// `editing` also becomes "entries" in the JSON the page gets, and each stamp is repeated in its
// notice's title, so a test can tell from the output which report or notice came through.
DriveReport drive_status(std::vector<DriveConflict> conflicts, std::uint64_t editing, std::vector<std::uint64_t> stamps) {
    DriveReport report{json::Value{{"entries", editing}}, "Drive: synced", std::move(conflicts), editing, {}};
    for (const auto stamp : stamps)
        report.notices.push_back(DriveNotice{stamp, fmt::format("notice {}", stamp), "shared with you"});
    return report;
}

TEST_F(TimerPassBench, DriveNoticesShowOnceAboveTheMarkAndConflictsOnceUntilTheListEmpties) {
    std::vector<DriveReport> reports;
    handlers.drive_feed = [&](GuiApp&) { return std::make_unique<QueuedDriveFeed>(reports); };
    restart_app();
    settle();
    // Queues one report, runs one pass and returns only the notifications of that pass; the clocks
    // stay put, so nothing here depends on time.
    const auto notifications_after = [&](DriveReport report) {
        reports.push_back(std::move(report));
        toolkit.notifications.clear();
        pass(0);
        return toolkit.notifications;
    };
    using Shown = std::vector<std::string>;

    EXPECT_EQ(notifications_after(drive_status({}, 0, {15})), Shown{"notice 15 | shared with you"});
    EXPECT_EQ(app().drive_notice_mark(), 15u);
    // The mark is 15: notice 10 is at or below it and is dropped, 20 is shown and becomes the new
    // mark. The lone 5 below is dropped as well and must not pull the mark back.
    EXPECT_EQ(notifications_after(drive_status({}, 0, {10, 20})), Shown{"notice 20 | shared with you"});
    EXPECT_EQ(app().drive_notice_mark(), 20u);
    EXPECT_EQ(notifications_after(drive_status({}, 0, {5})), Shown{});
    EXPECT_EQ(app().drive_notice_mark(), 20u);

    const auto conflict = notifications_after(drive_status({{"a.md", "a (conflict).md"}}, 0, {}));
    ASSERT_EQ(conflict.size(), 1u);
    EXPECT_NE(conflict[0].find("a.md"), std::string::npos) << conflict[0];
    EXPECT_NE(conflict[0].find("a (conflict).md"), std::string::npos) << conflict[0];
    // A different file, but the list was not empty in the report before, so nothing is shown. The
    // empty list that follows arms the notification again, and the same conflict is then shown.
    EXPECT_EQ(notifications_after(drive_status({{"b.md", "b (conflict).md"}}, 0, {})), Shown{});
    EXPECT_EQ(notifications_after(drive_status({}, 0, {})), Shown{});
    EXPECT_EQ(notifications_after(drive_status({{"b.md", "b (conflict).md"}}, 0, {})).size(), 1u);

    // The editing count follows the same pattern: 0 to 2 notifies, 2 to 3 does not, and going back
    // to 0 is silent but lets the next 1 notify again.
    EXPECT_EQ(notifications_after(drive_status({}, 2, {})).size(), 1u);
    EXPECT_EQ(notifications_after(drive_status({}, 3, {})), Shown{});
    EXPECT_EQ(notifications_after(drive_status({}, 0, {})), Shown{});
    EXPECT_EQ(notifications_after(drive_status({}, 1, {})).size(), 1u);

    // No change reported: nothing sent; every change reached the page as "drive.changed".
    scripts.clear();
    pass(0);
    EXPECT_TRUE(scripts.empty());
    reports.push_back(drive_status({}, 0, {}));
    pass(0);
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(scripts[0].find(R"(emit("drive.changed", {"entries":0}))"), std::string::npos) << scripts[0];
}

TEST_F(TimerPassBench, TheProgramsDriveFeedReportsEachStatusChangeOnceAndNotifiesAShare) {
    // Only the drive feed comes from the program's table; the other handlers remain the bench's
    // own.
    handlers.drive_feed = dispatch::program_handlers().drive_feed;
    restart_app();
    settle();
    // Lets the feed deliver whatever it reports at the start, so that the counts below begin from
    // a clean page.
    pass(1);
    scripts.clear();
    toolkit.notifications.clear();

    const auto drive_changes = [&] {
        return std::count_if(scripts.begin(), scripts.end(),
                             [](const std::string& script) { return script.find(R"(emit("drive.changed")") != std::string::npos; });
    };
    // The context's own status object: changes made through it are what the feed picks up on the
    // next pass.
    const auto& status = context->drive()->status();
    status->set_enabled(dir / "Drive");
    pass(0);
    EXPECT_EQ(drive_changes(), 1);
    pass(0);
    EXPECT_EQ(drive_changes(), 1) << "no change, no event";
    EXPECT_TRUE(toolkit.notifications.empty());

    status->push_activity({"doc-1", "ana@example.com", std::nullopt, "editor", drive::status::ActivityKind::Shared, 0});
    pass(0);
    pass(0);
    // `scripts` was not cleared, so 2 is the earlier change plus this one; the second pass added
    // neither an event nor a notification.
    EXPECT_EQ(drive_changes(), 2);
    EXPECT_EQ(toolkit.notifications,
              std::vector<std::string>{"A document was shared with you | ana@example.com shared doc-1 with you (editor)."});
}

}  // namespace
}  // namespace ostrel::gui
