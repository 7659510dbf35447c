/*
 * Mirrors an organisation's marketplaces into Claude Code's catalogue and user settings, takes
 * them out again, and reports their state to the doctor. The update functions share one pattern:
 * check the ids, read the JSON file, edit the object in memory, then replace the file atomically.
 * update_settings compares the current run with an Owned record from an earlier one and returns
 * the new record. read_sidecar and write_sidecar carry that record between runs, so it must be
 * read before the update and written after it. Claude Code's own files are parsed leniently on
 * repeated keys and the sidecar strictly, but broken JSON in either is an error and is not
 * overwritten.
 */
#include "integration/claude_code_cli/marketplace.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "fsutil/files.hpp"
#include "fsutil/remove.hpp"
#include "identifiers/text.hpp"
#include "integration/claude_code_cli.hpp"
#include "integration/reapply.hpp"
#include "json/host_object.hpp"
#include "obs/event.hpp"
#include "sync/apply/plugin.hpp"

namespace ostrel::integration::claude_code_cli::marketplace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel::claude-code-cli";
constexpr std::string_view kSidecarName = ".nimbrel-marketplaces.json";

ApplyError io_failure(std::string context, io::Error source) {
    return ApplyError{ApplyError::Io{std::move(context), std::move(source)}};
}

// Turns the yes-or-no test into an error that callers can pass up with TRY. They do this before
// they join the id to a path.
std::expected<void, ApplyError> check_marketplace_id(std::string_view id) {
    if (is_safe_marketplace_id(id)) return {};
    return std::unexpected(ApplyError{ApplyError::UnsafePath{std::string(id)}});
}

// Stops at the first bad id. Callers run it over the whole list before they touch a file, so a bad
// last id cannot leave the earlier ones half installed.
std::expected<void, ApplyError> check_plugin_ids(const std::vector<std::string>& ids) {
    for (const auto& id : ids)
        if (!sync::apply::plugin::is_safe_plugin_id(id))
            return std::unexpected(ApplyError{ApplyError::UnsafePluginId{id}});
    return {};
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::ranges::find(list, value) != list.end();
}

fs::path known_marketplaces_path(const fs::path& plugins) { return plugins / "known_marketplaces.json"; }
fs::path installed_plugins_path(const fs::path& plugins) { return plugins / "installed_plugins.json"; }

// The same object goes into "known_marketplaces.json" and into the user settings, so both files
// describe a marketplace's folder in the same way.
json::Value directory_source(const fs::path& folder) {
    return json::Value{{"source", "directory"}, {"path", folder.string()}};
}

// Removes `path` with all it holds; a link is removed itself, never followed.
std::expected<void, ApplyError> remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    // A path that is already gone counts as removed, so a removal that failed half way can simply
    // be run again.
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(io_failure("remove " + path.string(), io::os_error(ec.value())));
    return {};
}

// The sidecar is the program's own record: strict, a repeated key included.
std::expected<Owned, json::Error> parse_owned(std::string_view text) {
    const auto v = TRY(json::parse(text));
    const auto f = TRY(json::Fields::open(v, "Owned"));
    // The one required field. The others fall back to empty because write_sidecar leaves them out
    // when they hold nothing.
    auto marketplaces = TRY(f.required<std::vector<std::string>>("marketplaces"));
    auto dependency_keys = TRY(f.or_default<std::vector<std::string>>("dependency_keys", {}));
    auto external = TRY(f.or_default<std::vector<std::string>>("external_marketplaces", {}));
    using Replaced = std::map<std::string, json::Value>;
    auto replaced_enables = TRY(f.or_default<Replaced>("replaced_enables", {}));
    auto replaced_marketplaces = TRY(f.or_default<Replaced>("replaced_marketplaces", {}));
    auto created = TRY(f.or_default<std::vector<std::string>>("created", {}));
    // The values are matched by position, so their order must follow Owned's. Several have the
    // same type, and swapping two of those would still compile.
    return Owned{std::move(marketplaces),     std::move(dependency_keys),       std::move(external),
                 std::move(replaced_enables), std::move(replaced_marketplaces), std::move(created)};
}

