// The first-use run's sync steps on the GUI state, each one locked step like the other setters.
#pragma once

#include "gui/state.hpp"

namespace ostrel::gui::state {

// The run's sync outcome: `sync_result` becomes `ok` (a failed result stays failed while a
// repeated sync was in flight), `sync_in_flight` false, `sync` "done" or "failed".
void record_first_run_sync(GuiState& shared, bool ok);
// `reapply_needed` false, `sync_in_flight` true: the run's sync is repeated.
void begin_first_use_reapply(GuiState& shared);
// An agent was installed during the run: once the run's sync has started (`sync` no longer
// "pending") it must run again before the run ends, so `reapply_needed` is set.
void mark_first_run_reapply(GuiState& shared);

}  // namespace ostrel::gui::state
