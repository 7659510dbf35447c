// Claude Code's machine-wide MCP policy: "managed-mcp.json" and the MCP allowlist keys of
// "managed-settings.json" in Claude Code's machine settings folder. The program never writes
// either; it recognises content whose every server points at the local proxy's MCP routes as
// its own and removes it, and leaves any other policy as it is (with a warning).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "io/error.hpp"
#include "platform/elevation.hpp"
#include "platform/environment.hpp"
#include "json/strict.hpp"
#include "sync/manifest/mcp_server.hpp"

namespace ostrel::install::managed_mcp {

// The program's record of one managed MCP server (the registry cache's element).
using ManagedMcpServer = sync::manifest::ManagedMcpServer;

// Where Claude Code reads machine policy: "/etc/claude-code", or the absolute folder
// "<PREFIX>_CLAUDE_CODE_MANAGED_DIR" names (so a test run as root keeps its hands off /etc).
// Callers take it as a default argument so that tests can point every operation at a folder
// of their own.
std::filesystem::path managed_settings_dir(const platform::Environment& env = {});

// "managed-settings.json" as a JSON object; none when the file is missing. Errors keep the
// read error's kind: "{path}: {error}"; text that is not JSON is kind InvalidData with
// "{path}: {parser error}"; another root is "{path}: existing file is not a JSON object".
std::expected<std::optional<json::Value>, io::Error> read_managed_settings(const std::filesystem::path& path);

enum class McpPolicy { Own, Foreign };

// "managed-mcp.json" judged by its owner: Own when `mcpServers` is an object with at least
// one entry and every entry's `url` is a local MCP URL; anything else that can be read,
// unparsable text included, is Foreign. None when the file is missing; another read failure
// is "{path}: {error}".
std::expected<std::optional<McpPolicy>, io::Error> read_managed_mcp(const std::filesystem::path& path);

// True when "managed-settings.json" holds `allowedMcpServers`, `allowManagedMcpServersOnly`
// or `allowAllClaudeAiMcps` and the allowlist is not the program's own (a non-empty
// `allowedMcpServers` whose every `serverUrl` is a local MCP URL). False when the file is
// missing or cannot be read.
bool foreign_allowlist_present(const std::filesystem::path& path);

// The new content of "managed-settings.json" without the three allowlist keys, when the
// allowlist is the program's own (pretty, two-space indent, one line end; the other keys keep
// their order, a removed key's place taken by the last key). None when there is nothing to
// change. Read errors as read_managed_settings.
std::expected<std::optional<std::string>, io::Error> remove_allowlist(const std::filesystem::path& path);

// The private folder elevated jobs are staged in: the brand folder in the private runtime
// folder, created private when missing.
std::expected<std::filesystem::path, io::Error> elevated_work_dir(const platform::Environment& env);

// How a removal the user may not make gets administrator approval.
struct Elevation {
    // Runs the elevated job; none: pkexec.
    platform::ElevatedLauncher* launcher = nullptr;
    // Where the private work folder is found (the private runtime folder).
    platform::Environment env;
};

// Removes the program's own MCP policy from `folder`: its "managed-mcp.json", its allowlist
// keys. Foreign content stays and is logged at WARN (target "ostrel::install::managed-mcp").
// A failure to remove or write keeps its kind and reads "{folder}: {error}"; a file still
// there after its removal is "{path} still exists after removal".
// When the folder refuses the user (permission denied), one elevated job does both changes:
// the new settings staged in a private "ostrel-clear-XXXXXX" folder (removed afterwards) and
// installed, the MCP file removed; both receipts are required and the effects are checked from
// this side. A declined approval or failed job is a PermissionDenied error with its text.
std::expected<void, io::Error> remove_policy(const std::filesystem::path& folder = managed_settings_dir(),
                                             const Elevation& elevation = {});

}  // namespace ostrel::install::managed_mcp