// A marketplace file for the doctor; the error is the reader's or the parser's own text.
std::expected<json::Value, std::string> read_listing(const fs::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    // Two layers are unpacked here: the outer one fails when the read fails, the inner one is
    // empty when there is no file.
    if (!text) return std::unexpected(text.error().text());
    // check_org_marketplaces has already found a regular file at this path, so the file went away
    // between that test and this read.
    if (!*text) return std::unexpected(std::string("the file is gone"));
    auto value = json::parse(**text, json::kLastWinsEverywhere);
    if (!value) return std::unexpected(value.error().message);
    return std::move(*value);
}

}  // namespace

bool is_safe_marketplace_id(std::string_view id) {
    // The length 3 is given because the set ends in a NUL. Without it the view would stop at that
    // NUL, and ids holding one would pass.
    return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

fs::path marketplace_file(const fs::path& plugins, std::string_view id) {
    return marketplace_dir(plugins, id) / ".claude-plugin" / "marketplace.json";
}

// Only builds the value and writes nothing. Plugins from outside the organisation are not in it;
// append_external_plugins adds them to the same "plugins" array afterwards.
json::Value render_marketplace_json(std::string_view id, std::string_view name, std::string_view version,
                                    const std::vector<MarketplaceEntry>& entries,
                                    const std::vector<std::string>& allowances) {
    const auto& brand = brand::current();
    auto plugins = json::Value::array();
    for (const auto& entry : entries)
        plugins.push_back(json::Value{{"name", entry.name},
                                      {"source", "./plugins/" + entry.name},
                                      {"description", entry.description},
                                      {"version", entry.version}});
    json::Value out = {
        {"$schema", kMarketplaceSchema},
        {"name", id},
        {"description", name},
        {"owner", {{"name", brand.company}, {"email", brand.contact_email}}},
        {"metadata", {{"version", version}, {"pluginRoot", "./plugins"}}},
        {"plugins", std::move(plugins)},
    };
    if (!allowances.empty()) out["allowCrossMarketplaceDependenciesOn"] = allowances;
    return out;
}

std::expected<void, ApplyError> append_external_plugins(json::Value& marketplace,
                                                        const std::vector<ManifestExternalPlugin>& plugins) {
    const auto list = marketplace.find("plugins");
    // A listing without a "plugins" array is left as it is and still counts as success.
    if (list == marketplace.end() || !list->is_array()) return {};
    // A plugin that cannot be printed ends the loop with the earlier ones already appended, so the
    // caller should not use `marketplace` after an error.
    for (const auto& plugin : plugins)
        list->push_back(TRY(foreign::printable_json(plugin, "pass-through plugin " + plugin.name)));
    return {};
}

std::expected<void, ApplyError> update_known_marketplaces(const fs::path& plugins, const MarketplacePlan& plan,
                                                          std::string_view issued_at) {
    TRY(check_marketplace_id(plan.id));
    const auto path = known_marketplaces_path(plugins);
    auto known = TRY(reapply::read_json_object(path));
    const auto folder = marketplace_dir(plugins, plan.id);
    // The entry is replaced whole, so a field that an earlier entry for this id held beyond these
    // three is lost.
    known[plan.id] = json::Value{
        {"source", directory_source(folder)}, {"installLocation", folder.string()}, {"lastUpdated", issued_at}};
    return reapply::write_json_atomic(path, known);
}

std::expected<void, ApplyError> update_installed_plugins(const fs::path& plugins, const MarketplacePlan& plan,
                                                         const std::vector<std::string>& keep,
                                                         const std::vector<std::string>& installed,
                                                         std::string_view version, std::string_view issued_at) {
    TRY(check_marketplace_id(plan.id));
    // Both checks come before the read and the write, so an unsafe id leaves the file as it was.
    TRY(check_plugin_ids(installed));
    const auto path = installed_plugins_path(plugins);
    auto file = TRY(reapply::read_json_object(path));
    if (!file.contains("version")) file["version"] = 2;
    // The pointer leads into `file`, so the edits made through it below are part of what is
    // written at the end.
    auto* entries = TRY(foreign::object_entry(file, path.string(), "plugins"));
    // `keep` and `installed` do different jobs. With keep {a, b} and installed {a}, a's entry is
    // rewritten, b's stays exactly as it is, and c's is removed.
    remove_stale_plugin_keys(*entries, plan.id, keep);
    // Each plugin gets a fresh array with a single entry. Whatever the key held before is
    // replaced, so "installedAt" also moves to this run's time.
    for (const auto& plugin : installed) {
        json::Value entry = {{"scope", "user"},
                             {"installPath", plugin_cache_dir(plugins, plan.id, plugin).string()},
                             {"version", version},
                             {"installedAt", issued_at},
                             {"lastUpdated", issued_at}};
        (*entries)[plugin_key(plugin, plan.id)] = json::Value::array({std::move(entry)});
    }
    return reapply::write_json_atomic(path, file);
}

// An empty `keep` removes every key of the marketplace, which is how the removal paths use it.
bool remove_stale_plugin_keys(json::Value& object, std::string_view marketplace,
                              const std::vector<std::string>& keep) {
    // The "@" is part of the suffix so that marketplace "acme" does not also match "lint@bigacme".
    // For "lint@acme" the key has 9 characters and the suffix 5, so the first 4, "lint", are
    // compared with `keep`.
    const auto suffix = "@" + std::string(marketplace);
    // Keys are collected first and removed afterwards, because removing one during the loop would
    // disturb the iteration over the same object.
    std::vector<std::string> stale;
    for (const auto& [key, value] : object.items()) {
        if (!key.ends_with(suffix)) continue;
        if (!contains(keep, std::string_view(key).substr(0, key.size() - suffix.size()))) stale.push_back(key);
    }
    for (const auto& key : stale) json::remove_key(object, key);
    return !stale.empty();
}

std::expected<Owned, ApplyError> update_settings(const std::vector<MarketplaceRecord>& current,
                                                 const std::vector<std::string>& removed, const Owned& previous,
                                                 const ForeignPlan& plan, const platform::Environment& env) {
    // All ids are checked before the settings are read, since each one later becomes part of a
    // marketplace path.
    for (const auto& record : current) TRY(check_marketplace_id(record.id));
    const auto path = settings_path(env);
    if (!path) return Owned{};
    auto settings = TRY(reapply::read_json_object(*path));
    // The copy serves two tests below: whether a section was there before this update, and whether
    // anything changed that needs writing.
    const auto before = settings;

    auto* enabled = TRY(foreign::object_entry(settings, path->string(), "enabledPlugins"));
    for (const auto& id : removed) remove_stale_plugin_keys(*enabled, id, {});
    for (const auto& record : current) {
        // The installed list doubles as the keep list: keys of plugins no longer installed go, and
        // the rest are set to true on the next line.
        remove_stale_plugin_keys(*enabled, record.id, record.installed);
        for (const auto& plugin : record.installed) (*enabled)[plugin_key(plugin, record.id)] = true;
    }
    auto owned = TRY(foreign::apply_foreign_plugins(settings, *path, previous, plan));

    // Fetched only after apply_foreign_plugins has worked on the same settings, so the pointer is
    // taken from their state after that call.
    auto* known = TRY(foreign::object_entry(settings, path->string(), "extraKnownMarketplaces"));
    for (const auto& id : removed) json::remove_key(*known, id);
    const auto plugins = plugins_dir(env);
    // Without a plugins folder there is no path to register. Returning here is still ahead of the
    // write below, so the edits made in memory are dropped.
    if (!plugins)
        return std::unexpected(io_failure("resolve the Claude Code plugins directory for extraKnownMarketplaces",
                                          io::other("no home directory")));
    for (const auto& record : current)
        (*known)[record.id] = json::Value{{"source", directory_source(marketplace_dir(*plugins, record.id))}};

    // An entry this update brought in only to leave empty is not worth a rewrite; one an
    // earlier update brought in goes once it is empty again.
    for (const std::string key : {"enabledPlugins", "extraKnownMarketplaces"}) {
        const auto* now = json::member(settings, key);
        // A section belongs to the program if it was absent before this update or an earlier
        // update recorded it. A section the user made is neither, so it stays even when it ends up
        // empty.
        const bool ours = !json::member(before, key) || contains(previous.created, "settings:" + key);
        if (!ours || !now) continue;
        // Example: "enabledPlugins" is absent and one plugin is enabled, so
        // "settings:enabledPlugins" is recorded. When a later run removes that last plugin, the
        // recorded section is empty and is dropped, and the record is not renewed.
        if (now->is_object() && now->empty()) json::remove_key(settings, key);
        else owned.created.push_back("settings:" + key);
    }
    // A section that was created and dropped again within this call leaves the settings equal to
    // the copy, so the file is not rewritten for it.
    if (settings != before) TRY(reapply::write_json_atomic(*path, settings));
    return owned;
}

std::expected<Owned, ApplyError> read_sidecar(const fs::path& folder) {
    const auto path = folder / kSidecarName;
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(io_failure("read " + path.string(), std::move(text.error())));
    if (!*text) return Owned{};
    auto owned = parse_owned(**text);
    // An empty record in place of an error would make the marketplaces created earlier look like
    // the user's own, and removal would then leave them behind.
    if (!owned)
        return std::unexpected(
            io_failure(fmt::format("parse {}; refusing to treat a corrupt sidecar as absent", path.string()),
                       io::error(io::ErrorKind::InvalidData, owned.error().message)));
    // Only the id list is filtered, because these ids are later turned into folders to delete. The
    // other fields are returned as parsed.
    std::erase_if(owned->marketplaces, [&](const std::string& id) {
        if (is_safe_marketplace_id(id)) return false;
        LOG_WARN(kTarget, "marketplace sidecar names an unsafe marketplace id; it is left alone", {"path", path},
                 {"id", id});
        return true;
    });
    return std::move(*owned);
}

bool has_sidecar(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(folder / kSidecarName, ec);
}

std::expected<void, ApplyError> write_sidecar(const fs::path& folder, const Owned& owned) {
    // Written even when the list is empty, because parse_owned rejects a sidecar without this
    // field.
    json::Value value = {{"marketplaces", owned.marketplaces}};
    if (!owned.dependency_keys.empty()) value["dependency_keys"] = owned.dependency_keys;
    if (!owned.external_marketplaces.empty()) value["external_marketplaces"] = owned.external_marketplaces;
    if (!owned.replaced_enables.empty()) value["replaced_enables"] = owned.replaced_enables;
    if (!owned.replaced_marketplaces.empty()) value["replaced_marketplaces"] = owned.replaced_marketplaces;
    if (!owned.created.empty()) value["created"] = owned.created;
    // A value that cannot be printed as JSON is reported here, before the existing sidecar is
    // replaced.
    const auto checked = TRY(foreign::printable_json(value, "claude-code marketplaces sidecar"));
    return reapply::write_json_atomic(folder / kSidecarName, checked);
}

std::expected<void, ApplyError> remove_sidecar(const fs::path& folder) {
    const auto path = folder / kSidecarName;
    if (auto removed = fsutil::remove_file_if_exists(path); !removed)
        return std::unexpected(io_failure("remove " + path.string(), std::move(removed.error())));
    return {};
}

std::expected<void, ApplyError> remove_marketplace(const fs::path& plugins, std::string_view id) {
    TRY(check_marketplace_id(id));
    // Folders go before catalogue entries. Each step accepts that its part is already gone, so
    // after a failure the whole call can be repeated.
    TRY(remove_tree(marketplace_cache_dir(plugins, id)));
    TRY(remove_tree(marketplace_dir(plugins, id)));

    const auto installed_path = installed_plugins_path(plugins);
    // A missing file gives an empty optional and is skipped, so removal never creates a catalogue
    // file.
    if (auto installed = TRY(read_object_file(installed_path))) {
        const auto entries = installed->find("plugins");
        // The write depends on a key having been removed. A file without keys of this marketplace
        // is not touched.
        if (entries != installed->end() && entries->is_object() && remove_stale_plugin_keys(*entries, id, {}))
            TRY(reapply::write_json_atomic(installed_path, *installed));
    }
    const auto known_path = known_marketplaces_path(plugins);
    if (auto known = TRY(read_object_file(known_path)); known && json::remove_key(*known, id))
        TRY(reapply::write_json_atomic(known_path, *known));
    return {};
}

// The names match those that remove_created_parts looks for. Only a call made before the catalogue
// is written can tell which parts were missing beforehand.
std::vector<std::string> absent_catalogue_parts(const fs::path& plugins) {
    std::vector<std::string> absent;
    for (const auto* part : {".", "marketplaces", "cache", "known_marketplaces.json", "installed_plugins.json"}) {
        std::error_code ec;
        // Looks at the link itself, so a link whose target is missing still counts as present.
        if (!fs::exists(fs::symlink_status(plugins / part, ec))) absent.push_back(part);
    }
    return absent;
}

std::expected<void, ApplyError> remove_created_parts(const fs::path& plugins, const std::vector<std::string>& created) {
    // A catalogue file the sync created and left without an entry holds nothing of anyone's.
    const auto empty_file = [&](const fs::path& path) -> std::expected<bool, ApplyError> {
        const auto file = TRY(read_object_file(path));
        if (!file) return false;
        if (path == installed_plugins_path(plugins)) {
            const auto* entries = json::member(*file, "plugins");
            // The file may hold only its frame: {"version": 2, "plugins": {}} has 2 members and
            // can go, as can {"plugins": {}} with 1. One more top-level key makes the count
            // differ, and the file stays.
            return file->size() == (file->contains("version") ? 2u : 1u) && entries && entries->is_object() &&
                   entries->empty();
        }
        // The other file, "known_marketplaces.json", has no frame, so it must be a plain empty
        // object.
        return file->empty();
    };
    // Files are handled before folders, because the plugins folder can only be empty once they are
    // gone.
    for (const auto* name : {"known_marketplaces.json", "installed_plugins.json"}) {
        // A file not listed in `created` is not even opened, so a broken one that was there before
        // causes no error here.
        if (!contains(created, name) || !TRY(empty_file(plugins / name))) continue;
        if (auto removed = fsutil::remove_file_if_exists(plugins / name); !removed)
            return std::unexpected(io_failure("remove " + (plugins / name).string(), std::move(removed.error())));
    }
    // The order runs from inner to outer, with "." last since it holds the other two. It is mapped
    // to the plugins path itself because a path ending in "." cannot be removed as a directory on
    // POSIX systems.
    for (const auto* name : {"marketplaces", "cache", "."})
        if (contains(created, name))
            fsutil::remove::remove_dir_if_empty(std::string_view(name) == "." ? plugins : plugins / name);
    return {};
}

std::expected<void, ApplyError> prune_plugin_dirs(const fs::path& folder, const std::vector<std::string>& keep) {
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) return std::unexpected(io_failure("enumerate " + folder.string(), io::os_error(ec.value())));
    // Removal waits until the listing is complete. Deleting during the walk could affect which
    // entries it still returns, and an error part way through now means nothing is deleted.
    std::vector<fs::path> stale;
    // On an error, increment moves the iterator to the end, so the loop simply stops. The test of
    // `ec` after it tells a failure from a normal finish.
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        const auto name = entries->path().filename().string();
        // A name that is not valid UTF-8 is left alone, whatever `keep` says.
        if (!identifiers::is_valid_utf8(name) || name.starts_with('.') || contains(keep, name)) continue;
        // Has its own error code, so that an entry whose type cannot be read is skipped and not
        // mistaken for a failed listing.
        std::error_code status_ec;
        // Through a link: a link to a folder stands for one, and removing it unlinks it.
        if (entries->is_directory(status_ec)) stale.push_back(entries->path());
    }
    if (ec) return std::unexpected(io_failure("enumerate " + folder.string(), io::os_error(ec.value())));
    for (const auto& path : stale) TRY(remove_tree(path));
    return {};
}

