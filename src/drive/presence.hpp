// The presence this device announces for the documents it edits.
#pragma once

#include "drive/records.hpp"
#include "identifiers/ids.hpp"

namespace ostrel::drive::presence {

// {document_id, "editing", "ostrel", the device id}: this program never sends a cursor.
PresenceBeacon editing_beacon(identifiers::DocumentId document_id, const identifiers::DriveDeviceId& device_id);

}  // namespace ostrel::drive::presence
