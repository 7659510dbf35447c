/*
 * Builds the beacon from the two ids; state and source are fixed, and the last field stays empty.
 */
#include "drive/presence.hpp"

#include <utility>

namespace ostrel::drive::presence {

PresenceBeacon editing_beacon(identifiers::DocumentId document_id, const identifiers::DriveDeviceId& device_id) {
    return PresenceBeacon{std::move(document_id), PresenceState::Editing, PresenceSource::Ostrel, device_id.str(),
                          std::nullopt};
}

}  // namespace ostrel::drive::presence
