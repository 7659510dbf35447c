// The dispatcher's own cases against fake adapters, a fake window and a fake handler table:
// what each answers the page (the reply scripts), the activity lines it writes, the events it
// posts, and the order in which queued events are handled.
#include "gui/dispatch.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "gui/loop/gui_app_home.hpp"

namespace ostrel::gui {
namespace {

namespace e = ui_event;
using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;
using Lines = std::vector<std::string>;
using Events = std::vector<std::string>;

// The mount noted before each dispatch and the one in every reply target must agree, otherwise the
// bus would treat the replies as meant for a replaced page. Raw request texts below repeat it as
// 7.
constexpr std::uint64_t kMount = 7;

class GuiDispatch : public testing::GuiAppHome {
protected:
    // Fills the table before any test body runs. Tests that change handlers afterwards call
    // restart_app() before they rely on the change.
    GuiDispatch() {
        handlers.open_settings = [this](GuiApp&) { ++settings_opened; };
        // Resolves a host to the fake adapter of the same kind, and to null for a host that has no
        // fake.
        handlers.refresh_host = [this](GuiApp&, HostKind host, std::string_view, const ReplyTo&) -> const integration::HostApp* {
            for (auto* adapter : {&codex, &codex_cli})
                if (adapter->kind() == host) return adapter;
            return nullptr;
        };
    }

