// Claude Code permission rules the program writes, and the record of them that lets a later
// run or a removal take back exactly its own rules.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "install/error.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"
#include "sync/manifest/mcp_server.hpp"

namespace ostrel::integration::claude_code_cli::permissions {

// Written "allow" then "deny"; both required when read, other keys ignored.
struct PermissionRules {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    bool empty() const { return allow.empty() && deny.empty(); }
    friend bool operator==(const PermissionRules&, const PermissionRules&) = default;
};

std::expected<PermissionRules, json::Error> json_read(const json::Value& v, json::Tag<PermissionRules>);
void to_json(json::Value& out, const PermissionRules& rules);

// The rules for the tool policies of the manifest's managed MCP servers. Each managed MCP server is named "mcp__<server>"
// and, for every plugin `plugin_mcp_servers` assigns it to, "mcp__plugin_<plugin>_<server>"; a
// policy for "*" covers the name itself, one for another tool "<name>__<tool>". Prompt policies
// give no rule (Claude Code asks anyway), and an allow under a "*" deny gives none either.
// Both lists sorted, without repeats.
PermissionRules mcp_tool_rules(std::span<const sync::manifest::ManagedMcpServerWire> servers,
                               const std::map<std::string, std::vector<std::string>>& plugin_mcp_servers);

// "claude-code-permissions.json" in the metadata folder; none when that is unknown.
std::optional<std::filesystem::path> record_path(const platform::Environment& env = {});

// The rules last written: an unresolvable record path, a missing or blank file give empty
// rules; a read failure is Io "read"; a record that does not read is Json with the path.
std::expected<PermissionRules, install::InstallError> read_record(const platform::Environment& env = {});

// The file as a JSON object; none when missing or blank. A repeated key keeps its last value,
// as Claude Code reads it. A read failure is Io "read"; text that is not a JSON object is Json
// with the path.
std::expected<std::optional<json::Value>, install::InstallError> read_json_file(const std::filesystem::path& path);

// Takes the `previous` and `next` rules out of `permissions`.allow and .deny (other entries,
// texts or not, stay in order), appends `next`, drops a list left empty and `permissions` when
// it is left empty. True when `permissions` changed in content.
bool merge_into_settings(json::Value& settings, const PermissionRules& previous, const PermissionRules& next);

}  // namespace ostrel::integration::claude_code_cli::permissions
