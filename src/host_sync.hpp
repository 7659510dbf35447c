// What a sync reports per host besides hard failures: warnings that reach the user without
// failing the host, and one log line per emitter action. Every warning is made (and logged,
// once) through `warning`.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/strict.hpp"
#include "models/host.hpp"

namespace ostrel::sync::apply_error {
struct ApplyError;
}

namespace ostrel::host_sync {

inline constexpr std::string_view kTarget = "ostrel::sync::host";

enum class HostWarningKind : std::uint8_t {
    CoworkSessionMissing,
    PluginDependencies,
    EvidenceUnacknowledged,
    PermissionRules,
    ToolCatalog,
    NodePackages,
    Manifest,
    PolicyWriter,
    UserItem,
};

inline constexpr std::array<std::string_view, 9> kWarningKindTexts = {
    "cowork_session_missing", "plugin_dependencies", "evidence_unacknowledged", "permission_rules",
    "tool_catalog",           "node_packages",       "manifest",                "policy_writer",
    "user_item",
};

std::string_view text(HostWarningKind kind);

// Where a plugin lands: a host app, or the Cowork org-plugins folder (byte 255).
struct PluginTarget {
    std::uint8_t value;

    static constexpr PluginTarget host(models::HostKind kind) { return {static_cast<std::uint8_t>(kind)}; }
    static constexpr PluginTarget org_plugins() { return {255}; }
    friend bool operator==(const PluginTarget&, const PluginTarget&) = default;
};

// The host id, or "org-plugins" for the org-plugins folder.
std::string_view plugin_scope_name(PluginTarget target);

// Written {"kind", "host_id", "message"}.
class HostWarning {
public:
    HostWarningKind kind() const { return kind_; }
    PluginTarget host_id() const { return host_id_; }
    const std::string& message() const { return message_; }
    friend bool operator==(const HostWarning&, const HostWarning&) = default;

private:
    friend HostWarning warning(HostWarningKind, PluginTarget, std::string);
    HostWarning(HostWarningKind kind, PluginTarget host_id, std::string message)
        : kind_(kind), host_id_(host_id), message_(std::move(message)) {}

    HostWarningKind kind_;
    PluginTarget host_id_;
    std::string message_;
};

void to_json(json::Value& out, const HostWarning& warning);

// The warning, logged WARN "host sync warning" {host, kind, warning}.
HostWarning warning(HostWarningKind kind, PluginTarget target, std::string message);

// An organisation item left out because an item of the same name that the program did not
// write holds its place: "<path> exists and was not written by <app>; the organisation's <kind>
// <name> was not installed".
HostWarning user_item_kept(models::HostKind host, std::string_view path, std::string_view kind, std::string_view name);

// The outcome line of one emitter action ("apply", or "clear" when `clear`): INFO "host sync
// ok" {host, emitter, action}, or with `error` ERROR "host sync failed — partial sync; see
// SyncSummary.host_failures" {host, emitter, action, error}.
void log_outcome(models::HostKind host, std::string_view emitter, bool clear,
                 const sync::apply_error::ApplyError* error = nullptr);

}  // namespace ostrel::host_sync
