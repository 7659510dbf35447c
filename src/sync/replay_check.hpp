// The replay check: before a verified manifest is applied, refuse one that is not newer than
// what this user last applied for the gateway, one older than the accepted envelope on file,
// and one whose validity starts more than five minutes from the local clock. A correctly
// signed but old manifest could otherwise roll the host apps back.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "platform/environment.hpp"
#include "rfc3339.hpp"
#include "sync/error.hpp"
#include "sync/manifest.hpp"
#include "sync/summary.hpp"

namespace ostrel::sync {

// Either side of now that a manifest's not_before may lie, bounds included.
inline constexpr std::chrono::seconds kManifestSkew{300};

struct ReplayCandidate {
    const manifest::SignedManifest& payload;
    std::string_view payload_text;  // the envelope's payload exactly as fetched
    std::string_view gateway;       // the gateway the attempt started for
    bool force_replay = false;
    bool reused = false;  // the stored envelope was reused after a 304
};

// The previous record of the gateway (all defaults when there is none), or:
// - PathUnresolvable without a metadata folder;
// - ReplayStateCorrupt for an unreadable "last-sync.json" (logged ERROR "replay state file is
//   corrupt; refusing to apply"), force_replay or not;
// - unless force_replay: ManifestSkew, ReplayedManifest against the record and against the
//   stored envelope of the gateway, ApplyFailed when that envelope cannot be read, and the
//   stored payload's own parse failures. A payload byte-identical to the stored one counts as
//   reused: an identical answer delivered with 200 is not a replay;
// - then the publish check: Superseded or ApplyFailed (attempt::publish_check).
std::expected<summary::LastSyncState, SyncError> check_replay(const ReplayCandidate& candidate,
                                                              const platform::Environment& env = {},
                                                              rfc3339::Time now = std::chrono::system_clock::now());

}  // namespace ostrel::sync
