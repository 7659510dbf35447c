// What the apply stage reports: its success value and the per-host failures it recorded.
#pragma once

#include <filesystem>
#include <utility>
#include <string>
#include <vector>

#include "host_sync.hpp"
#include "integration/reapply.hpp"
#include "json/strict.hpp"
#include "models/host.hpp"
#include "sync/apply_error.hpp"

namespace ostrel::sync {

// One host that did not take the manifest. Written {"host_id", "emitter", "error",
// "needs_elevation"}; kept in the last-sync record.
struct HostFailure {
    models::HostKind host_id;
    std::string emitter;  // the emitter id, or "installation-evidence"
    std::string error;    // the error's display text
    bool needs_elevation = false;

    // The failure of an emitter: needs_elevation exactly when `error` is ElevationRequired.
    static HostFailure of_emitter(models::HostKind host, std::string emitter, const ApplyError& error);
    // The failure of the installation-evidence check of `host`; never needs elevation.
    static HostFailure of_evidence(models::HostKind host, std::string error);

    friend bool operator==(const HostFailure&, const HostFailure&) = default;
};

void to_json(json::Value& out, const HostFailure& failure);
std::expected<HostFailure, json::Error> json_read(const json::Value& v, json::Tag<HostFailure>);

using integration::reapply::FileReceipt;

// The apply stage's success value. Every list keeps the order entries were added in.
struct ApplyOutcome {
    std::vector<std::string> installed_plugins;
    std::vector<std::string> updated_plugins;
    std::vector<std::string> removed_plugins;
    std::vector<std::string> malformed_plugins;
    std::vector<HostFailure> host_failures;
    std::vector<host_sync::HostWarning> warnings;
    std::vector<FileReceipt> receipts;
    // Plugin id to the server names of its ".mcp.json", in the order plugins were added;
    // only plugins naming at least one server.
    std::vector<std::pair<std::string, std::vector<std::string>>> plugin_mcp_servers;
};

}  // namespace ostrel::sync
