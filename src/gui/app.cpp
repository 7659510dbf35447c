/*
 * Carries out the event loop's callbacks for the GUI. Tray events are dispatched at once, while
 * most work found by the timer pass is posted to the sink and dispatched on a later wake-up, so a
 * pass decides from state that its own posts have not yet changed. The tray, the window, the drive
 * feed and many handlers may be missing and are tested before use. Saved stamps, flags and
 * notification keys keep repeated passes from repeating their effects.
 */
#include "gui/app.hpp"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "gui/handlers/host_probes.hpp"
#include "gui/onboarding/flow.hpp"
#include "gui/window/desktop.hpp"
#include "i18n.hpp"
#include "stdio.hpp"

namespace ostrel::gui {

namespace {

// Timer-pass thresholds, in whole seconds.
constexpr std::int64_t kResumeGapSeconds = 60;
constexpr std::int64_t kProbeIntervalSeconds = 30;
// One less than the probe interval because the test is "at most": a snapshot aged 29 s is still
// fresh, and one aged 30 s is probed again.
constexpr std::int64_t kHostProbeFreshSeconds = 29;
constexpr std::int64_t kFirstUseTimeoutSeconds = 300;
constexpr std::uint8_t kDriveConflictKey = 3;
constexpr std::uint8_t kDriveEditorsKey = 4;
// How long the app's end waits for its cancelled jobs.
constexpr auto kJobDrainLimit = std::chrono::seconds(10);

std::chrono::milliseconds boot_clock_now() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // Whole milliseconds, rounded down: 12 s and 345,678,900 ns give 12345. The cast comes before
    // the multiplication, which would overflow a 32-bit time_t after about 24 days.
    return std::chrono::milliseconds(static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000);
}

// Ready counts as busy too, so the timer pass starts no automatic run on top of an update in that
// phase.
bool update_busy(const handlers::update::UpdateUiState& update) {
    namespace u = handlers::update;
    return std::holds_alternative<u::Downloading>(update.phase) || std::holds_alternative<u::Installing>(update.phase) ||
           std::holds_alternative<u::Ready>(update.phase);
}

}  // namespace

Clocks system_clocks() {
    return Clocks{boot_clock_now, [] { return static_cast<std::int64_t>(feedback::unix_now().seconds); }};
}

// Members are initialised in the order the class declares them, and some read earlier ones: the
// state store and bus need context_, stats_tick_ needs clocks_, and last_timer_pass_ copies
// stats_tick_. Keep that order when moving a field.
GuiApp::GuiApp(GuiParts parts)
    : context_(std::move(parts.context)),
      toolkit_(parts.toolkit),
      sink_(std::move(parts.sink)),
      handlers_(std::move(parts.handlers)),
      adapters_(std::move(parts.adapters)),
      clocks_(std::move(parts.clocks)),
      update_gate_(std::move(parts.update_gate)),
      state_(state::GuiState::create(context_)),
      bus_(context_->activity()),
      stats_tick_(clocks_.boot()),
      last_timer_pass_(stats_tick_) {
    if (!update_gate_) {
        // The lambda holds the guard itself and not the app, so it doesn't depend on this object's
        // address.
        update_gate_ = [guard = context_->update_guard()](update::automatic::UpdateTrigger trigger) {
            return update::automatic::begin_run(guard, trigger);
        };
    }
    // Done last, in the body, because the factory receives the app itself and every other member
    // is initialised by now.
    if (handlers_.drive_feed) drive_feed_ = handlers_.drive_feed(*this);
}

GuiApp::~GuiApp() {
    // The handlers' jobs hold the context: cancelled and awaited here, so that none of them
    // outlives the app or drops the context's last reference on one of the runtime's threads.
    const auto& jobs = context_->task_owner();
    if (jobs.running() == 0) return;
    jobs.cancel_all();
    // The wait is bounded, so a job that ignores its cancellation delays the exit by about ten
    // seconds at most; a failed wait and an unfinished drain are both logged.
    const auto drained = context_->block_on(jobs.drain(kJobDrainLimit));
    if (!drained || !*drained)
        stdio::warn_to_log(fmt::format("gui: {} background jobs still running at exit", jobs.running()));
}

