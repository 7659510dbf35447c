#include "gui/onboarding/flow.hpp"

#include "gui/app.hpp"

namespace ostrel::gui::onboarding {

void emit_setup_progress(GuiApp& app) {
    app.emit_event("setup.progress", json::Value(state::first_run_payload(state::snapshot(app.state()))));
    app.refresh_tray();
}

void settle_first_use(GuiApp& app) {
    const auto run = state::snapshot(app.state()).first_run;
    const bool hosts_settled = !state::any_host_unsettled(run.hosts);
    if (run.sync_result != state::SyncResult::None && hosts_settled && !run.sync_in_flight) {
        const bool success = run.sync_result == state::SyncResult::Succeeded;
        if (app.handlers().finish_first_use) app.handlers().finish_first_use(app, success);
        else state::end_first_run(app.state(), payload::FirstRunPhase::Failed);
        return;
    }
    if (hosts_settled) state::set_first_run_phase(app.state(), payload::FirstRunPhase::Syncing);
    emit_setup_progress(app);
    app.publish_state();
}

}  // namespace ostrel::gui::onboarding