ForeignPlan collect_dependency_keys(const MarketplacePlan& plan, const std::vector<fs::path>& sources,
                                    const std::vector<std::string>& all_ids) {
    ForeignPlan out{plan.external_marketplaces, {}};
    for (const auto& source : sources) {
        const auto manifest = foreign::read_plugin_manifest(source);
        // A source whose manifest cannot be obtained adds no keys and does not stop the others.
        if (!manifest) continue;
        for (const auto& dependency : manifest->dependencies) {
            // A dependency is either a bare name or a detailed record. A bare name, or a record
            // without a marketplace, refers to the plan's own marketplace.
            const auto* detailed = std::get_if<sync::manifest::ManifestDependency::Detailed>(&dependency.value);
            const std::string& name = detailed ? detailed->name : std::get<std::string>(dependency.value);
            const std::string& marketplace = detailed && detailed->marketplace ? *detailed->marketplace : plan.id;
            // Example for plan "acme" with external plugin "lint": a dependency on "lint" gives
            // "lint@acme", while one on "fmt" is skipped. "fmt" from marketplace "tools" gives
            // "fmt@tools" unless `all_ids` lists "tools".
            const bool wanted =
                marketplace == plan.id
                    ? std::ranges::any_of(plan.external_plugins,
                                          [&](const ManifestExternalPlugin& plugin) { return plugin.name == name; })
                    : !contains(all_ids, marketplace);
            if (wanted) out.dependency_keys.insert(plugin_key(name, marketplace));
        }
    }
    return out;
}

