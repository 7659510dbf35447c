// Marketplaces of the manifest: the organisation's plugins grouped, the outside marketplaces
// and plugins to register next to them, and the Claude Code and OpenCode extras (reading
// rules: plugin.hpp). Optional texts, booleans, numbers and records also take null as none;
// lists and "cli_defaults" do not.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "identifiers/ids.hpp"
#include "json/strict.hpp"

namespace ostrel::sync::manifest {

// Where an outside marketplace comes from; "source" names the kind. Written back with
// "source", then "repo", "url", "ref" only when present.
struct ManifestExternalMarketplaceSource {
    std::string source;
    std::optional<std::string> repo;
    std::optional<std::string> url;
    std::optional<std::string> ref;
    friend bool operator==(const ManifestExternalMarketplaceSource&, const ManifestExternalMarketplaceSource&) = default;
};

std::expected<ManifestExternalMarketplaceSource, json::Error> json_read(
    const json::Value& v, json::Tag<ManifestExternalMarketplaceSource>);
void to_json(json::Value& out, const ManifestExternalMarketplaceSource& source);

struct ManifestExternalMarketplace {
    std::string name;
    ManifestExternalMarketplaceSource source;
    friend bool operator==(const ManifestExternalMarketplace&, const ManifestExternalMarketplace&) = default;
};

std::expected<ManifestExternalMarketplace, json::Error> json_read(const json::Value& v,
                                                                  json::Tag<ManifestExternalMarketplace>);

// Written back with "source", then "repo", "url", "path", "ref", "sha" only when present.
struct ManifestExternalPluginSource {
    std::string source;
    std::optional<std::string> repo;
    std::optional<std::string> url;
    std::optional<std::string> path;
    std::optional<std::string> ref;
    std::optional<std::string> sha;
    friend bool operator==(const ManifestExternalPluginSource&, const ManifestExternalPluginSource&) = default;
};

std::expected<ManifestExternalPluginSource, json::Error> json_read(const json::Value& v,
                                                                   json::Tag<ManifestExternalPluginSource>);
void to_json(json::Value& out, const ManifestExternalPluginSource& source);

// One text or a list of texts, written back in the form read. Anything else fails with
// "data did not match any variant of untagged enum ExternalPluginSkills".
struct ExternalPluginSkills {
    std::variant<std::string, std::vector<std::string>> value;
    friend bool operator==(const ExternalPluginSkills&, const ExternalPluginSkills&) = default;
};

std::expected<ExternalPluginSkills, json::Error> json_read(const json::Value& v, json::Tag<ExternalPluginSkills>);
void to_json(json::Value& out, const ExternalPluginSkills& skills);

// Written back with "name", "source", then "description", "version", "strict", "skills"
// only when present.
struct ManifestExternalPlugin {
    std::string name;
    ManifestExternalPluginSource source;
    std::optional<std::string> description;
    std::optional<std::string> version;
    std::optional<bool> strict;
    std::optional<ExternalPluginSkills> skills;
    friend bool operator==(const ManifestExternalPlugin&, const ManifestExternalPlugin&) = default;
};

std::expected<ManifestExternalPlugin, json::Error> json_read(const json::Value& v, json::Tag<ManifestExternalPlugin>);
void to_json(json::Value& out, const ManifestExternalPlugin& plugin);

struct ManifestClaudeCode {
    std::optional<std::uint32_t> skill_listing_budget_chars;
    friend bool operator==(const ManifestClaudeCode&, const ManifestClaudeCode&) = default;
};

std::expected<ManifestClaudeCode, json::Error> json_read(const json::Value& v, json::Tag<ManifestClaudeCode>);

// Equal when both texts are.
struct ThemeRef {
    std::string name;
    std::string sha;
    friend bool operator==(const ThemeRef&, const ThemeRef&) = default;
};

std::expected<ThemeRef, json::Error> json_read(const json::Value& v, json::Tag<ThemeRef>);

enum class ThemeMode { System, Dark, Light };
inline constexpr std::array<std::string_view, 3> kThemeModeTexts = {"system", "dark", "light"};

std::string_view text(ThemeMode mode);
std::expected<ThemeMode, json::Error> json_read(const json::Value& v, json::Tag<ThemeMode>);
void to_json(json::Value& out, ThemeMode mode);

// The "opencode" section as published, with its single "theme".
struct ManifestOpenCodeWire {
    std::optional<std::string> min_client_version;  // a semantic version (semver::parse accepts it)
    std::vector<ThemeRef> themes;
    std::optional<ThemeRef> theme;
    std::optional<std::string> default_theme;
    std::optional<ThemeMode> theme_mode;
    json::Value cli_defaults = json::Value::object();  // an object in document order, passed on as is
    friend bool operator==(const ManifestOpenCodeWire&, const ManifestOpenCodeWire&) = default;
};

std::expected<ManifestOpenCodeWire, json::Error> json_read(const json::Value& v, json::Tag<ManifestOpenCodeWire>);

// The section as the rest of the program sees it: the single theme folded into `themes`.
struct ManifestOpenCode {
    std::vector<ThemeRef> themes;
    std::optional<std::string> default_theme;
    std::optional<std::string> min_client_version;
    std::optional<ThemeMode> theme_mode;
    json::Value cli_defaults = json::Value::object();
    friend bool operator==(const ManifestOpenCode&, const ManifestOpenCode&) = default;
};

// Folds the single "theme" in: it names the default theme unless "default_theme" is given
// (an explicit one is never replaced), and joins "themes" unless an equal entry is there.
ManifestOpenCode apply_default_theme(ManifestOpenCodeWire wire);

// Reads the wire form and applies apply_default_theme.
std::expected<ManifestOpenCode, json::Error> json_read(const json::Value& v, json::Tag<ManifestOpenCode>);

// One element of the manifest's "marketplaces" list. Required: "id", "name", "plugin_ids".
struct ManifestMarketplace {
    std::string id;
    std::string name;
    std::vector<identifiers::PluginId> plugin_ids;
    std::vector<std::string> allow_cross_marketplace_dependencies_on;
    std::vector<ManifestExternalMarketplace> external_marketplaces;
    std::vector<ManifestExternalPlugin> external_plugins;
    std::optional<ManifestClaudeCode> claude_code;
    std::optional<ManifestOpenCode> opencode;
    friend bool operator==(const ManifestMarketplace&, const ManifestMarketplace&) = default;
};

std::expected<ManifestMarketplace, json::Error> json_read(const json::Value& v, json::Tag<ManifestMarketplace>);

}  // namespace ostrel::sync::manifest
