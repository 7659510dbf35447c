// The end of one GUI sync (SyncFinished): the marks cleared, the outcome line and the terminal
// "sync.progress", the stored last-sync result, the first-use run's next step, a validation
// after every outcome, an MCP sign-in probe after a success, the settings window for a page
// sync that failed for sign-in, the answer, and a queued sync started.
//
//   success     info summary line; "sync.progress" "completed"; {"summary": line}
//   cancelled   info "Sync cancelled."; "cancelled"; {"cancelled": true}
//   superseded  info the error's text; "cancelled"; {"superseded": true}
//   failure     error line, "failed", {marketplace, code, message, detail}: see failure_error
#pragma once

#include <vector>

#include "gui/events.hpp"
#include "gui/ipc_runtime.hpp"
#include "integration/host_app.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::handlers::sync::finished {

// The page's error for a failed sync (not a cancelled or superseded one), scope "marketplace":
//   Partial, a host needing elevation  elevation_required  "sync-elevation-required" {count, hosts}
//   Partial                            partial             "sync-partial" {count, hosts}
//   NoCredential                       unauthorized        "sync-no-credentials"
//   GatewayUnauthorized                unauthorized        "sync-gateway-unauthorized" {gateway, status, endpoint}
//   OstrelTooOld                       conflict            "sync-ostrel-too-old" {local, required}
//   anything else                      internal            "sync-failure" {error: the GuiError's text}
// A Partial's detail is {"host_failures", "host_warnings"} of its summary. Hosts are named by
// their adapter's (or descriptor's) display name, else by their id.
ipc_runtime::OstrelError failure_error(const GuiError& error, const std::vector<const integration::HostApp*>& adapters);

void on_sync_finished(GuiApp& app, ui_event::SyncFinished finished);

}  // namespace ostrel::gui::handlers::sync::finished
