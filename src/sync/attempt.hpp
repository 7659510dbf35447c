// The steps of a sync attempt that guard and record what it publishes: the check that the
// gateway in force is still the one the attempt started for, the write of the accepted
// envelope, and the last-sync record.
#pragma once

#include <expected>
#include <string_view>

#include "platform/environment.hpp"
#include "rfc3339.hpp"
#include "sync/apply_error.hpp"
#include "sync/error.hpp"
#include "sync/manifest.hpp"
#include "sync/outcome.hpp"
#include "sync/summary.hpp"

namespace ostrel::sync::attempt {

// Reloads the configuration and resolves the gateway in force. Another gateway than
// `started_for` (mcp_registry::same_gateway) is Superseded {started_for, current}; a
// configuration that no longer loads is Io "re-read gateway before publishing sync".
std::expected<void, ApplyError> verify_gateway_unchanged(std::string_view started_for,
                                                         const platform::Environment& env = {});

// verify_gateway_unchanged as the attempt's error (SyncError::from_apply).
std::expected<void, SyncError> publish_check(std::string_view started_for, const platform::Environment& env = {});

// Creates the metadata folder and writes the accepted envelope with its ETag there; failures
// are ApplyFailed.
std::expected<void, SyncError> persist_accepted_envelope(std::string_view gateway,
                                                         const manifest::SignedManifestEnvelope& envelope,
                                                         const std::optional<std::string>& etag,
                                                         const platform::Environment& env = {});

// Writes "last-sync.json" (private, atomic) for `payload` applied with `outcome` at
// `synced_at`, and yields whether the sync was partial (a host failed or a plugin was
// malformed). A partial sync keeps "manifest_version", "enabled_hosts" and "auto_update" of
// `previous`, the record the replay check read. PathUnresolvable without a metadata folder;
// Persistence {path, cause} when the record cannot be written.
std::expected<bool, SyncError> record_last_sync(const manifest::SignedManifest& payload, const ApplyOutcome& outcome,
                                                std::string_view gateway, rfc3339::Time synced_at,
                                                const summary::LastSyncState& previous,
                                                const platform::Environment& env = {});

}  // namespace ostrel::sync::attempt
