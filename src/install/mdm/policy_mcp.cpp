/*
 * Turns the registry's per-server tool permissions into the entries that policy::render_values
 * writes as managedMcpServers. tool_policies loads the tool catalog and passes it to
 * render_tool_policies, which filters the servers and lets tool_policy_values expand each wildcard
 * over the catalog's names. An absent result and an empty list mean different things to the
 * renderer: the first writes no value, the second writes an empty one.
 */
#include "install/mdm/policy_mcp.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "obs/event.hpp"

namespace ostrel::install::mdm::policy_mcp {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::install::mdm::policy_mcp";
constexpr std::string_view kWildcard = "*";

}  // namespace

std::string_view decision_text(ToolPermission permission) {
    switch (permission) {
        case ToolPermission::Allow: return "allow";
        case ToolPermission::Deny: return "blocked";
        case ToolPermission::Prompt: return "ask";
    }
    // Reached only by a value outside the three enumerators, which is then asked about and not
    // allowed.
    return "ask";
}

// A "*" set to allow or prompt gives false although the policy does have a wildcard; such a policy
// goes on to tool_policy_values for expansion.
bool has_wildcard(const ServerToolPolicy& policy) {
    const auto wildcard = policy.find(std::string(kWildcard));
    return wildcard != policy.end() && wildcard->second == ToolPermission::Deny;
}

// With {"*": Prompt, "read": Allow} and the names "read" and "write", the first pass sets both to
// "ask" and the second sets "read" to "allow". The passes must keep this order, or the wildcard
// would overwrite the named decisions. A tool named in the policy is kept even when `names` lacks
// it.
std::optional<std::map<std::string, std::string>> tool_policy_values(const ServerToolPolicy& policy,
                                                                     std::span<const std::string> names) {
    std::map<std::string, std::string> values;
    if (const auto wildcard = policy.find(std::string(kWildcard)); wildcard != policy.end()) {
        // Going on without names would drop the wildcard's decision unnoticed, so the caller is
        // told by an empty optional.
        if (names.empty()) return std::nullopt;
        for (const auto& name : names) values.insert_or_assign(name, std::string(decision_text(wildcard->second)));
    }
    for (const auto& [tool, permission] : policy)
        if (tool != kWildcard) values.insert_or_assign(tool, std::string(decision_text(permission)));
    return values;
}

std::optional<std::vector<policy::ManagedMcpEntry>> render_tool_policies(std::string_view loopback_base_url,
                                                                         const mcp_registry::McpRegistryTable& registry,
                                                                         const sync::ToolCatalog& catalog) {
    // Sorting pointers gives a steady order without copying the entries; they stay valid because
    // the registry is not changed here.
    std::vector<const mcp_registry::McpRegistryTable::value_type*> servers;
    servers.reserve(registry.size());
    for (const auto& server : registry) servers.push_back(&server);
    std::ranges::sort(servers, {}, [](const auto* server) { return std::string_view(server->first); });

    std::vector<policy::ManagedMcpEntry> entries;
    bool skipped = false;
    for (const auto* server : servers) {
        const auto& [id, entry] = *server;
        if (entry.tool_policy.empty()) {
            LOG_WARN(kTarget, "managed MCP server has no tool policy; withheld from the desktop policy", {"server", id});
            continue;
        }
        if (has_wildcard(entry.tool_policy)) continue;
        const auto names = catalog.find(id);
        // A server missing from the catalog is treated as one with no names, which matters only if
        // its policy has a wildcard.
        auto values = tool_policy_values(entry.tool_policy, names != catalog.end()
                                                                ? std::span<const std::string>(names->second)
                                                                : std::span<const std::string>());
        if (!values) {
            LOG_WARN(kTarget, "tool catalog has no names for a wildcard tool policy; this server skipped, the rest still written",
                     {"server", id});
            skipped = true;
            continue;
        }
        entries.push_back({id, fmt::format("{}/mcp/{}", loopback_base_url, id), std::move(*values)});
    }
    // A sole server lacking catalog names gives none, whereas a sole server with "*" blocked gives
    // an empty list, because only the first sets `skipped`.
    if (skipped && entries.empty()) return std::nullopt;
    return entries;
}

std::expected<std::optional<std::vector<policy::ManagedMcpEntry>>, io::Error> tool_policies(
    std::string_view loopback_base_url, const mcp_registry::McpRegistryTable& registry,
    const platform::Environment& env) {
    if (registry.empty()) return std::vector<policy::ManagedMcpEntry>{};
    const auto catalog = TRY(sync::load_tool_catalog(env));
    return render_tool_policies(loopback_base_url, registry, catalog);
}

}  // namespace ostrel::install::mdm::policy_mcp
