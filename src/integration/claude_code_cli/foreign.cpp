/*
 * Reads a plugin's own manifest and merges the outside plugins that organisation plugins need into
 * a settings object in memory. The reading half finds plugin.json and turns each failure into a
 * logged "none", so callers need no error path. The merging half compares the previous Owned
 * record with the new ForeignPlan, first taking back what was dropped and then setting what is
 * wanted, and returns the record for the next run. That record must be fed back as `previous`, or
 * the program's own entries would be taken for the user's.
 */
#include "integration/claude_code_cli/foreign.hpp"

#include <algorithm>

#include "fsutil/files.hpp"
#include "integration/reapply.hpp"
#include "json/host_object.hpp"
#include "obs/event.hpp"

namespace ostrel::integration::claude_code_cli::foreign {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::integration::claude_code_cli::foreign";

}  // namespace

std::expected<ManifestAuthor, json::Error> json_read(const json::Value& v, json::Tag<ManifestAuthor>) {
    const auto f = TRY(json::Fields::open(v, "ManifestAuthor"));
    auto name = TRY(f.required<std::string>("name"));
    auto email = TRY(f.or_default<std::string>("email", {}));
    return ManifestAuthor{std::move(name), std::move(email)};
}

// One field of the wrong type fails the whole manifest, so through read_plugin_manifest even a bad
// "license" costs the plugin its description.
std::expected<PluginManifest, json::Error> json_read(const json::Value& v, json::Tag<PluginManifest>) {
    const auto f = TRY(json::Fields::open(v, "PluginManifest"));
    PluginManifest manifest;
    manifest.name = TRY(f.required<std::string>("name"));
    manifest.description = TRY(f.or_default<std::string>("description", {}));
    manifest.version = TRY(f.or_default<std::string>("version", {}));
    manifest.author = TRY(f.optional<ManifestAuthor>("author"));
    manifest.hooks = TRY(f.optional<std::string>("hooks"));
    manifest.keywords = TRY(f.or_default<std::vector<std::string>>("keywords", {}));
    manifest.installation_preference = TRY(f.optional<std::string>("installationPreference"));
    // These four are kept as raw JSON, so no particular shape is demanded of them.
    manifest.skills = TRY(f.optional<json::Value>("skills"));
    manifest.agents = TRY(f.optional<json::Value>("agents"));
    manifest.commands = TRY(f.optional<json::Value>("commands"));
    manifest.mcp_servers = TRY(f.optional<json::Value>("mcpServers"));
    manifest.homepage = TRY(f.optional<std::string>("homepage"));
    manifest.repository = TRY(f.optional<std::string>("repository"));
    manifest.license = TRY(f.optional<std::string>("license"));
    manifest.category = TRY(f.optional<std::string>("category"));
    manifest.dependencies = TRY(f.or_default<std::vector<ManifestDependency>>("dependencies", {}));
    return manifest;
}

std::optional<fs::path> find_plugin_json(const fs::path& root) {
    for (const auto* folder : {".claude-plugin", "claude-plugin"}) {
        auto path = root / folder / "plugin.json";
        // With the error code a failed check counts as no file and the next folder is tried, where
        // the other overload would throw.
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) return path;
    }
    return std::nullopt;
}

std::optional<PluginManifest> read_plugin_manifest(const fs::path& root) {
    const auto path = find_plugin_json(root);
    if (!path) return std::nullopt;
    auto text = fsutil::read_to_string_if_exists(*path);
    // Two layers are tested: the outer one is a read error, the inner one a file that vanished
    // after find_plugin_json saw it.
    if (!text || !*text) {
        const auto error = text ? std::string("the file is gone") : text.error().text();
        LOG_WARN(kTarget, "plugin manifest is unreadable; its dependencies are not collected", {"path", path->string()},
                 {"error", error});
        return std::nullopt;
    }
    auto manifest = json::read_text<PluginManifest>(**text);
    if (!manifest) {
        LOG_WARN(kTarget, "plugin manifest does not parse; its dependencies are not collected",
                 {"path", path->string()}, {"error", manifest.error().text()});
        return std::nullopt;
    }
    return std::move(*manifest);
}

