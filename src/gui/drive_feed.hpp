// The drive feed: what the event loop's timer step and the tray read of the drive loop's status.
// A report comes only when the status differs from the one last reported: the "drive.changed"
// payload, the tray's drive line, the conflicts, the editing count and the activity notices
// with their texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "drive/status.hpp"
#include "gui/app.hpp"

namespace ostrel::gui::state {

// The number of editors the status shows editing a document.
std::uint64_t sum_entry_counts(const drive::status::DriveStatus& status);

}  // namespace ostrel::gui::state

namespace ostrel::gui {

// "tray-drive-{off|error|conflicts|pending|synced}" in the catalog's words; while someone edits,
// "tray-editing-count" around that line and the count.
std::string drive_tray_line(const drive::status::DriveStatus& status);

// The whole report of one status; a notice's stamp is its activity sequence id.
DriveReport drive_report(const drive::status::DriveStatus& status);

// A feed over `status`, starting with its current value as seen; over none it never reports.
std::unique_ptr<DriveFeed> make_drive_feed(std::shared_ptr<drive::status::DriveStatusHandle> status);

}  // namespace ostrel::gui
