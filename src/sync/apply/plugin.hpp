// The plugin store: which of the manifest's plugins are installed at its digest (a small stamp
// per plugin decides, nothing installed is hashed), staging of the others, promotion in
// manifest order with the publish check before each, the in-place refresh of the unchanged
// ones, and removal of plugins the manifest no longer lists.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/plugin_oauth/token.hpp"
#include "sync/apply/fetch.hpp"
#include "sync/apply/hooks.hpp"
#include "sync/apply/node_deps.hpp"
#include "sync/apply_error.hpp"
#include "sync/manifest/hook.hpp"
#include "sync/manifest/plugin.hpp"
#include "sync/outcome.hpp"
#include "sync/progress.hpp"
#include "tasks/cancel.hpp"

namespace ostrel::sync::apply::plugin {

namespace fs = std::filesystem;

// "<metadata>/plugin-stamps/<id>.json", compact {"sha256", "root", "mcp_servers"}.
struct PluginStamp {
    std::string sha256;
    std::string root;
    std::vector<std::string> mcp_servers;
    friend bool operator==(const PluginStamp&, const PluginStamp&) = default;
};

// Not empty, no "..", no "/" or "\", not starting with ".", no control character (U+0000 to
// U+001F, U+007F).
bool is_safe_plugin_id(std::string_view id);

// Two organisation ids name one organisation when, with "-" removed and ASCII letters lower
// case, the shorter (at least 8 characters) begins the longer: folder names may carry only a
// prefix of the id.
bool org_ids_match(std::string_view a, std::string_view b);

fs::path stamp_path(const fs::path& metadata, std::string_view plugin_id);

// The stamp when the plugin is unchanged: its folder exists under `target_root`, the stamp
// reads, its "sha256" is the manifest's and its "root" is `target_root` (by components).
std::optional<PluginStamp> read_unchanged_stamp(const fs::path& metadata, const fs::path& target_root,
                                                const manifest::PluginEntry& plugin);

// Io "create {folder}", Serialize "sync stamp for {id}", Io "write {path}".
std::expected<void, ApplyError> write_stamp(const fs::path& metadata, const manifest::PluginEntry& plugin,
                                            const PluginStamp& stamp);

// The state of a plugin's "plugin.json".
struct PluginJsonState {
    enum class Kind { Ok, Missing, Unreadable };
    Kind kind = Kind::Ok;
    std::string detail;  // Unreadable
};

// Points ".claude-plugin/plugin.json" (else "claude-plugin/plugin.json") at
// "./hooks/hooks.json" with "installationPreference" "required", keys in place; untouched when
// already so, or when it is not a JSON object (Unreadable). Io "read {path}", "write {path}",
// "verify {path}"; Serialize "plugin.json".
std::expected<PluginJsonState, ApplyError> rewrite_plugin_json(const fs::path& installed);

// The MCP servers a plugin bundles in its ".mcp.json": their names ("mcpServers" keys in
// order), or why the file could not be read, which leaves them unknown.
struct BundledMcp {
    std::vector<std::string> names;
    std::optional<std::string> unreadable;  // the parser's or reader's error
};

// Reads "<folder>/.mcp.json", then deletes it, readable or not. Io "read {path}", Io "strip
// bundled {path}".
std::expected<BundledMcp, ApplyError> strip_mcp_file(const fs::path& folder);

// Drops the plugin's cached hook tokens at every gateway.
void forget_hook_tokens(auth::plugin_oauth::token::HookTokenCache& cache, std::string_view plugin_id);

// One plugin's result of the walk.
struct PluginResult {
    enum class Kind { Installed, Updated, Kept };
    Kind kind = Kind::Kept;
    std::string plugin_id;
    FileReceipt hook_file;
    std::vector<std::string> mcp_servers;
    PluginJsonState plugin_json;
    std::optional<std::string> node_warning;
    std::optional<std::string> mcp_unreadable;  // BundledMcp::unreadable of a promotion
};

// Adds the result to the outcome: the receipt, a node_packages warning, the installed or
// updated list, the MCP server names, malformed_plugins for a missing or unreadable
// "plugin.json" (with its WARN), and for an unreadable ".mcp.json" a WARN and a manifest
// warning "plugin {id}: .mcp.json is not valid JSON ({cause}); it was removed and the plugin's
// MCP servers are unknown".
void record_result(ApplyOutcome& outcome, PluginResult result);

// The publish check: whether the gateway the sync started for is still the one in force.
// Called before every promotion; its error ends the reconciliation.
using PublishCheck = std::function<std::expected<void, ApplyError>()>;

struct ReconcileContext {
    fetch::Source source;
    fs::path target_root;
    fs::path metadata_dir;
    fs::path staging_dir;
    std::shared_ptr<const tasks::CancelToken> cancel;
    boost::asio::any_io_executor blocking;
    hooks::LoopbackHooks loopback;
    auth::plugin_oauth::token::HookTokenCache* hook_tokens = nullptr;
    PublishCheck publish_check;
    std::function<void(const SyncProgress&)> progress;
    node_deps::Options node;
};

// The reconciliation ended by the cancellation token: how many plugins were applied.
struct Cancelled {
    std::uint64_t applied = 0;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};

using Reconciled = std::variant<ApplyOutcome, Cancelled>;

// Runs the Node install on the blocking pool: its warning text, or none.
boost::asio::awaitable<std::expected<std::optional<std::string>, ApplyError>> node_step(const ReconcileContext& context,
                                                                                       std::string plugin_id,
                                                                                       fs::path folder);

// Promotes one staged plugin (publish check, stamp removed, ".mcp.json" stripped from the
// staged folder, swap, hook file, "plugin.json", Node packages, stamp written last).
boost::asio::awaitable<std::expected<PluginResult, ApplyError>> promote_plugin(
    const ReconcileContext& context, const manifest::PluginEntry& plugin,
    const std::vector<manifest::HookEntry>& payload_hooks);

// Removes the folders under the target root the manifest does not list (never files,
// dot-names or what a link points at), with their stamps and cached hook tokens; the names.
// Io "enumerate {root}", "remove stale {name}", "remove {stamp}".
std::expected<std::vector<std::string>, ApplyError> remove_stale(const ReconcileContext& context,
                                                                 const std::vector<manifest::PluginEntry>& plugins);

// The whole plugin store against the manifest's plugins: UnsafePluginId before anything is
// read; stamps compared (INFO "plugins compared against their installed stamps"); changed
// plugins staged, 4 at a time, one "plugins" progress each; the walk in order; stale removal.
// Cancelled during staging: 0 applied; during the walk: the plugins walked.
boost::asio::awaitable<std::expected<Reconciled, ApplyError>> reconcile_plugins(
    const ReconcileContext& context, const std::vector<manifest::PluginEntry>& plugins,
    const std::vector<manifest::HookEntry>& payload_hooks);

}  // namespace ostrel::sync::apply::plugin
