#include "gui/onboarding/flow.hpp"

#include <chrono>

#include "brand.hpp"
#include "gui/app.hpp"
#include "gui/first_run/record.hpp"
#include "gui/state/first_run.hpp"
#include "rfc3339.hpp"

namespace ostrel::gui::onboarding {

namespace {

// The record of a finished run: each host's end and whether the sync step got done.
first_run::record::FirstRunRecord finished_run_record(const state::FirstRunBlock& run) {
    first_run::record::FirstRunRecord record;
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    record.completed_at = rfc3339::format_numeric_offset(now);
    record.app_version = std::string(brand::current().version);
    for (const auto& host : run.hosts) record.hosts.push_back({host.kind, host.status, host.error});
    record.sync_ok = run.sync == payload::FirstRunStatus::Done;
    return record;
}

}  // namespace

void emit_setup_progress(GuiApp& app) {
    app.emit_event("setup.progress", json::Value(state::first_run_payload(state::snapshot(app.state()))));
    app.refresh_tray();
}

void settle_first_use(GuiApp& app) {
    const auto run = state::snapshot(app.state()).first_run;
    const bool settled = !state::any_host_unsettled(run.hosts);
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
    const bool complete = success || state::any_host_done(state::snapshot(app.state()).first_run.hosts);
    state::end_first_run(app.state(), complete ? payload::FirstRunPhase::Complete : payload::FirstRunPhase::Failed);
    first_run::record::write(finished_run_record(state::snapshot(app.state()).first_run), app.context()->environment());
    if (complete) app.log_info("First use: setup complete.");
    else app.log_error("First use: setup failed — see the errors above, then retry.");
    emit_setup_progress(app);
    app.publish_state();
}

}  // namespace ostrel::gui::onboarding
