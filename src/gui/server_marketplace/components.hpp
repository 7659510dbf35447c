// Items of the marketplace listing and the contributors that add items of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/strict.hpp"

namespace ostrel::gui::server_marketplace {

// The seven lists of the listing, numbered by their position.
enum class ListKind : std::uint8_t { Plugins = 0, Skills = 1, Hooks = 2, Mcp = 3, Agents = 4, Artifacts = 5, Rules = 6 };

// A part of a plugin.
struct PluginChild {
    std::string kind;  // "skills", "agents", "hooks" or "mcp"
    std::string id;
    std::string name;
    bool shared = false;

    friend bool operator==(const PluginChild&, const PluginChild&) = default;
};

// One entry of a listing.
struct MarketplaceItem {
    std::string id;                     // identifier within its list
    std::string name;                   // display name; the sort key
    std::string source;                 // always "tenant"
    std::string path;                   // where the item was read from; empty for none
    std::optional<std::string> summary;
    std::optional<std::string> readme;
    std::optional<std::string> version;
    std::optional<std::string> author;
    std::optional<std::string> homepage;
    std::optional<std::string> change;  // "installed", "updated" or "removed"
    std::vector<PluginChild> children;
    std::vector<std::string> plugins;   // names of the plugins that carry the item
    json::Value extra;                  // kind-specific record, or null
    std::optional<std::string> error;

    // id and name `text`, the given path, source "tenant", everything else empty.
    static MarketplaceItem new_component(std::string text, std::string path = {});

    friend bool operator==(const MarketplaceItem&, const MarketplaceItem&) = default;
};

// Adds items of one kind to every listing.
class StarterArtifactContributor {
public:
    virtual ~StarterArtifactContributor() = default;
    virtual ListKind kind() const = 0;
    virtual std::vector<MarketplaceItem> artifacts() const = 0;
};

}  // namespace ostrel::gui::server_marketplace
