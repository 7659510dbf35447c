// The organisation's marketplaces in Claude Code's own plugin catalogue. Each becomes a local
// "directory" marketplace under the plugins folder: its folder with "marketplace.json" and the
// plugin copies, the plugin cache, entries in "known_marketplaces.json" and
// "installed_plugins.json", and the marketplace source and enabled keys in the user settings.
// A sidecar records which marketplaces the program created, so removal takes back only those
// and never a user's own plugins or marketplaces.
//
// Marketplace and plugin ids become path components: every operation that builds a path from
// one checks it first (UnsafePath for a marketplace id, UnsafePluginId for a plugin id) and
// fails before anything is written.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/doctor/check.hpp"
#include "integration/claude_code_cli/foreign.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"
#include "sync/apply_error.hpp"
#include "sync/manifest/marketplace.hpp"

namespace ostrel::integration::claude_code_cli::marketplace {

using foreign::ForeignPlan;
using foreign::Owned;
using sync::ApplyError;
using sync::manifest::ManifestExternalMarketplace;
using sync::manifest::ManifestExternalPlugin;

// The address of Claude Code's published marketplace schema, written as "$schema".
inline constexpr std::string_view kMarketplaceSchema = "https://anthropic.com/claude-code/marketplace.schema.json";

// One organisation marketplace of the manifest, as this run mirrors it: its id, name, plugin
// ids, cross-marketplace dependency allowances, outside marketplaces and outside plugins.
using MarketplacePlan = sync::manifest::ManifestMarketplace;

// An organisation plugin's entry in "marketplace.json".
struct MarketplaceEntry {
    std::string name;  // the plugin id
    std::string description;
    std::string version;
};

// A marketplace of this run and the plugins installed into it.
struct MarketplaceRecord {
    std::string id;
    std::vector<std::string> installed;
};

// Not empty, not "." or "..", no "/", "\" or NUL: a single component under the catalogue.
bool is_safe_marketplace_id(std::string_view id);

// <plugins>/marketplaces/<id>/.claude-plugin/marketplace.json
std::filesystem::path marketplace_file(const std::filesystem::path& plugins, std::string_view id);

// {"$schema", "name": id, "description": name, "owner": {"name", "email"} (the brand's company
// and contact address), "metadata": {"version", "pluginRoot": "./plugins"}, "plugins": one
// {"name", "source": "./plugins/<name>", "description", "version"} per entry in order,
// "allowCrossMarketplaceDependenciesOn" only when `allowances` is not empty}.
json::Value render_marketplace_json(std::string_view id, std::string_view name, std::string_view version,
                                    const std::vector<MarketplaceEntry>& entries,
                                    const std::vector<std::string>& allowances);

// Appends each external plugin record as it is to "plugins" (when that is an array).
// Serialize "pass-through plugin {name}" for one that does not print.
std::expected<void, ApplyError> append_external_plugins(json::Value& marketplace,
                                                        const std::vector<ManifestExternalPlugin>& plugins);

// Sets the plan's entry of "known_marketplaces.json" to the directory source of its folder
// with `issued_at` as "lastUpdated"; other entries keep their values.
std::expected<void, ApplyError> update_known_marketplaces(const std::filesystem::path& plugins,
                                                          const MarketplacePlan& plan, std::string_view issued_at);

// "installed_plugins.json": "version" 2 when it has none, this marketplace's keys not named by
// `keep` removed, one user-scope entry (cache folder, `version`, `issued_at` as installed and
// updated) per installed plugin. ForeignShape, file untouched, when "plugins" is not an object.
std::expected<void, ApplyError> update_installed_plugins(const std::filesystem::path& plugins,
                                                         const MarketplacePlan& plan,
                                                         const std::vector<std::string>& keep,
                                                         const std::vector<std::string>& installed,
                                                         std::string_view version, std::string_view issued_at);

// Removes from `object` the keys "<name>@<marketplace>" whose name is not in `keep`; true when
// one went.
bool remove_stale_plugin_keys(json::Value& object, std::string_view marketplace, const std::vector<std::string>& keep);

// The user settings file: the plugins of `current` enabled (a user's false replaced) and their
// marketplaces registered as directory sources; the keys and sources of `removed` and stale
// keys of `current` marketplaces taken out; dependency keys and outside marketplaces brought
// from `previous` to `plan` (foreign::apply_foreign_plugins). Keys of marketplaces the program
// does not own stay. A file that would not change is not written; no settings location is
// nothing to do. Answers apply_foreign_plugins' record of what the program now owns, with the
// entries this update or `previous` created ("settings:<key>") while they are there; an entry
// `previous` created that the update leaves empty is removed.
std::expected<Owned, ApplyError> update_settings(const std::vector<MarketplaceRecord>& current,
                                                 const std::vector<std::string>& removed, const Owned& previous,
                                                 const ForeignPlan& plan, const platform::Environment& env = {});

// "<folder>/.nimbrel-marketplaces.json" as {"marketplaces", "dependency_keys",
// "external_marketplaces", "replaced_enables", "replaced_marketplaces", "created"}: missing
// reads as empty; "marketplaces" is required and
// a repeated key is corrupt; a corrupt sidecar is an error ("parse {path}; refusing to treat a
// corrupt sidecar as absent"), never an empty record. Unsafe marketplace ids in it are skipped
// with a WARN, so nothing outside the catalogue is ever removed on its word.
std::expected<Owned, ApplyError> read_sidecar(const std::filesystem::path& folder);
// Whether the sidecar is there (through links); a folder that cannot be read has none.
bool has_sidecar(const std::filesystem::path& folder);
// The optional lists and maps only when not empty.
std::expected<void, ApplyError> write_sidecar(const std::filesystem::path& folder, const Owned& owned);
std::expected<void, ApplyError> remove_sidecar(const std::filesystem::path& folder);

// Takes a marketplace the program created out of the catalogue, in this order: its cache
// folder, its folder, its keys of "installed_plugins.json", its entry of
// "known_marketplaces.json". What is already gone is success; a link in place of a folder is
// unlinked and its target left alone.
std::expected<void, ApplyError> remove_marketplace(const std::filesystem::path& plugins, std::string_view id);

// The parts of the catalogue under `plugins` that are not there: ".", "marketplaces", "cache",
// "known_marketplaces.json", "installed_plugins.json".
std::vector<std::string> absent_catalogue_parts(const std::filesystem::path& plugins);

// Takes away what `created` lists under `plugins` once it holds nothing: a catalogue file with
// no entry left, then each folder that is empty. What is not there, or still holds something,
// stays; a folder that cannot be removed is a WARN, not a failure.
std::expected<void, ApplyError> remove_created_parts(const std::filesystem::path& plugins,
                                                     const std::vector<std::string>& created);

// Removes the folders of `folder` not named in `keep`; files, links to files and names
// starting with "." stay, and a link to a folder is unlinked, never followed. A missing
// `folder` is nothing to do.
std::expected<void, ApplyError> prune_plugin_dirs(const std::filesystem::path& folder,
                                                  const std::vector<std::string>& keep);

// The outside marketplaces of `plan` and the dependency keys its installed plugins' manifests
// (in `sources`) call for: a dependency on the plan's own marketplace only when it names one of
// the plan's external plugins, one on another marketplace only when `all_ids` (the manifest's
// marketplaces) does not hold it.
ForeignPlan collect_dependency_keys(const MarketplacePlan& plan, const std::vector<std::filesystem::path>& sources,
                                    const std::vector<std::string>& all_ids);

// A JSON object file Claude Code owns: none when missing; the read_json_object texts otherwise.
std::expected<std::optional<json::Value>, ApplyError> read_object_file(const std::filesystem::path& path);

// Settings text as an object: one leading byte-order mark dropped, blank text an empty object,
// a repeated key keeping its last value.
struct ObjectTextError {
    // Parse: the parser's text; NotAnObject: "unexpected JSON root".
    enum class Kind { Parse, NotAnObject };
    Kind kind;
    std::string message;
    const std::string& text() const { return message; }
};
std::expected<json::Value, ObjectTextError> parse_object_text(std::string_view text);

// "~/rest" becomes the home folder joined with "rest" when the home folder is known; any other
// text ("~user/x", "~\x") is returned as it is.
std::string expand_home(std::string_view text, const platform::Environment& env = {});

// One "org marketplace" line per id for the doctor: warning when its marketplace.json is not
// there or lists no plugins, failure when it cannot be read or parsed (or the id is no safe
// folder name), else ok with the count.
// `command` is the program's name in the remedies it suggests.
std::vector<cli::doctor::DoctorCheck> check_org_marketplaces(const std::filesystem::path& plugins,
                                                             std::string_view command,
                                                             const std::vector<std::string>& ids);

}  // namespace ostrel::integration::claude_code_cli::marketplace
