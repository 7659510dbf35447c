// The first-use run's steps on the event-loop thread that the host and sync handlers share.
#pragma once

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::onboarding {

// "setup.progress" with the first-run payload of a fresh snapshot, then the tray.
void emit_setup_progress(GuiApp& app);

// After every host result and sync outcome of an active run: once the sync's result is known,
// every host has settled and no repeated sync runs, the run ends (successful when the sync
// succeeded; through the table's finish_first_use, else ended as failed). Otherwise, once every
// host has settled, the phase becomes "syncing"; then "setup.progress" and the state.
void settle_first_use(GuiApp& app);

}  // namespace ostrel::gui::onboarding
