// Plugins of other marketplaces that organisation plugins depend on. The program does not
// mirror them: it enables their keys and registers their marketplaces in Claude Code's settings
// so Claude Code fetches them itself, and takes back only what it added. Also the plugin's own
// manifest ("plugin.json"), which names those dependencies.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"
#include "sync/apply_error.hpp"
#include "sync/manifest/marketplace.hpp"
#include "sync/manifest/plugin.hpp"

namespace ostrel::integration::claude_code_cli::foreign {

using sync::ApplyError;
using sync::manifest::ManifestDependency;
using sync::manifest::ManifestExternalMarketplace;

// "author" of a plugin manifest: "name" required, "email" empty when absent.
struct ManifestAuthor {
    std::string name;
    std::string email;
    friend bool operator==(const ManifestAuthor&, const ManifestAuthor&) = default;
};

std::expected<ManifestAuthor, json::Error> json_read(const json::Value& v, json::Tag<ManifestAuthor>);

// A plugin's "plugin.json". Strict: a repeated key fails ("duplicate field"), and so does a
// value of another type (a "hooks" object, an "author" string). Only "name" is required; null
// is absent for the optional keys, not for those with an empty default.
struct PluginManifest {
    std::string name;
    std::string description;
    std::string version;
    std::optional<ManifestAuthor> author;
    std::optional<std::string> hooks;
    std::vector<std::string> keywords;
    std::optional<std::string> installation_preference;
    std::optional<json::Value> skills;
    std::optional<json::Value> agents;
    std::optional<json::Value> commands;
    std::optional<json::Value> mcp_servers;
    std::optional<std::string> homepage;
    std::optional<std::string> repository;
    std::optional<std::string> license;
    std::optional<std::string> category;
    std::vector<ManifestDependency> dependencies;
    friend bool operator==(const PluginManifest&, const PluginManifest&) = default;
};

std::expected<PluginManifest, json::Error> json_read(const json::Value& v, json::Tag<PluginManifest>);

// "<root>/.claude-plugin/plugin.json", else "<root>/claude-plugin/plugin.json": the first that
// is a regular file (through links); none when neither is.
std::optional<std::filesystem::path> find_plugin_json(const std::filesystem::path& root);

// The plugin's manifest; none without one. A manifest that cannot be read or parsed is none
// as well, with one WARN ("plugin manifest is unreadable; its dependencies are not collected"
// or "plugin manifest does not parse; its dependencies are not collected", fields path and
// error).
std::optional<PluginManifest> read_plugin_manifest(const std::filesystem::path& root);

// What the program recorded as its own in Claude Code's catalogue and settings: the
// marketplaces it created, the dependency keys it enabled and the outside marketplaces it
// registered, the user's own values those keys and marketplaces replaced (by key or name),
// which removal puts back, and what of the catalogue and settings it created, which removal
// takes away once nothing else is in it: catalogue files and folders by their path under the
// plugins folder ("." for the folder itself), settings entries as "settings:<key>".
struct Owned {
    std::vector<std::string> marketplaces;
    std::vector<std::string> dependency_keys;
    std::vector<std::string> external_marketplaces;
    std::map<std::string, json::Value> replaced_enables;
    std::map<std::string, json::Value> replaced_marketplaces;
    std::vector<std::string> created;
    friend bool operator==(const Owned&, const Owned&) = default;
};

// The dependency plugin keys to enable and the outside marketplaces to register.
struct ForeignPlan {
    std::vector<ManifestExternalMarketplace> marketplaces;
    std::set<std::string> dependency_keys;
    friend bool operator==(const ForeignPlan&, const ForeignPlan&) = default;
};

// `record` as a JSON value that prints: Serialize {what} when it would not (a text that is not
// UTF-8), so the failure names the record and not the file it was going into.
template <class T>
std::expected<json::Value, ApplyError> printable_json(const T& record, std::string_view what) {
    try {
        json::Value value = record;
        (void)value.dump();
        return value;
    } catch (const json::Value::exception& error) {
        return std::unexpected(ApplyError{ApplyError::Serialize{std::string(what), error.what()}});
    }
}

// reapply::object_entry with its ForeignShape as the apply error.
std::expected<json::Value*, ApplyError> object_entry(json::Value& object, std::string_view path, std::string_view key);

// Brings "enabledPlugins" and "extraKnownMarketplaces" of the settings object `settings` (the
// file at `path`) from `previous` to `plan`: keys and marketplaces `previous` recorded and the
// plan drops are taken back, the plan's keys set true (a user's false too), its marketplaces
// registered as {"source": source}. Taking back puts the user's value `previous` kept back in
// place, else removes the entry; an enable the user turned off since stays. A user's own key or
// marketplace the plan overwrites for the first time is kept in the answer's replaced lists.
// Nothing else is touched. Answers what the program now owns of the two entries ("marketplaces"
// empty). ForeignShape when either entry is not an object; Serialize "external marketplace
// {name}" for a source that cannot be written. Writing the file is the caller's, and only on
// success.
std::expected<Owned, ApplyError> apply_foreign_plugins(json::Value& settings, const std::filesystem::path& path,
                                                       const Owned& previous, const ForeignPlan& plan);

}  // namespace ostrel::integration::claude_code_cli::foreign
