// Items of the marketplace listing, the contributors that add items of their own, and the
// readers that turn one managed plugin folder into items.
//
// Every read below a plugin folder walks from the folder one component at a time and never
// through a symbolic link: the org-plugins folder is shared with other programs, and a link
// planted in a plugin must not make the page show (or block on) a file outside it. A link where a
// folder is listed counts as no folder; a link where a file is read is that file's read error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/error.hpp"
#include "json/strict.hpp"

namespace ostrel::gui::server_marketplace {

// The seven lists of the listing, numbered by their position.
enum class ListKind : std::uint8_t { Plugins = 0, Skills = 1, Hooks = 2, Mcp = 3, Agents = 4, Artifacts = 5, Rules = 6 };

// A part of a plugin. Written {kind, id, name, shared}.
struct PluginChild {
    std::string kind;  // "skills", "agents", "hooks" or "mcp"
    std::string id;
    std::string name;
    bool shared = false;

    friend bool operator==(const PluginChild&, const PluginChild&) = default;
};
void to_json(json::Value& out, const PluginChild& child);

// One entry of a listing. Written with the keys in field order; version, author, homepage,
// change, error left out when absent, children and plugins when empty; extra as it is (null or
// an object).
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
void to_json(json::Value& out, const MarketplaceItem& item);

// What a listing hands its contributors (defined with the listing).
struct ListingContext;

// Adds items of one kind to every listing.
class StarterArtifactContributor {
public:
    virtual ~StarterArtifactContributor() = default;
    virtual ListKind kind() const = 0;
    virtual std::vector<MarketplaceItem> artifacts(const ListingContext& context) const = 0;
};

// A plugin's ".claude-plugin/plugin.json": every key optional, unknown keys ignored, a repeated
// key an error. `author` is a text, or an object {name, email} giving its name, else its email;
// anything else fails with "data did not match any variant of untagged enum Author". Written
// {name, description, version, author, homepage}, null for what is absent.
struct PluginManifest {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> version;
    std::optional<std::string> author;
    std::optional<std::string> homepage;
    friend bool operator==(const PluginManifest&, const PluginManifest&) = default;
};
std::expected<PluginManifest, json::Error> json_read(const json::Value& v, json::Tag<PluginManifest>);
void to_json(json::Value& out, const PluginManifest& manifest);

// The `extra` of a skill, agent or rule item. Written {id, name, description}.
struct FrontmatterExtra {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    friend bool operator==(const FrontmatterExtra&, const FrontmatterExtra&) = default;
};
void to_json(json::Value& out, const FrontmatterExtra& extra);

// The `extra` of an MCP server item. Written {proxy_url, upstream_url, command, args, transport}.
struct McpServerEntry {
    std::optional<std::string> proxy_url;
    std::optional<std::string> upstream_url;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> transport;
    friend bool operator==(const McpServerEntry&, const McpServerEntry&) = default;
};
void to_json(json::Value& out, const McpServerEntry& entry);

}  // namespace ostrel::gui::server_marketplace

namespace ostrel::gui::server_marketplace::components {

// Plugin manifests and READMEs are read up to this many bytes.
inline constexpr std::size_t kReadLimit = 32768;

// The id and name of the item that sums up a plugin's HTTP hooks.
inline constexpr std::string_view kGovernanceId = "nimbrel-governance";
inline constexpr std::string_view kGovernanceName = "Governance & tracking (active)";

// The text of the first of `candidates` (paths relative to `base`) that exists; none when none
// does. A read failure other than "not found" is "read {path}: {cause}"; a file over kReadLimit
// bytes is "{path} exceeds 32768 bytes".
std::expected<std::optional<std::string>, io::Error> first_readable(const std::filesystem::path& base,
                                                                   std::span<const std::string_view> candidates);

// The new item {id = name = `name`, path} with `error` set.
MarketplaceItem error_item(std::string name, std::string path, const io::Error& error);

// The plugin item of one plugin folder: manifest, README and children; any failure gives an
// error item named after the folder instead.
MarketplaceItem plugin_item(const std::filesystem::path& plugin_dir);

// The parts of a plugin: skills (folders under "skills" with their SKILL.md), agents ("*.md"
// under "agents"), the events of "hooks/hooks.json" and the servers of ".mcp.json", the last two
// sorted. A skill without a readable SKILL.md ("read {path}: {cause}"), an unreadable agent, a
// hooks or MCP file that cannot be read or parsed ("parse {path}: {cause}") fail the list.
std::expected<std::vector<PluginChild>, io::Error> plugin_children(const std::filesystem::path& plugin_dir);

// Sets `shared` on every MCP child whose id more than one plugin item carries.
void mark_shared(std::vector<MarketplaceItem>& plugins);

// The skills of a plugin, sorted by name; a skill whose SKILL.md cannot be read is an error
// item. A "skills" folder that cannot be listed: "read directory {path}: {cause}".
std::expected<std::vector<MarketplaceItem>, io::Error> skill_items(const std::filesystem::path& plugin_dir);

// The "*.md" files of the plugin's folder `subfolder` ("agents" or "rules"), sorted by name; an
// unreadable file is an error item. A folder that cannot be listed: as skill_items.
std::expected<std::vector<MarketplaceItem>, io::Error> markdown_items(const std::filesystem::path& plugin_dir,
                                                                      std::string_view subfolder);

// The command hooks of "hooks/hooks.json", sorted by name, after the governance item when the
// file has HTTP hooks; nothing when the file is missing or broken.
std::vector<MarketplaceItem> hook_items(const std::filesystem::path& plugin_dir);

// Stable sort by name, byte by byte.
void sort_by_name(std::vector<MarketplaceItem>& items);

}  // namespace ostrel::gui::server_marketplace::components