std::expected<json::Value*, ApplyError> object_entry(json::Value& object, std::string_view path, std::string_view key) {
    auto entry = reapply::object_entry(object, path, key);
    if (!entry) return std::unexpected(ApplyError{std::move(entry.error())});
    return *entry;
}

std::expected<Owned, ApplyError> apply_foreign_plugins(json::Value& settings, const fs::path& path,
                                                       const Owned& previous, const ForeignPlan& plan) {
    const auto where = path.string();
    Owned now;
    auto* enabled = TRY(object_entry(settings, where, "enabledPlugins"));
    // Keys still in the plan are left to the next loop; this one handles dropped keys alone.
    for (const auto& key : previous.dependency_keys) {
        if (plan.dependency_keys.contains(key)) continue;
        const auto* current = json::member(*enabled, key);
        // An entry that is gone or no longer true was changed since, so that choice stands.
        // Otherwise a user's earlier false, kept when the key was first enabled, is put back in
        // place of true.
        if (!current || *current != true) continue;
        if (const auto kept = previous.replaced_enables.find(key); kept != previous.replaced_enables.end())
            (*enabled)[key] = kept->second;
        else
            json::remove_key(*enabled, key);
    }
    for (const auto& key : plan.dependency_keys) {
        // Tells the user's values from the program's own. First run with k at false: k is not
        // ours, so false is kept and k becomes true. Second run: k is ours, so the kept false is
        // carried over and the current true is not recorded as the user's. A key that is ours with
        // nothing kept records nothing, and a later removal deletes it.
        const bool ours = std::ranges::find(previous.dependency_keys, key) != previous.dependency_keys.end();
        if (const auto kept = previous.replaced_enables.find(key); ours && kept != previous.replaced_enables.end())
            now.replaced_enables.insert(*kept);
        else if (const auto* users = json::member(*enabled, key); !ours && users)
            now.replaced_enables.emplace(key, *users);
        (*enabled)[key] = true;
        now.dependency_keys.push_back(key);
    }

    // A wrong shape is found here after "enabledPlugins" has already changed in memory, one reason
    // the caller must discard `settings` on failure.
    auto* known = TRY(object_entry(settings, where, "extraKnownMarketplaces"));
    for (const auto& name : previous.external_marketplaces) {
        const bool wanted = std::ranges::any_of(
            plan.marketplaces, [&](const ManifestExternalMarketplace& marketplace) { return marketplace.name == name; });
        if (wanted) continue;
        // Unlike an enable, the entry is taken back whatever it holds now.
        if (const auto kept = previous.replaced_marketplaces.find(name); kept != previous.replaced_marketplaces.end())
            (*known)[name] = kept->second;
        else
            json::remove_key(*known, name);
    }
    for (const auto& marketplace : plan.marketplaces) {
        // Checked before this marketplace's entry is touched, so the error names the marketplace.
        auto source = TRY(printable_json(marketplace.source, "external marketplace " + marketplace.name));
        const auto& name = marketplace.name;
        // The same rule as for the keys, matched by name: a value is recorded as the user's on the
        // first overwrite and carried along from then on.
        const bool ours =
            std::ranges::find(previous.external_marketplaces, name) != previous.external_marketplaces.end();
        if (const auto kept = previous.replaced_marketplaces.find(name);
            ours && kept != previous.replaced_marketplaces.end())
            now.replaced_marketplaces.insert(*kept);
        else if (const auto* users = json::member(*known, name); !ours && users)
            now.replaced_marketplaces.emplace(name, *users);
        (*known)[name] = json::Value{{"source", std::move(source)}};
        now.external_marketplaces.push_back(name);
    }
    // Both lists follow the plan; `marketplaces` and `created` are left empty here.
    return now;
}

}  // namespace ostrel::integration::claude_code_cli::foreign
