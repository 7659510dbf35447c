// Opening the settings window (INFO span "on_open_settings"). First the focus server
// (gui/server.hpp), started when none runs: "settings ui served at {url}" after a start, WARN
// "gui: failed to start settings server: {error}" (also on standard error) when it fails, and
// "single-instance focus server on {url}" on every open while it runs; the window opens either
// way. Then an open window is shown and focused ("focusing settings window"); otherwise the
// toolkit's window is built with its webview on the app's own page, its IPC messages posted as
// IpcInbound, its refused navigations handed to the system's browser when the external-URL
// check allows, and its events fed to GuiApp::window_event. A failed open leaves nothing
// behind, so the next one tries again.
//
// The settings the page edits ("settings.get"), answered on the loop's thread; a request
// without a reply target is ignored. The snapshot's keys, in order: "gateway_url" (the
// configured gateway, else the brand's default), "auth_scheme" and "models" of the
// configuration's claude section (or null), "pinned_pubkey" ({"value", "source": "managed
// policy" | "config file"} when a key is pinned for the gateway in force, else
// {"trust_required", "pinned_for", "gateway"}), "config_file" (or null), "config_malformed" (the
// load error's text, or null; the other keys then come from the defaults) and "schedule"
// ({"verdict": installed ok / not-installed warn / unknown unknown, "label": the sync timer}).
// A gateway or trust failure is {internal, internal, its text}.
#pragma once

#include <expected>

#include "config/store/store.hpp"
#include "context/scheduled_task_cache.hpp"
#include "gui/events.hpp"
#include "gui/ipc_runtime.hpp"
#include "platform/environment.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::handlers::settings {

void on_open_settings(GuiApp& app);

void on_settings_read_requested(GuiApp& app, const ReplyTo& reply_to);
std::expected<json::Value, ipc_runtime::OstrelError> settings_snapshot(const platform::Environment& env,
                                                                       const config::store::StoreLayout& layout,
                                                                       context::ScheduledTaskCache& tasks);

}  // namespace ostrel::gui::handlers::settings
