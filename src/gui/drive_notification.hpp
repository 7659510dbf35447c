// The desktop notification of one drive activity entry, as message ids of the catalog and their
// arguments: the event loop looks them up, so the texts follow the user's locale.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive/status.hpp"

namespace ostrel::gui {

struct DriveNotificationText {
    std::string_view title_id;
    std::string_view body_id;
    std::vector<std::pair<std::string_view, std::string>> args;  // name, value
};

// The document is named by the path of its first open proposal that has one, else by its first
// editor entry's path, else by its id. A proposal gives "drive-proposal-title"/"-body" {from,
// document}; a shared document "drive-shared-title"/"-body" {from, document, level}, the level
// empty when the notice carries none.
DriveNotificationText drive_notification_text(const drive::status::DriveStatus& status,
                                              const drive::status::DriveActivity& entry);

}  // namespace ostrel::gui