void GuiApp::new_events(StartCause cause) {
    if (cause == StartCause::Init || !tray_) return;
    for (auto& event : tray_->drain_events()) dispatch::gui_dispatch(*this, std::move(event));
}

void GuiApp::can_create_surfaces() {
    if (!tray_) {
        const auto& proxy = context_->proxy();
        if (proxy.token_cache && handlers_.start_sign_in_watcher) handlers_.start_sign_in_watcher(*this, proxy.token_cache);
        if (handlers_.build_tray) {
            // A failed build is only logged: tray_ stays empty, and later tray steps are skipped.
            auto built = handlers_.build_tray(*this, state::snapshot(*state_));
            if (built) tray_ = std::move(*built);
            else stdio::warn_to_log("gui: tray init failed: " + built.error().text());
        }
    }
    refresh_tray();
    // Dispatched directly, so the settings window is asked for before the gateway probe posted
    // next is handled.
    dispatch::gui_dispatch(*this, UiEvent{ui_event::OpenSettings{}});
    post(UiEvent{ui_event::GatewayProbeRequested{}});
    handlers::request_host_probes(sink_, adapters_);
}

void GuiApp::window_event(std::uint64_t window_id, const WindowEvent& event) {
    // Also protects the branches below, which use window_ without testing it.
    if (!window_ || window_->id() != window_id) return;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, window_event::Resized>) {
                window_->set_webview_bounds(e.width, e.height);
                persist_window_geometry();
            } else if constexpr (std::is_same_v<E, window_event::CloseRequested>) {
                persist_window_geometry();
                // Closing only hides the window: the object stays, and the app goes on running.
                window_->hide();
                onboarding::show_tray_notice(*this);
            } else if constexpr (std::is_same_v<E, window_event::Focused>) {
                if (e.focused) window_->focus_webview();
            } else if constexpr (std::is_same_v<E, window_event::ScaleFactorChanged>) {
                // This event carries no size, so the webview's new bounds are read from the
                // window.
                const auto [width, height] = window_->inner_size();
                window_->set_webview_bounds(width, height);
            } else if constexpr (std::is_same_v<E, window_event::ThemeChanged>) {
                window_->set_dark_mode(e.dark);
                emit_event("os.theme-changed", json::Value{{"theme", e.dark ? "dark" : "light"}});
            }
        },
        event);
}

void GuiApp::persist_window_geometry() {
    const auto geometry = window_->geometry();
    if (last_saved_geometry_ == geometry) return;
    // The geometry is remembered only after a successful save; after a failure, the next resize or
    // close tries again even if nothing moved.
    if (window_->save_geometry(geometry)) last_saved_geometry_ = geometry;
}

void GuiApp::proxy_wake_up() {
    // The queue is taken before the first dispatch, so events that handlers post meanwhile wait
    // for another wake-up.
    for (auto& event : sink_.take_all()) dispatch::gui_dispatch(*this, std::move(event));
}

