// The managed MCP server registry: the organisation's MCP servers by route key, swapped in
// whole so the proxy reads it without a lock, and its cache file "mcp-servers.json" that lets a
// process route MCP traffic before it has synced.
#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "io/error.hpp"
#include "platform/environment.hpp"
#include "sync/manifest/mcp_server.hpp"

namespace ostrel::mcp_registry {

using sync::manifest::ManagedMcpServer;

inline constexpr std::string_view kCacheFileName = "mcp-servers.json";

struct McpRegistryEntry {
    std::string url;
    std::string name;
    std::optional<std::string> transport;
    std::map<std::string, std::string> headers;
    std::map<std::string, sync::manifest::ToolPermission> tool_policy;
    friend bool operator==(const McpRegistryEntry&, const McpRegistryEntry&) = default;
};

// Route key (install::mdm::policy::mcp_server_slug of the name) → entry.
using McpRegistryTable = std::unordered_map<std::string, McpRegistryEntry>;

// The swappable cell: readers take a snapshot that stays unchanged while they hold it.
class McpRegistry {
public:
    McpRegistry();
    std::shared_ptr<const McpRegistryTable> snapshot() const { return table_.load(); }
    void swap_in(std::shared_ptr<const McpRegistryTable> table) { table_.store(std::move(table)); }

private:
    std::atomic<std::shared_ptr<const McpRegistryTable>> table_;
};

// The cache file: the gateway the list came from and the servers in manifest order. Read as an
// object (keys in any order, unknown keys ignored) or as the array [gateway, servers].
struct McpServersFragment {
    identifiers::ValidatedUrl gateway;
    std::vector<ManagedMcpServer> servers;
    friend bool operator==(const McpServersFragment&, const McpServersFragment&) = default;
};

std::expected<McpServersFragment, json::Error> json_read(const json::Value& v, json::Tag<McpServersFragment>);
// Written {"gateway", "servers"}.
void to_json(json::Value& out, const McpServersFragment& fragment);
// Parses the file text (a repeated key fails, except inside a server's maps).
std::expected<McpServersFragment, json::Error> parse_fragment(std::string_view text);

// Whether two gateway URL texts name the same gateway. Never fails. When both parse as URLs
// (web_url.hpp), they match exactly when their origins match: scheme, host and port, with the
// scheme's default port filled in, so path, query and a trailing "/" do not count while http
// and https differ; a scheme other than http, https, ws, wss and ftp has an opaque origin that
// matches nothing. When either does not parse, the texts match when they are equal once every
// trailing "/" is removed from each.
bool same_gateway(std::string_view a, std::string_view b);

// The table of a server list; of two servers with one route key the later wins.
McpRegistryTable index_servers(const std::vector<ManagedMcpServer>& servers);

// Swaps in the table of `servers`; logs INFO "managed MCP server registry updated" with
// `count`, the length of the list.
void update(McpRegistry& registry, const std::vector<ManagedMcpServer>& servers);

// Swaps in an empty table when the current one is not empty, and logs that once.
void clear(McpRegistry& registry);

// Loads the cache file into the registry when it belongs to `gateway`. An absent file, or one
// of another gateway (logged), leaves the registry as it is and succeeds. Errors: "MCP registry
// metadata path unresolvable"; the read error; "parse {path}: {reason}" (invalid data).
std::expected<void, io::Error> load_cache(McpRegistry& registry, std::string_view gateway,
                                          const platform::Environment& env = {});

// Whether the cache file exists; false when the metadata folder cannot be resolved.
bool cache_exists(const platform::Environment& env = {});

}  // namespace ostrel::mcp_registry