// The empty optional keeps a missing file apart from one holding an empty object, so callers can
// leave a missing file missing.
std::expected<std::optional<json::Value>, ApplyError> read_object_file(const fs::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(io_failure("read " + path.string(), std::move(text.error())));
    if (!*text) return std::nullopt;
    auto object = parse_object_text(**text);
    if (object) return std::move(*object);
    // Both kinds become an InvalidData error; only the wording differs. Failing here stops the
    // caller before it would write over content it could not read.
    const auto context = object.error().kind == ObjectTextError::Kind::Parse
                             ? fmt::format("parse {}; refusing to overwrite", path.string())
                             : fmt::format("{} is not a JSON object; refusing to overwrite", path.string());
    return std::unexpected(io_failure(context, io::error(io::ErrorKind::InvalidData, object.error().message)));
}

std::expected<json::Value, ObjectTextError> parse_object_text(std::string_view text) {
    // Done before the blank test, so a file holding nothing but the mark also reads as an empty
    // object.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::Value::object();
    auto parsed = json::parse(text, json::kLastWinsEverywhere);
    if (!parsed) return std::unexpected(ObjectTextError{ObjectTextError::Kind::Parse, parsed.error().message});
    if (!parsed->is_object())
        return std::unexpected(ObjectTextError{ObjectTextError::Kind::NotAnObject, "unexpected JSON root"});
    return std::move(*parsed);
}