    // Dispatches `event` and returns the activity lines it wrote.
    Lines dispatch(UiEvent event) {
        // Remembers how many lines exist so that only the tail written by this event is returned;
        // earlier dispatches in the same test do not show up.
        const auto before = activity_lines().size();
        // Makes kMount the current page first, so that replies aimed at it are delivered.
        app().note_mount(kMount);
        dispatch::gui_dispatch(app(), std::move(event));
        auto lines = activity_lines();
        return Lines(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    }
    static ReplyTo reply(std::uint64_t id) { return ReplyTarget{kMount, id}; }
    // Builds the expected script with the production functions, so these tests check which answer
    // is sent and to which id, not its byte layout.
    static std::string replied(std::uint64_t id, const std::expected<json::Value, OstrelError>& answer) {
        return emit::reply_script(kMount, id, emit::reply_payload(answer));
    }
    static std::string error_event(const OstrelError& error) { return emit::emit_script("error", json::Value(error)); }

    testing::FakeAdapter codex{HostKind::Codex, "Codex"};
    testing::FakeAdapter codex_cli{HostKind::CodexCli, "Codex CLI"};
    int settings_opened = 0;
};

TEST_F(GuiDispatch, AgentActionsAnswerLogAndAskForAProbeAfterEveryOutcomeButAFailure) {
    {
        // The inner block releases the write lock before the dispatch, which has to look at the
        // same state.
        auto guard = state::write_lock(app().state());
        // Codex counts as enabled because it is in the last sync. Removing the CLI would take away
        // configuration that Codex still uses, so the next uninstall is answered with
        // retained_for.
        guard.state.last_sync_hosts = {HostKind::Codex};
    }
    EXPECT_EQ(dispatch(UiEvent{e::AgentUninstall{HostKind::CodexCli, reply(1)}}),
              Lines{"[codex-cli] shares its configuration with codex, which is still enabled; nothing removed"});
    EXPECT_EQ(scripts, (std::vector<std::string>{replied(1, json::Value{{"removed", false}, {"retained_for", "codex"}})}));
    // The adapter is never asked to remove anything in the shared case.
    EXPECT_EQ(codex_cli.removals, 0);
    // A probe is requested even though nothing was removed, since the request itself did not fail.
    EXPECT_EQ(posted(), Events{"Host.ProbeRequested codex-cli Manual"});

    scripts.clear();
    codex.removal = integration::RemovalOutcome{integration::RemovalOutcome::Removed{"/home/u/.codex/config.toml"}};
    // Codex is in the last sync but the CLI is not, so no other host holds on to the configuration
    // and the removal goes ahead.
    EXPECT_EQ(dispatch(UiEvent{e::AgentUninstall{HostKind::Codex, reply(2)}}),
              Lines{"[codex] removed from /home/u/.codex/config.toml"});
    EXPECT_EQ(scripts, (std::vector<std::string>{
                           replied(2, json::Value{{"removed", true}, {"path", "/home/u/.codex/config.toml"}})}));
    EXPECT_EQ(posted(), Events{"Host.ProbeRequested codex Manual"});

    scripts.clear();
    // A manual step is a successful answer with removed false and the instruction, not an error,
    // so no error event is expected.
    codex.removal = integration::RemovalOutcome{integration::RemovalOutcome::LeftForUser{"delete the [gateway] table"}};
    EXPECT_EQ(dispatch(UiEvent{e::AgentUninstall{HostKind::Codex, reply(3)}}),
              Lines{"[codex] removal needs a manual step: delete the [gateway] table"});
    EXPECT_EQ(scripts, (std::vector<std::string>{replied(
                           3, json::Value{{"removed", false}, {"instruction", "delete the [gateway] table"}})}));
    EXPECT_EQ(posted(), Events{"Host.ProbeRequested codex Manual"});

    scripts.clear();
    const integration::HostAppError denied{
        integration::HostAppError::Io{io::error(io::ErrorKind::PermissionDenied, "config.toml: permission denied")}};
    codex.removal = std::unexpected(denied);
    EXPECT_EQ(dispatch(UiEvent{e::AgentUninstall{HostKind::Codex, reply(4)}}),
              Lines{"[codex] removal failed: " + denied.text()});
    // A permission error from the adapter reaches the page as Unauthorized in the host scope. The
    // page's message names the host in words, while the activity line keeps the bracketed host
    // prefix.
    const auto refused = OstrelError::of(ErrorScope::Host, ErrorCode::Unauthorized, "could not remove Codex: " + denied.text());
    EXPECT_EQ(scripts, (std::vector<std::string>{error_event(refused), replied(4, std::unexpected(refused))}));
    // A failed removal is the one outcome here that asks for no probe.
    EXPECT_EQ(posted(), Events{});
}

TEST_F(GuiDispatch, AgentOpenOpenConfigAndEnrolAnswerAsTheirOutcomes) {
    // Opening a host has nothing to report, so the reply is an empty object rather than null.
    EXPECT_EQ(dispatch(UiEvent{e::AgentOpen{HostKind::Codex, reply(1)}}), Lines{"opened host Codex"});
    EXPECT_EQ(scripts, std::vector<std::string>{replied(1, json::Value::object())});

    scripts.clear();
    // The fake has no config path yet. The same message serves as the activity line, the error
    // event and the reply.
    const auto missing = OstrelError::of(ErrorScope::Host, ErrorCode::NotFound, "open-config: no resolved config path for Codex");
    EXPECT_EQ(dispatch(UiEvent{e::AgentOpenConfig{HostKind::Codex, reply(2)}}), Lines{missing.message});
    EXPECT_EQ(scripts, (std::vector<std::string>{error_event(missing), replied(2, std::unexpected(missing))}));

    scripts.clear();
    codex.config_path = "/home/u/.codex/config.toml";
    EXPECT_EQ(dispatch(UiEvent{e::AgentOpenConfig{HostKind::Codex, reply(3)}}),
              Lines{"opened config for Codex at /home/u/.codex/config.toml"});
    EXPECT_EQ(toolkit.opened, std::vector<std::string>{"/home/u/.codex/config.toml"});
    EXPECT_EQ(scripts, std::vector<std::string>{replied(3, json::Value{{"path", "/home/u/.codex/config.toml"}})});

    // Only Claude Code is enrolled through its settings file: nothing else is touched.
    scripts.clear();
    const auto not_enrolled =
        OstrelError::of(ErrorScope::Host, ErrorCode::InvalidArgs, "codex is not enrolled through its settings file");
    // This refusal goes to the page only; unlike the missing config path it writes no activity
    // line.
    EXPECT_EQ(dispatch(UiEvent{e::AgentEnrol{HostKind::Codex, reply(4)}}), Lines{});
    EXPECT_EQ(scripts, (std::vector<std::string>{error_event(not_enrolled), replied(4, std::unexpected(not_enrolled))}));
    EXPECT_EQ(codex.removals, 0);
    EXPECT_EQ(posted(), Events{});

    // Without host resolution in the table an action is not available.
    handlers.refresh_host = nullptr;
    restart_app();
    scripts.clear();
    const auto unavailable = OstrelError::of(ErrorScope::Host, ErrorCode::Internal, "agent.open: not available in this build");
    EXPECT_EQ(dispatch(UiEvent{e::AgentOpen{HostKind::Codex, reply(5)}}), Lines{});
    EXPECT_EQ(scripts, (std::vector<std::string>{error_event(unavailable), replied(5, std::unexpected(unavailable))}));
}

TEST_F(GuiDispatch, CancelRepliesWhetherSomethingRanAndWritesALineOnlyThen) {
    // Nothing is running, so the reply says false and no line is written.
    EXPECT_EQ(dispatch(UiEvent{e::CancelInFlight{0, reply(1)}}), Lines{});
    const auto sync = state::start_in_flight(app().state(), state::InFlightKind::Sync);
    EXPECT_EQ(dispatch(UiEvent{e::CancelInFlight{0, reply(2)}}), Lines{"Cancelled sync"});
    // The handle returned by start_in_flight sees the cancellation, which is how the running work
    // learns that it should stop.
    EXPECT_TRUE(sync->is_cancelled());
    // Cancelling everything answers true and uses the general wording, even though the sync has
    // already been cancelled.
    EXPECT_EQ(dispatch(UiEvent{e::CancelInFlight{e::kCancelAll, reply(3)}}), Lines{"Cancelled in-flight tasks"});
    // Without a reply target the line is still written but no script goes out, so four cancels
    // leave three replies.
    EXPECT_EQ(dispatch(UiEvent{e::CancelInFlight{e::kCancelAll, std::nullopt}}), Lines{"Cancelled in-flight tasks"});
    EXPECT_EQ(scripts, (std::vector<std::string>{replied(1, json::Value{{"cancelled", false}}),
                                                 replied(2, json::Value{{"cancelled", true}}),
                                                 replied(3, json::Value{{"cancelled", true}})}));
}

TEST_F(GuiDispatch, PageEventsStatisticsAndIpcRequestsReachTheWebview) {
    const feedback::LogEntry entry{4, 1700000000, feedback::ActivityLevel::Warn, "proxy slow"};
    // ordered_json keeps keys in insertion order, and the literal script expected below depends on
    // that order.
    nlohmann::ordered_json line = entry;
    dispatch(UiEvent{e::IpcEmit{"log", line}});
    dispatch(UiEvent{e::ProxyStatsTick{}});
    dispatch(UiEvent{e::SyncStep{sync::SyncProgress{"plugins", "tools", 2, 5}}});
    // The default table does not know this command. The failure is returned as a reply alone, with
    // no error event beside it, unlike the failed agent actions.
    dispatch(UiEvent{e::IpcInbound{R"({"id":9,"mount":7,"cmd":"nope"})"}});
    EXPECT_EQ(scripts,
              (std::vector<std::string>{
                  R"(window.__ostrel && window.__ostrel.emit && window.__ostrel.emit("log", {"id":4,"ts_unix":1700000000,"level":"warn","line":"proxy slow"});)",
                  emit::emit_script("proxy.stats", json::Value(payload::ProxyStatsPayload{})),
                  emit::emit_script("sync.progress", emit::sync_step_payload("plugins", "tools", 2, 5)),
                  replied(9, std::unexpected(OstrelError::not_found("unknown command: nope"))),
              }));

    scripts.clear();
    // This replacement echoes the command name, which shows that the parsed request reaches the
    // table's own function.
    handlers.dispatch_ipc = [](GuiApp&, std::uint64_t, std::uint64_t, const std::string& cmd,
                               const json::Value&) -> ipc_runtime::DispatchResult { return json::Value{{"cmd", cmd}}; };
    restart_app();
    dispatch(UiEvent{e::IpcInbound{R"({"id":10,"mount":7,"cmd":"settings.get"})"}});
    EXPECT_EQ(scripts, std::vector<std::string>{replied(10, json::Value{{"cmd", "settings.get"}})});
}

TEST_F(GuiDispatch, WindowCasesOpenFocusOrRecordTheDeviceAction) {
    dispatch(UiEvent{e::FocusWindow{}});
    EXPECT_EQ(settings_opened, 1);

    // Copies only the pending action into the published payload, so recording that action is the
    // change the page is told about.
    handlers.state_view = [](GuiApp&, const state::AppState& s) {
        payload::StatePayload view;
        view.pending_device_action = s.pending_device_action;
        return view;
    };
    restart_app();
    dispatch(UiEvent{e::OpenDeviceAction{payload::DeviceAction::Purge}});
    // The counter belongs to the fixture, so it carries on across restart_app(): one from the
    // focus event, one from the device action.
    EXPECT_EQ(settings_opened, 2);
    EXPECT_EQ(state::snapshot(app().state()).pending_device_action, payload::DeviceAction::Purge);
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(scripts[0].find(R"(emit("state.changed")"), std::string::npos) << scripts[0];

    dispatch(UiEvent{e::RevealApplication{}});
    ASSERT_EQ(toolkit.revealed.size(), 1u);
    // On Linux /proc/self/exe links to the running binary, so the path revealed must be the test
    // program itself.
    EXPECT_EQ(std::filesystem::path(toolkit.revealed[0]), std::filesystem::canonical("/proc/self/exe"));

    const auto plugins = dir / "org-plugins";
    // Points the plugin directory at the test's own folder, so the event opens a known path
    // instead of one on the machine.
    home.set(brand::env_var("ORG_PLUGINS_SYSTEM"), plugins.string());
    EXPECT_EQ(dispatch(UiEvent{e::OpenConfigFolder{}}), Lines{});
    EXPECT_EQ(toolkit.opened, std::vector<std::string>{plugins.string()});
}

TEST_F(GuiDispatch, QuitStopsTheFocusServerAndEndsTheLoop) {
    // Fails on stop, to show that a server that will not shut down cannot keep the application
    // from quitting.
    struct RefusingServer final : FocusServer {
        std::uint16_t port() const override { return 1; }
        std::expected<void, std::string> stop() override { return std::unexpected(std::string("port still bound")); }
    };
    app().focus_server() = std::make_unique<RefusingServer>();
    EXPECT_EQ(dispatch(UiEvent{e::Quit{}}), Lines{"settings server did not stop cleanly: port still bound"});
    EXPECT_EQ(toolkit.quits, 1);
    // The server is dropped even though stopping it failed. The second Quit therefore has nothing
    // to stop and writes no line, but it still asks the toolkit to quit.
    EXPECT_FALSE(app().focus_server());
    EXPECT_EQ(dispatch(UiEvent{e::Quit{}}), Lines{});
    EXPECT_EQ(toolkit.quits, 2);
}

TEST_F(GuiDispatch, EventsFromThreeThreadsKeepEachProducersOrderAndLaterPostsWaitForTheNextWake) {
    // Posted while the loop is busy: nothing is handled until it takes the queue.
    std::vector<std::thread> producers;
    for (int producer = 0; producer < 3; ++producer)
        producers.emplace_back([this, producer] {
            // Producer 0 posts four events and the others three each, ten in all, and every post
            // wakes the loop once.
            for (int n = 0; n < (producer == 0 ? 4 : 3); ++n)
                emit::emit(sink, UiEvent{e::IpcEmit{fmt::format("p{}", producer), json::Value(n)}});
        });
    for (auto& producer : producers) producer.join();
    EXPECT_EQ(toolkit.wakes.load(), 10);

    // A handler that posts while it runs: its event waits for the next wake.
    handlers.handle_request = [](GuiApp& app, UiEvent event) -> std::optional<UiEvent> {
        // Only the single event with channel p0 and payload 0 matches, so exactly one extra event
        // is posted and it cannot trigger another. Returning the event lets normal handling go on.
        if (const auto* page = event.as<e::IpcEmit>(); page && page->channel == "p0" && page->payload == 0)
            emit::emit(app.sink(), UiEvent{e::IpcEmit{"later", nullptr}});
        return event;
    };
    // The ten events queued before the restart must survive it, since the next wake is expected to
    // handle them all.
    restart_app();
    app().proxy_wake_up();
    std::map<std::string, std::vector<int>> seen;
    for (const auto& script : scripts) {
        // Skips the six characters of emit(" and takes two, giving "p0". The extra event would
        // show up as "la", so the map comparison also proves that it was not handled in this wake.
        const auto channel = script.substr(script.find("emit(\"") + 6, 2);
        // Reads the one character before the last closing parenthesis, so it works for
        // single-digit payloads only; here they run from 0 to 3.
        seen[channel].push_back(script[script.rfind(')') - 1] - '0');
    }
    // Grouped by producer because the interleaving between threads is not fixed; only the order
    // within each producer is guaranteed.
    EXPECT_EQ(seen, (std::map<std::string, std::vector<int>>{{"p0", {0, 1, 2, 3}}, {"p1", {0, 1, 2}}, {"p2", {0, 1, 2}}}));
    scripts.clear();
    app().proxy_wake_up();
    EXPECT_EQ(scripts, std::vector<std::string>{emit::emit_script("later", nullptr)});
}

TEST(GuiSink, EveryPostWakesOnceAndOnceTheLoopHasGoneWakesNothing) {
    int wakes = 0;
    auto wake = std::make_shared<emit::LoopWake>([&] { ++wakes; });
    const emit::UiSink sink(wake);
    emit::emit(sink, UiEvent{e::Quit{}});
    // The clone shares both the queue and the wake with the original: it wakes the same loop, and
    // its event is later taken from the first sink.
    emit::emit(emit::clone_sink(sink), UiEvent{e::StateRefreshed{}});
    EXPECT_EQ(wakes, 2);
    // After this a post is still queued but no longer calls the wake function, so the count stays
    // at 2 while the third event turns up in take_all().
    wake->disconnect();
    emit::emit(sink, UiEvent{e::Quit{}});
    EXPECT_EQ(wakes, 2);
    std::vector<std::string> taken;
    for (const auto& event : sink.take_all()) taken.emplace_back(event.name());
    EXPECT_EQ(taken, (std::vector<std::string>{"Quit", "StateRefreshed", "Quit"}));
    // Taking the events empties the queue, so none is handed out twice.
    EXPECT_TRUE(sink.take_all().empty());
}

}  // namespace
}  // namespace ostrel::gui
