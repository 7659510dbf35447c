// Each managed MCP server's tool policy spelled out per tool for Claude Desktop's
// managedMcpServers value. A wildcard ("*") decision can only be written for tools the tool
// catalog knows, so a server whose wildcard has no catalog names is left out until a probe
// has listed its tools.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "install/mdm/policy.hpp"
#include "install/mdm/sync_tool_catalog.hpp"
#include "io/error.hpp"
#include "mcp_registry.hpp"
#include "platform/environment.hpp"

namespace ostrel::install::mdm::policy_mcp {

using ostrel::sync::manifest::ToolPermission;
using ServerToolPolicy = std::map<std::string, ToolPermission>;

// Claude Desktop's words for the decisions: "allow", "blocked", "ask".
std::string_view decision_text(ToolPermission permission);

// True when "*" is blocked: the whole server is off.
bool has_wildcard(const ServerToolPolicy& policy);

// The wildcard's decision for every catalog name, then each named tool's own decision over it.
// None when the policy has a wildcard and `names` is empty.
std::optional<std::map<std::string, std::string>> tool_policy_values(const ServerToolPolicy& policy,
                                                                     std::span<const std::string> names);

// The servers in route-key order, each {route key, "{base}/mcp/{route key}", its rendered
// policy}. Left out: a server without a tool policy (WARN), one whose "*" is blocked (quietly),
// one whose wildcard the catalog cannot expand (WARN). None when servers were left out for want
// of catalog names and no server remains, so that no managedMcpServers value is written.
std::optional<std::vector<policy::ManagedMcpEntry>> render_tool_policies(std::string_view loopback_base_url,
                                                                         const mcp_registry::McpRegistryTable& registry,
                                                                         const sync::ToolCatalog& catalog);

// The same with the catalog on file; an empty registry gives an empty list without reading it.
std::expected<std::optional<std::vector<policy::ManagedMcpEntry>>, io::Error> tool_policies(
    std::string_view loopback_base_url, const mcp_registry::McpRegistryTable& registry,
    const platform::Environment& env = {});

}  // namespace ostrel::install::mdm::policy_mcp
