// What a sync gives Codex (app and command line): the organisation's skills as one local plugin,
// "nimbrel-managed", published through a local marketplace, "nimbrel", both owned whole by the
// program under the Codex home; Codex copies an installed plugin into its cache, so the program
// puts the current version there as well. The plugin's version is a digest of what it carries,
// so an unchanged manifest rewrites nothing. The marketplace, the plugin key and the managed MCP
// servers are entered into config.toml by the Codex policy writer.
//
// Paths (CODEX_HOME as it is set, else ~/.codex, else the relative ".codex"):
//   marketplace_root      <codex_home>/.nimbrel/marketplace
//   marketplace file      <marketplace_root>/.agents/plugins/marketplace.json
//   managed_plugins_dir   <marketplace_root>/plugins/nimbrel-managed (.codex-plugin/plugin.json,
//                         skills/<id>/SKILL.md)
//   plugin_cache_dir      <codex_home>/plugins/cache/nimbrel/nimbrel-managed (one folder per version)
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"
#include "platform/environment.hpp"
#include "proxy/handle.hpp"
#include "sync/apply_context.hpp"
#include "sync/apply_error.hpp"
#include "sync/manifest.hpp"

namespace ostrel::integration::codex::managed_resources {

using IntegrationError = sync::ApplyError;

inline constexpr std::string_view kMarketplaceName = "nimbrel";
inline constexpr std::string_view kPluginName = "nimbrel-managed";
inline constexpr std::string_view kDisplayName = "Nimbrel managed";

std::filesystem::path codex_home(const platform::Environment& env = {});
std::filesystem::path marketplace_root(const platform::Environment& env = {});
std::filesystem::path managed_plugins_dir(const platform::Environment& env = {});
std::filesystem::path plugin_cache_dir(const platform::Environment& env = {});
std::filesystem::path marketplace_file(const platform::Environment& env = {});
// "nimbrel-managed@nimbrel".
std::string_view managed_plugin_key();

// marketplace.json: {"name", "interface": {"displayName"}, "plugins": [{"name", "source":
// {"source", "path"}, "policy": {"installation", "authentication"}, "category"}]}.
struct MarketInterface {
    std::string display_name{kDisplayName};
};
struct MarketSource {
    std::string source = "local";
    std::string path = "./plugins/" + std::string(kPluginName);
};
struct MarketPolicy {
    std::string installation = "INSTALLED_BY_DEFAULT";
    std::string authentication = "ON_INSTALL";
};
struct MarketPlugin {
    std::string name{kPluginName};
    MarketSource source;
    MarketPolicy policy;
    std::string category = "Productivity";
};
struct MarketplaceJson {
    std::string name{kMarketplaceName};
    MarketInterface interface;
    std::vector<MarketPlugin> plugins{MarketPlugin{}};
};
void to_json(json::Value& out, const MarketInterface& value);
void to_json(json::Value& out, const MarketSource& value);
void to_json(json::Value& out, const MarketPolicy& value);
void to_json(json::Value& out, const MarketPlugin& value);
void to_json(json::Value& out, const MarketplaceJson& value);

// .codex-plugin/plugin.json: {"name", "version", "description", "skills", "interface": {"displayName"}}.
struct PluginInterface {
    std::string display_name{kDisplayName};
};
struct PluginJson {
    std::string name{kPluginName};
    std::string version;
    std::string description = "Skills managed by your organisation.";
    std::string skills = "./skills/";
    PluginInterface interface;
};
void to_json(json::Value& out, const PluginInterface& value);
void to_json(json::Value& out, const PluginJson& value);

// The skill's host list is empty or names Codex or its command line.
bool targets_codex(const sync::manifest::SkillEntry& skill);

// The plugin's version: the first 16 hex digits of SHA-256 over, per Codex-targeted skill by id,
// "id\0SKILL.md\0", then 0x01, then per managed MCP server by (slug, URL) "slug\0url\0". The
// servers count although the plugin carries none, so a new server or proxy port is a new
// version. Failure: the SKILL.md rendering's.
std::expected<std::string, IntegrationError> skills_digest(const sync::manifest::SignedManifest& manifest,
                                                           const proxy::handle::LoopbackEndpoint& endpoint);

// The "version" string of the plugin.json under `plugin_dir`; none when it cannot be read.
std::optional<std::string> read_plugin_version(const std::filesystem::path& plugin_dir);

// Copies `source` into `destination`. A link to a folder is followed only when it leads to a
// folder inside `source` that is not one being copied at that point (the link's own folder or
// one above it: an endless cycle); any other link to a folder, and a dangling link, fail with
// Io "copy <entry>". Failures: Io "create", "read dir", "read entry", "copy" with the path.
std::expected<void, IntegrationError> copy_tree(const std::filesystem::path& source,
                                                const std::filesystem::path& destination);

// Removes marketplace_root and plugin_cache_dir (a link there is removed itself). Failure: Io
// "remove <path>".
std::expected<void, IntegrationError> clear_managed_plugin(const platform::Environment& env = {});

// The emit: rebuilds the plugin source when its version or the marketplace file is not current,
// sweeps older cached versions (a folder that cannot go stays, with a debug line), puts the
// current one in the cache, then registers the plugin and the servers through the policy
// writer. Without skills and servers: clear_managed_plugin and the writer switched off. A
// failure before the writer leaves the writer uncalled. Yields the writer's slugs of servers
// left out for the user's own entries.
std::expected<std::vector<std::string>, IntegrationError> sync_managed_resources(const sync::ApplyContext& context,
                                                             const platform::Environment& env = {});

}  // namespace ostrel::integration::codex::managed_resources
