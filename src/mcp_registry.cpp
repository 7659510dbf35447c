/*
 * Keeps the table of managed MCP servers current and seeds it from the cache file. A server list
 * is indexed into a fresh table, which then replaces the registry's table in one swap, so a
 * snapshot already taken does not change. load_cache parses the file and compares its gateway with
 * the caller's before it hands the servers to update, so a failure on the way leaves the current
 * table in place.
 */
#include "mcp_registry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "install/mdm/policy.hpp"
#include "obs/event.hpp"
#include "web_url.hpp"

namespace ostrel::mcp_registry {

namespace {

constexpr std::string_view kTarget = "ostrel::proxy";

using Origin = std::tuple<std::string, std::string, std::uint16_t>;

std::optional<Origin> tuple_origin(const boost::urls::url& url) {
    // Looked up even when the URL names a port, so a scheme without a default port has no origin
    // at all. An https URL without a port and one with port 443 give the same tuple.
    const auto fallback = web_url::default_port(url.scheme());
    if (!fallback) return std::nullopt;
    const std::uint16_t port = url.has_port() ? url.port_number() : *fallback;
    return Origin{std::string(url.scheme()), std::string(url.encoded_host()), port};
}

}  // namespace

// Starts with an empty table rather than a null pointer, because clear dereferences the snapshot
// without a check.
McpRegistry::McpRegistry() : table_(std::make_shared<const McpRegistryTable>()) {}

std::expected<McpServersFragment, json::Error> json_read(const json::Value& v, json::Tag<McpServersFragment>) {
    const auto fields = TRY(json::Fields::open(v, "McpServersFragment", {"gateway", "servers"}));
    auto gateway = TRY(fields.required<identifiers::ValidatedUrl>("gateway"));
    auto servers = TRY(fields.required<std::vector<ManagedMcpServer>>("servers"));
    return McpServersFragment{std::move(gateway), std::move(servers)};
}

void to_json(json::Value& out, const McpServersFragment& fragment) {
    out = json::Value::object();
    out["gateway"] = fragment.gateway;
    out["servers"] = fragment.servers;
}

std::expected<McpServersFragment, json::Error> parse_fragment(std::string_view text) {
    return json::read_text<McpServersFragment>(text, json::ParseOptions{sync::manifest::kMcpServerLastWinsMaps});
}

bool same_gateway(std::string_view a, std::string_view b) {
    const auto url_a = web_url::parse(a);
    const auto url_b = web_url::parse(b);
    if (url_a && url_b) {
        const auto origin_a = tuple_origin(*url_a);
        // Two empty optionals would compare equal, so the first origin must exist; a URL without
        // an origin therefore does not match even itself.
        return origin_a && origin_a == tuple_origin(*url_b);
    }
    return web_url::trim_trailing_slashes(a) == web_url::trim_trailing_slashes(b);
}

McpRegistryTable index_servers(const std::vector<ManagedMcpServer>& servers) {
    McpRegistryTable table;
    table.reserve(servers.size());
    for (const auto& server : servers) {
        // Absent headers or an absent tool policy become empty maps, so a reader of the table
        // cannot tell absent from empty.
        McpRegistryEntry entry{server.url.str(), server.name.str(), server.transport, {}, {}};
        if (server.headers) entry.headers = *server.headers;
        if (server.tool_policy)
            for (const auto& [tool, permission] : *server.tool_policy) entry.tool_policy.emplace(tool.str(), permission);
        // When two names give the same slug, the later server replaces the earlier, and the table
        // ends up shorter than the list.
        table.insert_or_assign(install::mdm::policy::mcp_server_slug(server.name.str()), std::move(entry));
    }
    return table;
}

void update(McpRegistry& registry, const std::vector<ManagedMcpServer>& servers) {
    registry.swap_in(std::make_shared<const McpRegistryTable>(index_servers(servers)));
    LOG_INFO(kTarget, "managed MCP server registry updated", {"count", servers.size()});
}

void clear(McpRegistry& registry) {
    if (registry.snapshot()->empty()) return;
    registry.swap_in(std::make_shared<const McpRegistryTable>());
    LOG_INFO(kTarget, "managed MCP server registry cleared");
}

std::expected<void, io::Error> load_cache(McpRegistry& registry, std::string_view gateway,
                                          const platform::Environment& env) {
    const auto dir = basedirs::metadata_dir(env);
    if (!dir) return std::unexpected(io::other("MCP registry metadata path unresolvable"));
    const auto path = *dir / kCacheFileName;
    auto text = TRY(fsutil::read_to_string_if_exists(path));
    if (!text) return {};
    auto fragment = parse_fragment(*text);
    if (!fragment)
        return std::unexpected(io::error(io::ErrorKind::InvalidData,
                                         fmt::format("parse {}: {}", path.string(), fragment.error().text())));
    // Must come before update, or servers cached for one gateway would be routed while another is
    // in use.
    if (!same_gateway(fragment->gateway.str(), gateway)) {
        LOG_INFO(kTarget, "MCP registry fragment belongs to another gateway; waiting for a sync",
                 {"fragment_gateway", fragment->gateway.str()}, {"gateway", gateway});
        return {};
    }
    update(registry, fragment->servers);
    return {};
}

// Tests existence only: load_cache may still reject the file or find another gateway in it. The
// error_code overload reports a failed check as false instead of throwing.
bool cache_exists(const platform::Environment& env) {
    const auto dir = basedirs::metadata_dir(env);
    std::error_code ec;
    return dir && std::filesystem::exists(*dir / kCacheFileName, ec);
}

}  // namespace ostrel::mcp_registry
