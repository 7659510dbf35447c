/*
 * Checks the gateway in force and writes the records a sync attempt leaves in the metadata folder.
 * verify_gateway_unchanged reads the configuration again on each call, and publish_check gives the
 * same answer as a SyncError. The accepted envelope and the last-sync record are written by
 * separate functions, since the first exists before the outcome of applying is known and the
 * second depends on it. No state is kept here between calls; everything goes through the arguments
 * and the files.
 */
#include "sync/attempt.hpp"

#include <exception>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "config/profile.hpp"
#include "fsutil/files.hpp"
#include "mcp_registry.hpp"
#include "sync/first_line.hpp"
#include "sync/registry_refresh.hpp"
#include "sync/state_files.hpp"

namespace ostrel::sync::attempt {

namespace {

constexpr std::string_view kRereadContext = "re-read gateway before publishing sync";

}  // namespace

std::expected<void, ApplyError> verify_gateway_unchanged(std::string_view started_for,
                                                         const platform::Environment& env) {
    // Loading and resolving can both fail, and both failures get the same context; the text of the
    // cause tells them apart.
    const auto reread = [](const config::ConfigFileError& error) {
        return ApplyError{ApplyError::Io{std::string(kRereadContext), io::other(error.text())}};
    };
    auto config = config::profile::load_with_default_gateway(env);
    if (!config) return std::unexpected(reread(config.error()));
    auto current = config::profile::resolve_gateway(config->gateway_url);
    if (!current) return std::unexpected(reread(current.error()));
    // Whether two addresses mean the same gateway is left to same_gateway, so it is not decided by
    // comparing text here. `started_for` is a view and is copied because the error may outlive it.
    if (!mcp_registry::same_gateway(started_for, *current))
        return std::unexpected(ApplyError{ApplyError::Superseded{std::string(started_for), std::move(*current)}});
    return {};
}

std::expected<void, SyncError> publish_check(std::string_view started_for, const platform::Environment& env) {
    if (auto same = verify_gateway_unchanged(started_for, env); !same)
        return std::unexpected(SyncError::from_apply(std::move(same.error())));
    return {};
}

std::expected<void, SyncError> persist_accepted_envelope(std::string_view gateway,
                                                         const manifest::SignedManifestEnvelope& envelope,
                                                         const std::optional<std::string>& etag,
                                                         const platform::Environment& env) {
    const auto failed = [](ApplyError error) { return SyncError{SyncError::ApplyFailed{std::move(error)}}; };
    // The folder has to exist before the record is written into it, so a failure here ends the
    // call with nothing written.
    auto dir = registry_refresh::ensure_metadata_dir(env);
    if (!dir) return std::unexpected(failed(std::move(dir.error())));
    if (auto written = registry_refresh::write_envelope_record(*dir, gateway, envelope, etag); !written)
        return std::unexpected(failed(std::move(written.error())));
    return {};
}

std::expected<bool, SyncError> record_last_sync(const manifest::SignedManifest& payload, const ApplyOutcome& outcome,
                                                std::string_view gateway, rfc3339::Time synced_at,
                                                const summary::LastSyncState& previous,
                                                const platform::Environment& env) {
    // Only the path is worked out here. During an attempt the folder was created earlier by
    // persist_accepted_envelope.
    const auto dir = basedirs::metadata_dir(env);
    if (!dir) return std::unexpected(SyncError{SyncError::PathUnresolvable{}});
    const auto path = *dir / state_files::kLastSyncFile;
    // One failed host or one malformed plugin is enough to make the sync partial.
    const bool partial = !outcome.host_failures.empty() || !outcome.malformed_plugins.empty();

    summary::LastSyncState state;
    state.gateway = std::string(gateway);
    state.synced_at = rfc3339::format(synced_at);
    state.installed_plugins = outcome.installed_plugins;
    state.updated_plugins = outcome.updated_plugins;
    state.removed_plugins = outcome.removed_plugins;
    // Lists every plugin of the manifest, whereas the installed, updated and removed lists above
    // come from what this run did.
    for (const auto& plugin : payload.plugins) state.present_plugins.push_back(plugin.id.str());
    state.mcp_server_count = payload.managed_mcp_servers.size();
    state.skill_count = payload.skills.size();
    state.rule_count = payload.rules.size();
    state.agent_count = payload.agents.size();
    state.hook_count = payload.hooks.size();
    if (payload.user) state.user = payload.user->email;
    // The hosts the verified manifest enables are recorded even when one host failed: enrolment
    // reads them, and a failure elsewhere (or on a first sync, with nothing before it) must not
    // turn every host into "not enabled".
    state.enabled_hosts = payload.enabled_hosts;
    // Say `previous` holds version A and the payload version B: with one failed host the record
    // still says A, with none it says B. The other fields describe this run either way.
    if (partial) {
        state.manifest_version = previous.manifest_version;
        state.auto_update = previous.auto_update;
    } else {
        state.manifest_version = payload.manifest_version;
        state.auto_update = payload.auto_update;
    }
    // Each failure becomes "{host id}: {emitter}: {first line of the error}".
    for (const auto& failure : outcome.host_failures)
        state.host_failures.push_back(
            fmt::format("{}: {}: {}", models::host_kind::id(failure.host_id), failure.emitter, first_line(failure.error)));
    state.malformed_plugins = outcome.malformed_plugins;

    std::string bytes;
    // An exception while serialising is turned into Persistence with InvalidData, so it does not
    // escape past the expected result.
    try {
        bytes = json::Value(state).dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(SyncError{SyncError::Persistence{path, io::error(io::ErrorKind::InvalidData, e.what())}});
    }
    if (auto written = fsutil::write_private_file(path, bytes); !written)
        return std::unexpected(SyncError{SyncError::Persistence{path, std::move(written.error())}});
    // A partial sync is not an error at this point: the record is written, and the caller decides
    // what to do with the flag.
    return partial;
}

}  // namespace ostrel::sync::attempt
