/*
 * Drives the first-use run through the state held by the app, with no state of its own.
 * start_first_use fills the run's block and requests a sync; settle_first_use is then called as
 * results arrive and either waits, syncs once more or hands over to finish_first_use. Each step
 * changes the state first and takes a new snapshot afterwards, because a snapshot already taken
 * does not show later changes.
 */
#include "gui/onboarding/flow.hpp"

#include <algorithm>
#include <optional>

#include "brand.hpp"
#include "gui/app.hpp"
#include "gui/first_run/record.hpp"
#include "gui/onboarding.hpp"
#include "gui/state/first_run.hpp"
#include "integration/enrol/enrol.hpp"
#include "obs/event.hpp"

namespace ostrel::gui::onboarding {

namespace {

constexpr std::string_view kFlowTarget = "nimbrel_ostrel::gui::onboarding";

// The record of a finished run: each host's end and whether the sync step got done.
first_run::record::FirstRunRecord finished_run_record(const state::FirstRunBlock& run) {
    first_run::record::FirstRunRecord record;
    record.completed_at = first_run::record::completed_now();
    record.app_version = std::string(brand::current().version);
    for (const auto& host : run.hosts) record.hosts.push_back({host.kind, host.status, host.error});
    // Any status other than Done counts as not synced, so a run that completes on the strength of
    // one host still records sync_ok as false.
    record.sync_ok = run.sync == payload::FirstRunStatus::Done;
    return record;
}

// The page's view of the run from a fresh snapshot; none when it cannot be encoded.
std::optional<json::Value> progress_payload(const GuiApp& app) {
    // Both the snapshot and its conversion sit inside the try, but only the JSON library's
    // exceptions are caught; anything else reaches the caller.
    try {
        return json::Value(state::first_run_payload(state::snapshot(app.state())));
    } catch (const json::Value::exception& e) {
        LOG_WARN(kFlowTarget, "first-run progress serialize failed", {"error", std::string(e.what())});
        return std::nullopt;
    }
}

}  // namespace

void start_first_use(GuiApp& app) {
    std::vector<state::FirstRunHostSpec> hosts;
    for (const auto* adapter : app.adapters()) hosts.push_back({adapter->kind(), std::string(adapter->display_name())});
    if (const auto* claude = integration::enrol::claude_code_descriptor(app.context()->environment()))
        hosts.push_back({claude->kind, std::string(claude->display_name)});
    // A clock before 1970 is raised to 0 first, since casting -1 to an unsigned 64-bit number
    // would give 18446744073709551615.
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(app.now_unix(), 0));
    state::begin_first_run(app.state(), std::move(hosts), now);
    app.log_info("First use: syncing your organisation's settings…");
    emit_setup_progress(app);
    start_first_use_sync(app);
}

void complete_setup(GuiApp& app) {
    if (state::first_run_active(app.state())) return;
    // The flag in memory is set before the file is written, and mark_onboarded reports no failure,
    // so the flag stands even when the file could not be saved.
    state::set_setup_complete(app.state(), true);
    mark_onboarded(app.context()->environment());
    app.log_info("setup marked complete by user");
    app.publish_state();
}

void show_tray_notice(GuiApp& app) {
    const auto& env = app.context()->environment();
    if (first_run::record::tray_notice_shown(env)) return;
    first_run::record::mark_tray_notice_shown(env);
    app.notify(std::string(brand::current().display_name) + " is still running",
               "It keeps governing your agents from the notification area. Quit it from the tray menu to stop.");
}

void emit_setup_progress(GuiApp& app) {
    if (auto progress = progress_payload(app)) app.emit_event("setup.progress", *progress);
    app.refresh_tray();
}

void settle_first_use(GuiApp& app) {
    const auto run = state::snapshot(app.state()).first_run;
    const bool settled = !state::any_host_unsettled(run.hosts);
    // All three conditions must hold: a host still working, or a sync still under way, can yet
    // change the result. A failed sync skips the repeat even when reapply_needed is set and goes
    // straight to the finish.
    if (run.sync_result != state::SyncResult::None && settled && !run.sync_in_flight) {
        const bool succeeded = run.sync_result == state::SyncResult::Succeeded;
        if (succeeded && run.reapply_needed) {
            state::begin_first_use_reapply(app.state());
            app.log_info("First use: applying settings to newly installed agents…");
            return start_first_use_sync(app);
        }
        return finish_first_use(app, succeeded);
    }
    if (settled) state::set_first_run_phase(app.state(), payload::FirstRunPhase::Syncing);
    emit_setup_progress(app);
    app.publish_state();
}

void start_first_use_sync(GuiApp& app) {
    if (!state::any_host_unsettled(state::snapshot(app.state()).first_run.hosts))
        state::set_first_run_phase(app.state(), payload::FirstRunPhase::Syncing);
    state::set_first_run_sync(app.state(), payload::FirstRunStatus::Installing);
    emit_setup_progress(app);
    app.take_automatic_sync();
    emit::emit(app.sink(), UiEvent{ui_event::SyncRequested{}});
}

void finish_first_use(GuiApp& app, bool success) {
    // One finished host is enough: with success false and hosts Done and Failed, the run still
    // ends as Complete.
    const bool complete = success || state::any_host_done(state::snapshot(app.state()).first_run.hosts);
    state::end_first_run(app.state(), complete ? payload::FirstRunPhase::Complete : payload::FirstRunPhase::Failed);
    // The snapshot is taken again after end_first_run, so the record describes the ended run.
    first_run::record::write(finished_run_record(state::snapshot(app.state()).first_run), app.context()->environment());
    if (complete) app.log_info("First use: setup complete.");
    else app.log_error("First use: setup failed — see the errors above, then retry.");
    emit_setup_progress(app);
    app.publish_state();
}

}  // namespace ostrel::gui::onboarding
