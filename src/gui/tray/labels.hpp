// The tray's texts and item states, computed from a state snapshot. Message ids are looked up
// in the process catalog; the status line's texts are fixed English.
#pragma once

#include <cstdint>
#include <string>

#include "context/scheduled_task_cache.hpp"
#include "drive/status.hpp"
#include "gui/events.hpp"
#include "gui/handlers/update.hpp"
#include "gui/state.hpp"

namespace ostrel::gui::tray {

// "Checking gateway…" while unknown or probing; "Gateway unreachable"; when reachable
// "Signed in as <email | user id | (verified)>", else "PAT stored — verifying…" with a token
// file, else "Not signed in".
std::string status_label(const state::AppState& state);
// "Last sync: <summary>" or "Last sync: never".
std::string last_sync_label(const state::AppState& state);
// The status label, a line feed, the last-sync label.
std::string tooltip(const state::AppState& state);

// The update item for one update phase: its label, whether it is clickable, what a click posts.
struct UpdateItem {
    std::string label;
    bool enabled = true;
    UiEvent event;
};
UpdateItem update_item(const handlers::update::UpdateUiState& update);

// "Syncing…" and disabled while a sync runs, else "Sync now" and enabled.
struct SyncItem {
    std::string label;
    bool enabled = true;
};
SyncItem sync_item(bool sync_in_flight);

// Sign out makes sense with a verified identity or a stored token file.
bool sign_out_enabled(const state::AppState& state);

// Start at login: checked when the entry exists, disabled when its presence is unknown.
struct AutostartItem {
    bool enabled = true;
    bool checked = false;
};
AutostartItem autostart_item(context::TaskPresence presence);

// The drive line: off, error, conflicts, pending (uploads waiting or no pass done yet), synced,
// in that precedence; with people editing, that text with the count appended.
std::string drive_line(const drive::status::DriveStatus& status, std::uint64_t editing);

}  // namespace ostrel::gui::tray
