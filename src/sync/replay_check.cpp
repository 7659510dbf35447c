/*
 * Decides whether a verified manifest may be applied by comparing it with two traces of earlier
 * runs: the version in the last-sync record and the envelope kept on disk. Either is dropped when
 * it belongs to another gateway, so versions are compared within one gateway only. With
 * force_replay the clock and version tests are skipped, but a corrupt record or a failed publish
 * check still refuses.
 */
#include "sync/replay_check.hpp"

#include "basedirs.hpp"
#include "install/mdm/sync.hpp"
#include "mcp_registry.hpp"
#include "obs/event.hpp"
#include "sync/attempt.hpp"
#include "sync/state_files.hpp"

namespace ostrel::sync {

std::expected<summary::LastSyncState, SyncError> check_replay(const ReplayCandidate& candidate,
                                                              const platform::Environment& env, rfc3339::Time now) {
    const auto& payload = candidate.payload;
    const auto dir = basedirs::metadata_dir(env);
    if (!dir) return std::unexpected(SyncError{SyncError::PathUnresolvable{}});

    auto read = summary::read_last_sync_state(*dir / state_files::kLastSyncFile);
    if (!read) {
        LOG_ERROR("nimbrel_ostrel::sync", "replay state file is corrupt; refusing to apply",
                  {"error", read.error().text()});
        return std::unexpected(SyncError{SyncError::ReplayStateCorrupt{std::move(read.error())}});
    }
    summary::LastSyncState previous;
    if (*read && summary::last_sync_is_for_gateway(**read, candidate.gateway)) previous = std::move(**read);

    if (!candidate.force_replay) {
        auto stored = install::mdm::sync::read_manifest_envelope(env);
        if (!stored)
            return std::unexpected(SyncError{SyncError::ApplyFailed{
                ApplyError{ApplyError::Io{"read accepted manifest envelope", std::move(stored.error())}}}});
        if (*stored && !mcp_registry::same_gateway((*stored)->gateway.str(), candidate.gateway)) stored->reset();
        // The same bytes as the accepted envelope, even when the gateway answered 200 instead
        // of 304, are what was accepted before.
        const bool reused =
            candidate.reused || (*stored && (*stored)->envelope.payload == candidate.payload_text);

        // An unchanged manifest keeps its old not_before, so the clock test would refuse it once
        // it is over five minutes old; only new payloads are tested.
        if (!reused) {
            const auto skew = payload.not_before - now;
            if (skew < -kManifestSkew || skew > kManifestSkew)
                return std::unexpected(
                    SyncError{SyncError::ManifestSkew{rfc3339::format(payload.not_before), rfc3339::format(now)}});
        }
        // With 7 on record, 8 passes and 6 is refused; 7 passes only when reused, so other bytes
        // under the same version are refused.
        if (const auto& last = previous.manifest_version) {
            const bool same_reused = reused && *last == payload.manifest_version;
            if (!same_reused && !(payload.manifest_version > *last))
                return std::unexpected(SyncError{SyncError::ReplayedManifest{*last, payload.manifest_version}});
        }
        // The envelope can be ahead of the record, since a registry refresh writes it without
        // touching last-sync.json. Equal versions pass here.
        if (*stored) {
            auto accepted = manifest::parse_payload((*stored)->envelope);
            if (!accepted) return std::unexpected(SyncError::from_verify(std::move(accepted.error())));
            if (accepted->manifest_version > payload.manifest_version)
                return std::unexpected(
                    SyncError{SyncError::ReplayedManifest{accepted->manifest_version, payload.manifest_version}});
        }
    }

    if (auto same = attempt::publish_check(candidate.gateway, env); !same) return std::unexpected(std::move(same.error()));
    return previous;
}

}  // namespace ostrel::sync
