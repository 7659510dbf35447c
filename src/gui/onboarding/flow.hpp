// The steps of the first-use run that follow its sync, on the event-loop thread: the page's
// "setup.progress", settling after every sync outcome and host result, repeating the sync for
// agents installed after it started, and ending the run.
#pragma once

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::onboarding {

// "setup.progress" with the first-run view of a fresh snapshot, then the tray.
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
// written from the ended run; info "First use:
// setup complete." or error "First use: setup failed — see the errors above, then retry.";
// "setup.progress" and the state.
void finish_first_use(GuiApp& app, bool success);

}  // namespace ostrel::gui::onboarding
