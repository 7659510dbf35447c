// One sync attempt: brings every host app in line with the gateway's signed manifest once,
// under the in-process sync gate and the cross-process sync lock, and yields the summary or the
// failure. Also the steps that guard and record what it publishes: the check that the gateway
// in force is still the one the attempt started for, the write of the accepted envelope, and
// the last-sync record.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/store/store.hpp"
#include "feedback/sync.hpp"
#include "integration/claude_desktop/windows/org_plugins.hpp"
#include "integration/host_app.hpp"
#include "platform/elevation.hpp"
#include "platform/environment.hpp"
#include "rfc3339.hpp"
#include "sync/apply/hosts.hpp"
#include "sync/options.hpp"
#include "sync/apply_error.hpp"
#include "sync/error.hpp"
#include "sync/manifest.hpp"
#include "sync/outcome.hpp"
#include "sync/summary.hpp"

namespace ostrel::context {
class OstrelContext;
}

namespace ostrel::sync::attempt {

// What an attempt works with besides the context; `services_of` gives a process's own.
struct AttemptServices {
    // The emitter catalogue and the host adapters, in their order.
    std::vector<const integration::HostEmitter*> emitters;
    std::vector<const integration::HostApp*> adapters;
    // Answers whether an adapter's app is installed, for the apply step and the Claude Desktop
    // question; without one, no app counts as absent.
    std::shared_ptr<const integration::AppLookup> lookup;
    // The org-plugins folder in force now.
    std::function<std::optional<integration::claude_desktop::windows::org_plugins::OrgPluginsDir>()> org_plugins;
    // Runs the elevated provisioning child; must outlive the attempt.
    platform::ElevatedLauncher* launcher = nullptr;
    // Claude Code's machine-wide settings folder.
    std::filesystem::path claude_code_managed_dir;
    // Where the signing-key policy is read.
    config::store::StoreLayout policy_layout;
    const feedback::sync::EvidenceCheck* evidence = nullptr;
    platform::Environment env;
};

// The registered catalogues, the context's environment, app lookup and the system's folders,
// and pkexec.
AttemptServices services_of(const context::OstrelContext& ctx);

// The attempt, in order: the receipts pass for the configured gateway (a failure only logged
// at DEBUG), the sync gate, the sync lock, the activity log check (Persistence naming
// "{log dir}/activity.jsonl") and the first progress {"manifest", "manifest", 1, 1}, the fetch
// and verification, device self-enrolment (never for a throwaway identity), the org-plugins
// folder (provisioned when Claude Desktop needs the system one and is installed), the replay
// and publish checks, the accepted envelope, the apply step (one re-grant and re-apply after
// a refused write into the system folder), the last-sync record (a partial sync ends here
// with Partial), Claude Code's model picker and default model, the activity log check again,
// and the summary.
boost::asio::awaitable<std::expected<summary::SyncSummary, SyncError>> run_attempt(context::OstrelContext& ctx,
                                                                                  SyncOptions options,
                                                                                  AttemptServices services);
boost::asio::awaitable<std::expected<summary::SyncSummary, SyncError>> run_attempt(context::OstrelContext& ctx,
                                                                                  SyncOptions options);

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
// malformed). A partial sync keeps "manifest_version" and "auto_update" of `previous`, the
// record the replay check read; "enabled_hosts" is always the payload's, so a host failure
// never disables enrolment of the others. PathUnresolvable without a metadata folder;
// Persistence {path, cause} when the record cannot be written.
std::expected<bool, SyncError> record_last_sync(const manifest::SignedManifest& payload, const ApplyOutcome& outcome,
                                                std::string_view gateway, rfc3339::Time synced_at,
                                                const summary::LastSyncState& previous,
                                                const platform::Environment& env = {});

}  // namespace ostrel::sync::attempt
