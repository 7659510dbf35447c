// The first-use run on the event-loop thread: its start, the page's "setup.progress", settling
// after every sync outcome and host result, repeating the sync for agents installed after it
// started, and ending the run; with the wizard's "setup.complete" and the once-per-machine
// notice when the window first closes.
#pragma once

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::onboarding {

// FirstRunStart: the run over every registered adapter in key order, then Claude Code when it
// is detected on the machine; "First use: syncing your organisation's settings…",
// "setup.progress", then the run's sync.
void start_first_use(GuiApp& app);

// SetupComplete: nothing while a run is active; otherwise the onboarded flag, "onboarded.json",
// "setup marked complete by user" and the state.
void complete_setup(GuiApp& app);

// The window's close step: when "tray-notice.json" does not exist it is written and the
// notification "<display name> is still running" shown, so it shows once per machine.
void show_tray_notice(GuiApp& app);

// "setup.progress" with the first-run view of a fresh snapshot, then the tray. A view that
// cannot be encoded logs WARN "first-run progress serialize failed" and sends nothing.
void emit_setup_progress(GuiApp& app);

// With the sync's outcome known, every host settled and no repeated sync in flight: a
// succeeded sync that agents were installed after is repeated ("First use: applying settings to
// newly installed agents…"), anything else ends the run. Otherwise the phase becomes "syncing"
// once every host has settled, and the progress and state go out.
void settle_first_use(GuiApp& app);

// The run's sync (again): phase "syncing" when every host has settled, sync "installing",
// "setup.progress", the run's automatic sync taken, SyncRequested without a reply target.
void start_first_use_sync(GuiApp& app);

// Ends the run: complete when `success` or any host is done, else failed; "first-run.json"
// written from the ended run; info "First use: setup complete." or error "First use: setup
// failed — see the errors above, then retry."; "setup.progress" and the state.
void finish_first_use(GuiApp& app, bool success);

}  // namespace ostrel::gui::onboarding
