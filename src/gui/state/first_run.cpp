/*
 * Records the steps of the first-use run's sync, each as one shared.write call, so a reader
 * holding the lock never sees only part of a step.
 */
#include "gui/state/first_run.hpp"

namespace ostrel::gui::state {

void record_first_run_sync(GuiState& shared, bool ok) {
    shared.write([&](GuiState::Locked& l) {
        auto& run = l.state.first_run;
        // Must be read before sync_in_flight is cleared below. A repeat that succeeds after a
        // failure sets sync to Done but keeps sync_result Failed.
        const bool repeat_of_failure = run.sync_in_flight && run.sync_result == SyncResult::Failed;
        if (!repeat_of_failure) run.sync_result = ok ? SyncResult::Succeeded : SyncResult::Failed;
        run.sync_in_flight = false;
        run.sync = ok ? FirstRunStatus::Done : FirstRunStatus::Failed;
    });
}

void begin_first_use_reapply(GuiState& shared) {
    shared.write([](GuiState::Locked& l) {
        l.state.first_run.reapply_needed = false;
        l.state.first_run.sync_in_flight = true;
    });
}

void mark_first_run_reapply(GuiState& shared) {
    shared.write([](GuiState::Locked& l) {
        auto& run = l.state.first_run;
        if (run.sync != FirstRunStatus::Pending) run.reapply_needed = true;
    });
}

}  // namespace ostrel::gui::state
