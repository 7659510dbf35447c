// What a sync leaves behind: the last-sync record "last-sync.json" (state_files::kLastSyncFile)
// in the metadata folder, which is also the replay state, and the SyncSummary an attempt
// yields, with the one-line texts made from both.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/file_error.hpp"
#include "host_sync.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"
#include "models/host.hpp"
#include "platform/environment.hpp"
#include "sync/manifest.hpp"
#include "sync/manifest/version.hpp"
#include "sync/outcome.hpp"

namespace ostrel::sync::summary {

// The last-sync record. Every key is optional on reading (absent: the default below) and keys
// not listed are ignored; written pretty, all 17 keys in this order.
struct LastSyncState {
    std::optional<std::string> gateway;    // the gateway URL the sync ran for
    std::optional<std::string> synced_at;  // RFC 3339 in UTC, "Z"
    std::optional<manifest::ManifestVersion> manifest_version;  // of the last complete sync
    std::vector<std::string> installed_plugins;
    std::vector<std::string> updated_plugins;
    std::vector<std::string> removed_plugins;
    std::vector<std::string> present_plugins;
    std::uint64_t mcp_server_count = 0;
    std::uint64_t skill_count = 0;  // skills the payload lists
    std::uint64_t rule_count = 0;
    std::uint64_t agent_count = 0;
    std::uint64_t hook_count = 0;
    std::optional<std::string> user;  // the payload user's email
    std::vector<models::HostKind> enabled_hosts;
    manifest::AutoUpdate auto_update = manifest::AutoUpdate::Staged;
    std::vector<std::string> host_failures;  // "{host id}: {emitter}: {first line of the error}"
    std::vector<std::string> malformed_plugins;
    friend bool operator==(const LastSyncState&, const LastSyncState&) = default;
};

std::expected<LastSyncState, json::Error> json_read(const json::Value& v, json::Tag<LastSyncState>);
void to_json(json::Value& out, const LastSyncState& state);

// The result of an attempt that got past the apply step.
struct SyncSummary {
    std::string identity;  // the payload user's email, else its user_id
    std::string manifest_version;
    std::uint64_t plugin_count = 0;
    std::uint64_t skill_count = 0;  // distinct skill folders the plugin files install
    std::uint64_t rule_count = 0;   // distinct rule files the plugin files install
    std::uint64_t agent_count = 0;
    std::uint64_t hook_count = 0;
    std::uint64_t mcp_count = 0;
    std::uint64_t artifact_count = 0;
    std::vector<std::string> installed;
    std::vector<std::string> updated;
    std::vector<std::string> removed;
    std::vector<std::string> malformed;
    std::vector<HostFailure> host_failures;
    std::vector<host_sync::HostWarning> host_warnings;
    std::vector<std::string> diagnostics;

    // "sync ok (...)" or "sync PARTIAL (...)" with counts, then the malformed plugins, host
    // failures, warnings and gateway diagnostics when there are any.
    std::string summary_line() const;
    friend bool operator==(const SyncSummary&, const SyncSummary&) = default;
};

void to_json(json::Value& out, const SyncSummary& summary);

// The summary of `payload` applied with `outcome`. Each diagnostic, the payload's and the one
// added when plugins install fewer skill folders than the payload lists, is logged (WARN "sync:
// gateway diagnostic").
SyncSummary build_summary(const manifest::SignedManifest& payload, const ApplyOutcome& outcome);

// "partial — {details}; {synced} (last applied manifest {version})" when hosts failed or plugins
// were malformed, else "{synced} (manifest {version})"; "unknown" and "?" stand in for what is
// not recorded.
std::string describe_last_sync(const LastSyncState& state);

struct ReplayStateError {
    // The configuration file's error text.
    struct Config {
        config::ConfigFileError source;
    };
    // "read replay state {path}: {source}"
    struct Read {
        std::filesystem::path path;
        io::Error source;
    };
    // "parse replay state {path}: {source}"
    struct Parse {
        std::filesystem::path path;
        json::Error source;
    };
    // "ostrel metadata path unresolvable"
    struct MetadataPathUnresolvable {};

    std::variant<Config, Read, Parse, MetadataPathUnresolvable> value;

    std::string text() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

// The summary at `path`; none when the file does not exist. Read for any other read failure,
// Parse for text that is not JSON or a value of the wrong type.
std::expected<std::optional<LastSyncState>, ReplayStateError> read_last_sync_state(const std::filesystem::path& path);

// Whether the record names `gateway` (mcp_registry::same_gateway); false without a gateway.
bool last_sync_is_for_gateway(const LastSyncState& state, std::string_view gateway);

// The "enabled_hosts" of the record of the gateway in force; none without one.
std::expected<std::optional<std::vector<models::HostKind>>, ReplayStateError> last_synced_enabled_hosts(
    const platform::Environment& env = {});

// The recorded automatic-update mode of the gateway in force; none when nothing is recorded.
using LastSyncOutcome = std::expected<std::optional<manifest::AutoUpdate>, ReplayStateError>;
LastSyncOutcome last_sync_outcome(const platform::Environment& env = {});

}  // namespace ostrel::sync::summary