void GuiApp::about_to_wait() {
    namespace e = ui_event;
    // 1. The gap since the previous pass, on the clock that keeps counting through a sleep.
    const auto boot_now = clocks_.boot();
    // Whole seconds, rounded down: a gap of 59,999 ms counts as 59 and is no resume, while 60,000
    // ms is. The first pass measures from construction.
    const std::int64_t gap = boot_now > last_timer_pass_ ? (boot_now - last_timer_pass_).count() / 1000 : 0;
    last_timer_pass_ = boot_now;
    const bool resumed = gap >= kResumeGapSeconds;
    const std::int64_t now = clocks_.wall_unix();
    // A stamp in the future, as after the wall clock was set back, has age 0 and so looks fresh
    // rather than negative.
    const auto age = [now](std::int64_t then) { return now > then ? now - then : std::int64_t{0}; };

    // 2. The gateway probe. Requests nobody in this build takes are not posted: the pass after
    // every batch would post them again at once and the loop would never rest.
    const auto request_taken = [this](UiEvent request) {
        // Without a takes_request filter, a request handler is assumed to take every request.
        return handlers_.handle_request && (!handlers_.takes_request || handlers_.takes_request(request));
    };
    const bool hosts_taken = static_cast<bool>(handlers_.handle_host);
    const auto gateway = state::snapshot(*state_);
    const auto& status = gateway.gateway_status;
    bool gateway_due = false;
    if (resumed) {
        log_info("resumed from sleep — re-probing gateway and hosts");
        if (hosts_taken) handlers::request_host_probes(sink_, adapters_);
        // After a resume the age of the last probe doesn't matter; only a probe already running
        // holds back a new one.
        gateway_due = !status.probing();
    } else if (std::holds_alternative<payload::GatewayStatus::Unknown>(status.value)) {
        gateway_due = true;
    } else {
        gateway_due = !status.probing() &&
                      (!gateway.last_probe_at_unix || age(*gateway.last_probe_at_unix) >= kProbeIntervalSeconds);
    }
    if (gateway_due && request_taken(UiEvent{e::GatewayProbeRequested{}})) post(UiEvent{e::GatewayProbeRequested{}});

    // 3. The automatic sync, once per run.
    if (request_taken(UiEvent{e::SyncRequested{}}) && !automatic_sync_taken_ && status.reachable() &&
        gateway.verified_identity && gateway.pat_present && !gateway.sync_in_flight) {
        // Set along with the post, since the queued request has not yet raised sync_in_flight and
        // the next pass could otherwise ask again.
        automatic_sync_taken_ = true;
        log_info("auto-sync on startup (rehydrating managed MCP registry)…");
        post(UiEvent{e::SyncRequested{}});
    }

    // 4. Host probes; 5. the proxy probe.
    const auto hosts = state::snapshot(*state_);
    // With no host handler the loop runs over an empty list, so no probe is posted that nobody
    // would take.
    for (const auto* adapter : hosts_taken ? adapters_ : std::vector<const integration::HostApp*>{}) {
        const auto kind = adapter->kind();
        if (const auto entry = hosts.hosts.find(kind); entry != hosts.hosts.end()) {
            if (entry->second.probe_in_flight) continue;
            const auto& snapshot = entry->second.snapshot;
            // A host without an entry or a snapshot gets past these checks and is probed at once.
            if (snapshot && age(static_cast<std::int64_t>(snapshot->probed_at_unix)) <= kHostProbeFreshSeconds) continue;
        }
        post(host_probe(kind, ProbeCause::Tick));
    }
    if (hosts_taken && !hosts.proxy_probe_in_flight &&
        age(static_cast<std::int64_t>(hosts.proxy_health.probed_at_unix)) >= kProbeIntervalSeconds)
        post(UiEvent{e::Host{HostEvent{host_event::ProxyProbeRequested{}}}});

    // 6. The automatic update, when this build has its job.
    if (handlers_.start_auto_update) {
        const auto update = state::snapshot(*state_);
        if (update.gateway_status.reachable() && update.verified_identity && !update_busy(update.update)) {
            // The gate is asked last, because a grant yields a ticket that must go to the job; an
            // unreachable gateway or a busy update never gets that far.
            auto granted = update_gate_(resumed ? update::automatic::UpdateTrigger::Wake
                                                : update::automatic::UpdateTrigger::Schedule);
            if (granted) handlers_.start_auto_update(*this, std::move(*granted));
        }
    }

    // 7. The first-use time-out; 8. the drive status.
    first_use_timeout(now);
    drive_step();

    // 9. The statistics tick, once per whole second. (10: the loop's one-second timer wakes it.)
    if (boot_now - stats_tick_ >= std::chrono::seconds(1)) {
        // Set to the present rather than moved on by one second, so a pass that comes 3.5 s late
        // posts one tick, not three.
        stats_tick_ = boot_now;
        post(UiEvent{e::ProxyStatsTick{}});
    }
}

