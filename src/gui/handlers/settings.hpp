// Opening the settings window (INFO span "on_open_settings"). First the focus server
// (gui/server.hpp), started when none runs: "settings ui served at {url}" after a start, WARN
// "gui: failed to start settings server: {error}" (also on standard error) when it fails, and
// "single-instance focus server on {url}" on every open while it runs; the window opens either
// way. Then an open window is shown and focused ("focusing settings window"); otherwise the
// toolkit's window is built with its webview on the app's own page, its IPC messages posted as
// IpcInbound, its refused navigations handed to the system's browser when the external-URL
// check allows, and its events fed to GuiApp::window_event. A failed open leaves nothing
// behind, so the next one tries again.
#pragma once

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::handlers::settings {

void on_open_settings(GuiApp& app);

}  // namespace ostrel::gui::handlers::settings