std::string expand_home(std::string_view text, const platform::Environment& env) {
    if (!text.starts_with("~/")) return std::string(text);
    const auto home = basedirs::home_dir(env);
    if (!home) return std::string(text);
    // Dropping both characters leaves a relative rest. With "/x" left over, the join would discard
    // the home folder. For home /home/u, "~/a/b" becomes /home/u/a/b.
    return (*home / text.substr(2)).string();
}

// Each id yields exactly one line, in the order given, because every branch adds one and moves on.
// The tests run from the id to the file to its content, so the first problem found is the one
// reported.
std::vector<cli::doctor::DoctorCheck> check_org_marketplaces(const fs::path& plugins, std::string_view command,
                                                             const std::vector<std::string>& ids) {
    using cli::doctor::DoctorCheck;
    constexpr std::string_view kLabel = "org marketplace";
    std::vector<DoctorCheck> lines;
    for (const auto& id : ids) {
        // Tested before the path is built, so an unsafe id is reported without a look at the file
        // system.
        if (!is_safe_marketplace_id(id)) {
            lines.push_back(DoctorCheck::fail(kLabel, ApplyError{ApplyError::UnsafePath{id}}.text()));
            continue;
        }
        const auto path = marketplace_file(plugins, id);
        std::error_code ec;
        // A path that cannot be examined also ends up here and gets the same warning as a missing
        // file.
        if (!fs::is_regular_file(path, ec)) {
            lines.push_back(DoctorCheck::warn(kLabel, fmt::format("{} not present — run `{} sync`", path.string(), command)));
            continue;
        }
        const auto parsed = read_listing(path);
        if (!parsed) {
            lines.push_back(DoctorCheck::fail(
                kLabel, fmt::format("{} is unreadable or not valid JSON ({}) — re-run `{} sync`", path.string(),
                                    parsed.error(), command)));
            continue;
        }
        const auto* listed = json::member(*parsed, "plugins");
        // A missing "plugins", one that is not an array and an empty one share a warning, because
        // the file itself was readable in all three cases.
        if (!listed || !listed->is_array() || listed->empty()) {
            lines.push_back(DoctorCheck::warn(
                kLabel, fmt::format("{} lists no plugins — check the manifest your gateway serves, then re-run `{} sync`",
                                    path.string(), command)));
            continue;
        }
        lines.push_back(DoctorCheck::ok(
            kLabel, fmt::format("{}: {} plugin(s) registered with the Claude Code CLI", id, listed->size())));
    }
    return lines;
}

}  // namespace ostrel::integration::claude_code_cli::marketplace
