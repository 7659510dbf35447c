// The marketplace page's listing: what the organisation put on this machine, read from local
// state only (the org-plugins folder, the managed MCP server registry, the Cowork artifacts
// library, the last-sync record), plus what the registered contributors add.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/ipc_runtime.hpp"
#include "gui/server_marketplace/components.hpp"
#include "json/strict.hpp"
#include "mcp_registry.hpp"
#include "platform/environment.hpp"
#include "proxy/handle.hpp"
#include "proxy/mcp_probe.hpp"
#include "registry.hpp"

namespace ostrel::context {
class OstrelContext;
}

namespace ostrel::gui::server_marketplace {

// What a contributor is given.
struct ListingContext {
    std::vector<proxy::mcp_probe::McpServerAuth> mcp_auth;  // the UI state's MCP sign-in results
    std::optional<std::filesystem::path> plugins_dir;       // the org-plugins folder, when it resolves
};

// What the last sync changed. Written {installed, updated, removed, last_applied_at}, the last
// left out when absent.
struct MarketplaceDiff {
    std::vector<std::string> installed;
    std::vector<std::string> updated;
    std::vector<std::string> removed;
    std::optional<std::string> last_applied_at;
    friend bool operator==(const MarketplaceDiff&, const MarketplaceDiff&) = default;
};
void to_json(json::Value& out, const MarketplaceDiff& diff);

// Written with the keys in field order; last_sync_error left out when absent.
struct MarketplaceListing {
    std::vector<MarketplaceItem> plugins;
    std::vector<MarketplaceItem> skills;
    std::vector<MarketplaceItem> hooks;
    std::vector<MarketplaceItem> mcp;
    std::vector<MarketplaceItem> agents;
    std::vector<MarketplaceItem> artifacts;
    std::vector<MarketplaceItem> rules;
    std::optional<std::string> plugins_dir;
    std::optional<MarketplaceDiff> last_sync_diff;
    std::optional<std::string> last_sync_error;
    friend bool operator==(const MarketplaceListing&, const MarketplaceListing&) = default;
};
void to_json(json::Value& out, const MarketplaceListing& listing);

// Why no listing could be made: "marketplace metadata path unresolvable", or "read directory
// {path}: {cause}" for the org-plugins folder or a plugin's skills, agents or rules folder.
struct ListingError {
    std::string message;
    const std::string& text() const { return message; }
};

// What the listing reads besides the files.
struct ListingSources {
    proxy::handle::LoopbackEndpoint endpoint;                      // for the local MCP URLs
    std::shared_ptr<const mcp_registry::McpRegistryTable> registry;  // none: no servers
    std::vector<proxy::mcp_probe::McpServerAuth> mcp_auth;
    std::vector<registry::ContributorEntry> contributors = registry::starter_artifact_contributors().values();
    platform::Environment env;
};

// The listing. Per-item problems become error items; an unreadable last-sync record shows as
// last_sync_error; only the failures of ListingError end it.
std::expected<MarketplaceListing, ListingError> list_marketplace(const ListingSources& sources);

// Items with one id listed once, at the place of the first, carrying the plugin names of all.
std::vector<MarketplaceItem> merge_by_id(std::vector<MarketplaceItem> items);

// The items of the contributors of `kind` (by order number), then `built`; of items with one id
// only the first is kept; sorted by name.
std::vector<MarketplaceItem> extend_from_contributors(ListKind kind, std::vector<MarketplaceItem> built,
                                                      const std::vector<registry::ContributorEntry>& contributors,
                                                      const ListingContext& context);

// The answer to "marketplace.list": the listing as JSON, or the marketplace/internal error with
// its text. `mcp_auth` comes from a snapshot of the UI state.
std::expected<json::Value, ipc_runtime::OstrelError> list_reply(
    const context::OstrelContext& context, std::vector<proxy::mcp_probe::McpServerAuth> mcp_auth);

}  // namespace ostrel::gui::server_marketplace