void GuiApp::first_use_timeout(std::int64_t now) {
    const auto run = state::snapshot(*state_).first_run;
    // A run started at 1000 goes on at 1299 and times out at 1300. A start later than now, after a
    // clock change, is not timed out.
    if (!run.active || now < static_cast<std::int64_t>(run.started_at) ||
        now - static_cast<std::int64_t>(run.started_at) < kFirstUseTimeoutSeconds)
        return;
    const auto timed_out = "timed out after " + std::to_string(kFirstUseTimeoutSeconds) + "s";
    for (const auto& host : run.hosts) {
        using S = payload::FirstRunStatus;
        // Only hosts still under way are failed; any other status is kept, so finished hosts keep
        // their result.
        if (host.status == S::Pending || host.status == S::Probing || host.status == S::Generating ||
            host.status == S::Installing)
            state::set_first_run_host(*state_, host.kind, S::Failed, timed_out);
    }
    log_warn("First use: setup timed out; continuing with what succeeded.");
    // One of these two must end the run: while it stays active, every later pass would time it out
    // again.
    if (handlers_.finish_first_use) handlers_.finish_first_use(*this, false);
    else state::end_first_run(*state_, payload::FirstRunPhase::Failed);
}

void GuiApp::drive_step() {
    if (!drive_feed_) return;
    // The call marks the status as seen, so a report must be used completely here; the next pass
    // won't return it again.
    auto report = drive_feed_->changed();
    if (!report) return;
    emit_event("drive.changed", report->payload);
    if (tray_) tray_->set_drive_line(report->tray_line);
    if (!report->conflicts.empty()) {
        // One notification stands for all conflicts and names the last; its key stays set until a
        // report has none.
        const auto& last = report->conflicts.back();
        notify_once(kDriveConflictKey, i18n::t("drive-conflict-title"),
                    i18n::t_args("drive-conflict-body", {{"path", last.path}, {"sibling", last.sibling}}));
    } else {
        // Despite its name this call clears the key, so a conflict that appears after a clean
        // report is notified again.
        mark_notified(kDriveConflictKey);
    }
    if (report->editing > 0) {
        const auto count = std::to_string(report->editing);
        notify_once(kDriveEditorsKey, i18n::t("drive-editor-title"), i18n::t_args("drive-editor-body", {{"count", count}}));
    } else {
        mark_notified(kDriveEditorsKey);
    }
    for (const auto& notice : report->notices)
        if (notice.stamp > drive_notice_mark_) notify(notice.title, notice.body);
    // With the mark at 5, notices stamped 4, 6 and 7 show the last two and move the mark to 7. The
    // maximum keeps it from going back, which would show old notices again.
    if (!report->notices.empty()) drive_notice_mark_ = std::max(drive_notice_mark_, report->notices.back().stamp);
}

void GuiApp::refresh_tray() {
    if (!tray_) return;
    if (auto refreshed = tray_->refresh_menu(state::snapshot(*state_)); !refreshed)
        log_error("tray update failed: " + refreshed.error().text());
}

integration::ProfileFacts GuiApp::probe_host_profiles() const {
    return integration::host_app::probe::profile_facts(integration::host_context(*context_));
}

void GuiApp::notify_once(std::uint8_t key, const std::string& title, const std::string& body) {
    // insert reports false for a key already in the set, so the test and the marking are one step.
    if (!notified_.insert(key).second) return;
    notify(title, body);
}

void GuiApp::notify(const std::string& title, const std::string& body) { window::notify(*toolkit_, title, body); }

void GuiApp::publish_state() {
    if (!handlers_.state_view) return;
    bus_.publish_state(handlers_.state_view(*this, state::snapshot(*state_)));
}

void GuiApp::emit_host_changed(HostKind host) {
    // Without a row handler the event is still emitted, with no row.
    emit::emit_host_changed(bus_, handlers_.host_row ? handlers_.host_row(*this, host) : std::nullopt);
}

}  // namespace ostrel::gui
