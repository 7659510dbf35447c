/*
 * Applies a manifest to OpenCode's configuration folder and takes it out again. apply() works in a
 * fixed order: skills, MCP servers, hook script, rules block, plugin files, configuration
 * defaults, then the theme choice; it stops at the first error and collects warnings for items it
 * leaves alone. What the program owns is remembered on disk between runs: the skills marker, a
 * ledger of plugin files, and a record of replaced values and created files. clear() relies on
 * these records instead of a manifest, so each must match what was really written.
 */
#include "integration/opencode/managed_resources.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "digest.hpp"
#include "fsutil/files.hpp"
#include "fsutil/relative_path.hpp"
#include "identifiers/text.hpp"
#include "install/mdm/managed_config.hpp"
#include "install/mdm/mcp_sidecar.hpp"
#include "integration/managed_skills.hpp"
#include "integration/opencode/managed_resources/content.hpp"
#include "integration/opencode/managed_resources/hook_script.hpp"
#include "integration/opencode/paths.hpp"
#include "integration/opencode/profile.hpp"
#include "integration/reapply.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "json/try.hpp"
#include "models/opencode/agents_md.hpp"
#include "proxy/session_namespace.hpp"
#include "sync/apply/loopback.hpp"
#include "sync/apply/plugin.hpp"

namespace ostrel::integration::opencode::managed_resources {

namespace {

namespace fs = std::filesystem;
namespace agents_md = models::opencode::agents_md;
using managed_skills::path_error;
using sync::manifest::ManifestOpenCode;
using sync::manifest::PluginEntry;
using sync::manifest::PluginFile;
using sync::manifest::SignedManifest;

host_sync::HostWarning manifest_warning(std::string message) {
    return host_sync::warning(host_sync::HostWarningKind::Manifest, host_sync::PluginTarget::host(HostKind::OpenCode),
                              std::move(message));
}

std::expected<void, IntegrationError> remove_file(const fs::path& path) {
    if (auto removed = fsutil::remove_file_if_exists(path); !removed)
        return std::unexpected(path_error("remove", path, std::move(removed).error()));
    return {};
}

// True when `path` holds exactly `bytes`; a file that cannot be read counts as different, so
// the write that follows reports the real problem.
bool holds(const fs::path& path, std::string_view bytes) {
    auto text = fsutil::read_to_string_if_exists(path);
    return text && *text && **text == bytes;
}

// Each view's `hosts` is a span into `rules`, so the rules must outlive the views.
std::vector<agents_md::RuleView> rule_views(std::span<const sync::manifest::RuleEntry> rules) {
    std::vector<agents_md::RuleView> views;
    views.reserve(rules.size());
    for (const auto& rule : rules)
        views.push_back({rule.id.str(), rule.name.str(), rule.instructions, std::span<const std::string>(rule.hosts)});
    return views;
}

// The plugin carries gateway hooks: the same selection that gives other hosts a hook file.
bool carries_hooks(const PluginEntry& plugin) { return plugin.hooks.governance || !plugin.hooks.include.empty(); }

// Pointers into the manifest, in marketplace order. That order decides conflicts: a later section
// wins for a default, the first suitable one for the theme.
std::vector<const ManifestOpenCode*> opencode_sections(const SignedManifest& manifest) {
    std::vector<const ManifestOpenCode*> sections;
    for (const auto& marketplace : manifest.marketplaces)
        if (marketplace.opencode) sections.push_back(&*marketplace.opencode);
    return sections;
}

bool lists_theme(const ManifestOpenCode& section, std::string_view name) {
    return std::ranges::any_of(section.themes, [&](const auto& theme) { return theme.name == name; });
}

// Slug of every skill aimed at OpenCode to "<first plugin, or opencode>:<slug>".
json::Value skill_map(const SignedManifest& manifest) {
    auto map = json::Value::object();
    // The sorted map fixes the order in which keys are added, and emplace keeps the first skill
    // when two share a slug. Skill "Code_Review" whose first plugin is "tools" gives
    // "code-review": "tools:code-review".
    std::map<std::string, std::string> sorted;
    for (const auto& skill : manifest.skills) {
        if (!managed_skills::targets_family(skill, models::HostFamily::OpenCode)) continue;
        auto slug = managed_skills::slugify(skill.id.str());
        const auto owner = skill.plugins.empty() ? std::string("opencode") : skill.plugins.front().str();
        sorted.emplace(slug, fmt::format("{}:{}", owner, slug));
    }
    for (auto& [slug, ref] : sorted) map[slug] = std::move(ref);
    return map;
}

std::expected<void, IntegrationError> remove_hook_scripts(const fs::path& root) {
    if (auto removed = remove_file(root / kLegacyHookScript); !removed) return removed;
    return remove_file(root / kHookScript);
}

// Serves the first plugin in manifest order that carries hooks; its id goes into both the tracking
// URL and the token. With no such plugin, scripts from earlier runs are removed.
std::expected<void, IntegrationError> write_hook_plugin(const fs::path& root, const sync::ApplyContext& context,
                                                        const platform::Environment& env) {
    const auto& manifest = *context.manifest;
    const auto plugin = std::ranges::find_if(manifest.plugins, carries_hooks);
    if (plugin == manifest.plugins.end()) return remove_hook_scripts(root);

    const auto& id = plugin->id.str();
    // The id goes into a URL and a script: only ids that pass the plugin-id rule get there.
    if (!sync::apply::plugin::is_safe_plugin_id(id)) return std::unexpected(IntegrationError{IntegrationError::UnsafePluginId{id}});
    auto authorization = reapply::hook_bearer_header(context.endpoint.secret, id, env);
    if (!authorization)
        return std::unexpected(IntegrationError{IntegrationError::Io{
            fmt::format("loopback hook token for OpenCode plugin ({})", id), std::move(authorization).error()}});
    hook_script::Values values{
        .track_url = sync::apply::loopback::tracking_url(reapply::loopback_base_url(context.endpoint), id),
        .authorization = std::move(*authorization),
        .skill_map = skill_map(manifest),
        .session_namespace = boost::uuids::to_string(proxy::session_namespace),
    };
    // Rendered before the disk is touched, so a failure here leaves the scripts of the last run in
    // place.
    auto script = hook_script::render(hook_script::script_template(), values);
    if (!script)
        return std::unexpected(IntegrationError{IntegrationError::Serialize{"OpenCode skill map", script.error()}});

    // The legacy script goes before the new one is written, so a successful run does not leave
    // both.
    if (auto removed = remove_file(root / kLegacyHookScript); !removed) return removed;
    const auto path = root / kHookScript;
    if (auto created = managed_skills::create_dirs("create", path.parent_path()); !created) return created;
    // The script holds a hook token: private, and left alone when it already says the same.
    if (auto written = fsutil::write_private_file_if_changed(path, *script); !written)
        return std::unexpected(path_error("write", path, std::move(written).error()));
    return {};
}

// What a projected path holds, as the user-item warning names it.
std::string_view owned_item_kind(std::string_view relative) {
    // Expects the relative paths that destination() builds; what is neither an agent nor a theme
    // is a script from "plugins/".
    if (relative.starts_with("agents/")) return "agent";
    if (relative.starts_with("themes/") || relative.starts_with("desktop-themes/")) return "theme";
    return "plugin script";
}

// The text after the last ".", none when the only "." opens the name.
std::string_view extension(std::string_view name) {
    // "review.md" gives "md", while ".md" gives nothing, so a file named just "agents/.md" is not
    // taken for an agent.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// "<prefix><name><suffix>" with a non-empty name holding no "/".
std::optional<std::string_view> single_name(std::string_view path, std::string_view prefix, std::string_view suffix = {}) {
    // Comparing with the summed lengths rules out an empty name and also keeps prefix and suffix
    // from overlapping, which would make the length computed below wrap around.
    if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size())
        return std::nullopt;
    const auto name = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    if (name.find('/') != std::string_view::npos) return std::nullopt;
    return name;
}

// Only Agent changes how a file is handled: its text is rewritten before it is stored. Scripts and
// themes are copied byte for byte.
enum class Destination : std::uint8_t { Agent, Script, Theme };

struct Projection {
    std::string path;
    Destination kind;
};

// Maps a plugin file's manifest path to its place under the configuration folder. Files that fit
// none of the four forms yield nothing and are passed over without a warning.
std::optional<Projection> destination(std::string_view manifest_path, const PluginEntry& plugin, const PluginFile& file,
                                      std::span<const ManifestOpenCode* const> sections) {
    if (auto name = single_name(manifest_path, "agents/"); name && ascii_iequals(extension(*name), "md"))
        return Projection{fmt::format("agents/{}", *name), Destination::Agent};
    // The plugin id in front keeps equally named scripts of different plugins apart:
    // "hosts/opencode/plugins/log.ts" of plugin "acme" becomes "plugins/acme-log.ts".
    if (auto name = single_name(manifest_path, "hosts/opencode/plugins/");
        name && (ascii_iequals(extension(*name), "js") || ascii_iequals(extension(*name), "ts")))
        return Projection{fmt::format("plugins/{}-{}", plugin.id.str(), *name), Destination::Script};
    // For a desktop theme it is enough that some section lists the name; the hash is not compared
    // as it is for the themes below.
    if (auto theme = single_name(manifest_path, "hosts/opencode/desktop-themes/", ".json");
        theme && std::ranges::any_of(sections, [&](const auto* section) { return lists_theme(*section, *theme); }))
        return Projection{fmt::format("desktop-themes/{}.json", *theme), Destination::Theme};
    if (auto theme = single_name(manifest_path, "hosts/opencode/themes/", ".json")) {
        // Name and hash must match the same listed theme. When several plugins ship a theme of one
        // name, only a file with the listed content gets through.
        const bool current = std::ranges::any_of(sections, [&](const auto* section) {
            return std::ranges::any_of(section->themes, [&](const auto& listed) {
                return listed.name == *theme && listed.sha == file.sha256.str();
            });
        });
        if (current) return Projection{fmt::format("themes/{}.json", *theme), Destination::Theme};
    }
    return std::nullopt;
}

// The staged bytes of one plugin file, checked against the manifest.
std::expected<std::string, IntegrationError> staged_bytes(const fs::path& staged_plugins, const PluginEntry& plugin,
                                                          const PluginFile& file) {
    // Both checks come before the path is put together, because the id and the file path are
    // manifest text and become parts of it.
    if (!is_safe_relative_path(file.path)) return std::unexpected(IntegrationError{IntegrationError::UnsafePath{file.path}});
    if (!sync::apply::plugin::is_safe_plugin_id(plugin.id.str()))
        return std::unexpected(IntegrationError{IntegrationError::UnsafePluginId{plugin.id.str()}});
    const auto path = staged_plugins / plugin.id.str() / file.path;
    auto bytes = fsutil::read_to_string_if_exists(path);
    // A missing file becomes an ordinary read error here, so both cases are reported in the same
    // way below.
    if (bytes && !*bytes) bytes = std::unexpected(io::error(io::ErrorKind::NotFound, "file not found"));
    if (!bytes) return std::unexpected(path_error("read", path, std::move(bytes).error()));
    // The hash is taken over the bytes as staged; the rewriting of agents happens later and so
    // cannot upset the comparison.
    auto actual = sha256_hex(**bytes);
    if (actual != file.sha256.str())
        return std::unexpected(
            IntegrationError{IntegrationError::HashMismatch{path.string(), file.sha256.str(), std::move(actual)}});
    return std::move(**bytes);
}

// A file that cannot be read or verified costs a warning, not the run. It is then absent from the
// result, so sync_owned_files also removes a copy that an earlier run wrote.
OwnedFiles project_plugin_content(const sync::ApplyContext& context, std::vector<host_sync::HostWarning>& warnings) {
    const auto& manifest = *context.manifest;
    const auto sections = opencode_sections(manifest);
    std::vector<const PluginEntry*> plugins;
    for (const auto& plugin : manifest.plugins) plugins.push_back(&plugin);
    // Sorting by id makes the winner of a shared path independent of manifest order. If "alpha"
    // and "beta" both ship "agents/review.md", alpha's is used.
    std::ranges::stable_sort(plugins, {}, [](const PluginEntry* plugin) -> std::string_view { return plugin->id.str(); });

    OwnedFiles owned;
    for (const auto* plugin : plugins)
        for (const auto& file : plugin->files) {
            auto projection = destination(file.path, *plugin, file, sections);
            // Only a file that was stored claims its path: if alpha's copy failed its check,
            // beta's still gets its turn.
            if (!projection || owned.contains(projection->path)) continue;
            auto bytes = staged_bytes(context.staged_plugins, *plugin, file);
            if (!bytes) {
                warnings.push_back(manifest_warning(
                    fmt::format("{} of plugin {} not projected: {}", file.path, plugin->id.str(), bytes.error().text())));
                continue;
            }
            // Invalid UTF-8 is replaced first, so an agent file on disk may differ from the staged
            // bytes whose hash was checked.
            if (projection->kind == Destination::Agent) *bytes = content::as_subagent(identifiers::utf8_lossy(*bytes));
            owned.emplace(std::move(projection->path), std::move(*bytes));
        }
    return owned;
}

// What the defaults changed in opencode.json, kept in the replaced-values record beside it: per
// key, the value there before ("was", absent when the key was not there) and the value set
// ("set"), so that taking the defaults back restores the first and removes keys that were added.
fs::path defaults_record(const fs::path& config) { return config.parent_path() / reapply::kReplacedRecord; }

// Takes one default back: a value the user changed since it was set stays.
void take_back_default(json::Value& object, const std::string& key, const json::Value& entry) {
    const auto present = object.find(key);
    const auto set = entry.find("set");
    // The recorded "set" value must still be the one in the file. If "b" was set and the user has
    // since chosen "x", the key is left at "x".
    if (present == object.end() || set == entry.end() || *present != *set) return;
    if (const auto was = entry.find("was"); was != entry.end()) *present = *was;
    else object.erase(present);
}

// The files a sync created itself, by path, in the record's "created" entry: taking the
// program's values out of one leaves no empty file behind.
constexpr std::string_view kCreatedEntry = "created";

std::expected<json::Value, IntegrationError> read_record(const fs::path& record) {
    auto replaced = reapply::read_replaced(record);
    if (!replaced) return std::unexpected(path_error("read", record, std::move(replaced).error()));
    return std::move(*replaced);
}

std::expected<void, IntegrationError> write_record(const fs::path& record, const json::Value& replaced) {
    if (auto written = reapply::write_replaced(record, replaced); !written)
        return std::unexpected(path_error("write", record, std::move(written).error()));
    return {};
}

// Records that this sync created `file` (it was `absent` before the write and is there now).
std::expected<void, IntegrationError> remember_created(const fs::path& file, bool absent) {
    std::error_code ec;
    // `absent` has to be found out before the write, since afterwards the file exists in either
    // case. The second test covers a step that had nothing to write and so created no file.
    if (!absent || !fs::exists(fs::symlink_status(file, ec))) return {};
    const auto record = defaults_record(file);
    auto replaced = TRY(read_record(record));
    // operator[] adds the entry when it is missing, and the next line turns anything that is not
    // an object into an empty one.
    auto& created = replaced[std::string(kCreatedEntry)];
    if (!created.is_object()) created = json::Value::object();
    created[file.string()] = true;
    return write_record(record, replaced);
}

// A file the sync created goes once nothing is left in it. While `ours_left` it may still hold
// the program's values and stays marked; otherwise what is in it is the user's and the mark goes.
std::expected<void, IntegrationError> drop_if_created_and_empty(const fs::path& file, bool ours_left) {
    const auto record = defaults_record(file);
    auto replaced = TRY(read_record(record));
    // contains() is asked first because operator[] would add an empty "created" entry to the
    // record.
    auto* created = replaced.contains(kCreatedEntry) ? &replaced[std::string(kCreatedEntry)] : nullptr;
    if (!created || !created->is_object() || !created->contains(file.string())) return {};
    auto object = reapply::read_json_object(file);
    if (!object) return std::unexpected(std::move(object).error());
    const bool empty = object->empty();
    // Kept marked so that a later call, once the program's values are out, can still delete the
    // file.
    if (!empty && ours_left) return {};
    // The file goes before its mark: if deleting fails, the mark survives and the removal can be
    // tried again.
    if (empty) TRY(remove_file(file));
    created->erase(file.string());
    // An empty "created" entry is dropped, so the record does not keep a leftover once the last
    // created file is dealt with.
    if (created->empty()) replaced.erase(std::string(kCreatedEntry));
    return write_record(record, replaced);
}

// The user's own keys, "theme" among them, are never removed: only the defaults are set, and a
// default dropped from the manifest is taken back.
std::expected<void, IntegrationError> apply_cli_defaults(const fs::path& config, const SignedManifest& manifest) {
    const auto sections = opencode_sections(manifest);
    // Sections are merged by top-level key: a later marketplace replaces the whole value of an
    // earlier one, and nested objects are not combined.
    auto merged = json::Value::object();
    for (const auto* section : sections)
        if (section->cli_defaults.is_object())
            for (const auto& [key, value] : section->cli_defaults.items()) merged[key] = value;

    auto object = reapply::read_json_object(config);
    if (!object) return std::unexpected(std::move(object).error());
    const auto record = defaults_record(config);
    auto replaced = reapply::read_replaced(record);
    if (!replaced) return std::unexpected(path_error("read", record, std::move(replaced).error()));
    // Copies from before the changes, so that configuration and record are each written only when
    // they differ.
    const auto before = *object;
    const auto recorded_before = *replaced;
    auto entries = reapply::take_replaced(*replaced, config.string());
    // First come defaults that the manifest no longer has. erase() yields the next position, so
    // the iterator advances by hand in the other branch alone.
    for (auto it = entries.begin(); it != entries.end();) {
        if (merged.contains(it.key())) {
            ++it;
            continue;
        }
        take_back_default(*object, it.key(), *it);
        it = entries.erase(it);
    }
    for (const auto& [key, value] : merged.items()) {
        auto& entry = entries[key];
        // "was" is noted only the first time. Say the user had "a": default "b" records was "a",
        // set "b"; a later default "c" changes just "set"; dropping the default then brings back
        // "a". Noting it on each run would save "b" as if it were the user's.
        if (!entry.is_object()) {
            entry = json::Value::object();
            if (const auto present = object->find(key); present != object->end()) entry["was"] = *present;
        }
        // While a default stays in the manifest it is set again on each run, also over a value
        // changed in between; "was" still holds the first one.
        entry["set"] = value;
        (*object)[key] = value;
    }
    if (!entries.empty()) (*replaced)[config.string()] = std::move(entries);
    // The record goes first: a failure after it leaves what removal needs to put the file back.
    if (*replaced != recorded_before)
        if (auto written = reapply::write_replaced(record, *replaced); !written)
            return std::unexpected(path_error("write", record, std::move(written).error()));
    // The record may have been written although the configuration is unchanged, as when the user's
    // value already equals the new default.
    if (*object == before) return {};
    return reapply::write_json_atomic(config, *object);
}

// Takes every recorded default out of `config` (opencode.json, or cli.json for the theme; see
// take_back_default) and the record with it.
std::expected<void, IntegrationError> clear_cli_defaults(const fs::path& config) {
    const auto record = defaults_record(config);
    auto replaced = reapply::read_replaced(record);
    if (!replaced) return std::unexpected(path_error("read", record, std::move(replaced).error()));
    const auto entries = reapply::take_replaced(*replaced, config.string());
    // Nothing recorded for this file means nothing to take back, and neither the file nor the
    // record is rewritten.
    if (entries.empty()) return {};
    auto object = reapply::read_json_object(config);
    if (!object) return std::unexpected(std::move(object).error());
    const auto before = *object;
    for (const auto& [key, entry] : entries.items()) take_back_default(*object, key, entry);
    // Here the configuration goes before the record, the reverse of setting. If the record cannot
    // be written, a repeat does no harm: keys already taken back no longer match "set", or are
    // restored to the same value.
    if (*object != before)
        if (auto written = reapply::write_json_atomic(config, *object); !written) return written;
    if (auto written = reapply::write_replaced(record, *replaced); !written)
        return std::unexpected(path_error("write", record, std::move(written).error()));
    return {};
}

std::expected<void, IntegrationError> apply_cli_theme(const fs::path& root, const SignedManifest& manifest,
                                                      const OwnedFiles& owned) {
    const auto sections = opencode_sections(manifest);
    // A section's default theme counts only when that same section also lists it; the first
    // section that meets this decides.
    const auto chosen = std::ranges::find_if(sections, [](const ManifestOpenCode* section) {
        return section->default_theme && lists_theme(*section, *section->default_theme);
    });
    if (chosen == sections.end()) return {};
    const auto& section = **chosen;
    const auto& theme = *section.default_theme;
    // The theme's file must be among the projected ones, or cli.json would name a theme that this
    // sync did not provide.
    const bool projected = std::ranges::any_of(owned, [&](const auto& entry) {
        return reapply::theme_name(entry.first) == std::optional<std::string>(theme);
    });
    if (!projected) return {};

    const auto path = root / "cli.json";
    auto object = reapply::read_json_object(path);
    if (!object) return std::unexpected(std::move(object).error());
    // Any theme already chosen stays, whether it is the user's or was set by an earlier sync.
    if (object->contains("theme")) return {};
    auto choice = json::Value::object();
    choice["name"] = theme;
    if (section.theme_mode) choice["mode"] = std::string(sync::manifest::text(*section.theme_mode));
    // Recorded first, as a default with no earlier value, so that removal takes it back.
    const auto record = defaults_record(path);
    auto replaced = TRY(read_record(record));
    // With no "was" in the entry, take_back_default erases the key instead of restoring something,
    // provided the choice is still the one set here.
    replaced[path.string()]["theme"] = json::Value{{"set", choice}};
    TRY(write_record(record, replaced));
    std::error_code ec;
    // Looked up before the write below, which creates the file when it is missing.
    const bool absent = !fs::exists(fs::symlink_status(path, ec));
    (*object)["theme"] = std::move(choice);
    auto written = reapply::write_json_atomic(path, *object);
    if (!written) {
        // Only a serialization failure is reworded, to name the theme concerned; other errors are
        // passed on as they are.
        if (const auto* failed = written.error().as<IntegrationError::Serialize>())
            return std::unexpected(IntegrationError{
                IntegrationError::Serialize{fmt::format("OpenCode cli.json theme {}", theme), failed->source}});
        return written;
    }
    return remember_created(path, absent);
}

}  // namespace

bool is_safe_relative_path(std::string_view path) { return fsutil::check_relative_path(path).has_value(); }

// Makes the files under `root` match `desired`, using the ledger to tell the program's files from
// the user's. Yields the paths left out because a file the ledger does not list is already there.
std::expected<std::vector<std::string>, IntegrationError> sync_owned_files(const fs::path& root,
                                                                          const OwnedFiles& desired) {
    const auto ledger_path = root / kLedgerName;
    auto text = fsutil::read_to_string_if_exists(ledger_path);
    if (!text) return std::unexpected(path_error("read", ledger_path, std::move(text).error()));
    reapply::Ledger previous;
    if (*text) {
        auto parsed = reapply::parse_ledger(**text);
        // A ledger that does not parse stops the run: read as empty, it would turn all files
        // written earlier into the user's, and they would be skipped from then on.
        if (!parsed)
            return std::unexpected(
                IntegrationError{IntegrationError::Serialize{ledger_path.string(), parsed.error().text()}});
        previous = std::move(*parsed);
    }

    for (const auto& path : previous.files)
        if (!desired.contains(path) && is_safe_relative_path(path))
            if (auto removed = remove_file(root / path); !removed) return std::unexpected(std::move(removed).error());

    reapply::Ledger next;
    std::vector<std::string> skipped;
    for (const auto& [relative, bytes] : desired) {
        if (!is_safe_relative_path(relative))
            return std::unexpected(IntegrationError{IntegrationError::UnsafePath{relative}});
        const auto path = root / relative;
        std::error_code ec;
        // Links are not followed, so a dangling link also counts as occupying the path and is not
        // replaced.
        if (std::ranges::find(previous.files, relative) == previous.files.end() &&
            fs::exists(fs::symlink_status(path, ec))) {
            skipped.push_back(relative);
            continue;
        }
        // Listed before the content check, because an unchanged file must stay in the ledger or
        // the next run would take it for the user's.
        next.files.push_back(relative);
        if (holds(path, bytes)) continue;
        if (auto created = managed_skills::create_dirs("create", path.parent_path()); !created)
            return std::unexpected(std::move(created).error());
        if (auto written = fsutil::write_file_atomic(path, bytes); !written)
            return std::unexpected(path_error("write", path, std::move(written).error()));
        if (auto verified = fsutil::verify_written(path, bytes); !verified)
            return std::unexpected(path_error("verify", path, std::move(verified).error()));
    }

    // With nothing owned, the ledger itself is removed. clear() ends up here by passing an empty
    // map.
    if (next.files.empty()) {
        if (auto removed = remove_file(ledger_path); !removed) return std::unexpected(std::move(removed).error());
        return skipped;
    }
    if (auto written = fsutil::write_file_atomic(ledger_path, reapply::ledger_text(next)); !written)
        return std::unexpected(path_error("write", ledger_path, std::move(written).error()));
    return skipped;
}

std::expected<void, IntegrationError> update_agents_md(const fs::path& root,
                                                       std::span<const sync::manifest::RuleEntry> rules) {
    const auto path = root / "AGENTS.md";
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(path_error("read", path, std::move(text).error()));
    // A missing file is treated as empty text, so the merge works the same way with or without
    // one.
    const auto old_text = text->value_or("");
    const auto views = rule_views(rules);
    const auto block = agents_md::render_managed_block(views);
    const auto merged = agents_md::merge_managed_block(old_text, block ? std::optional<std::string_view>(*block) : std::nullopt);
    if (merged == old_text) return {};
    // When taking the block out leaves no text at all, the file is deleted instead of being left
    // empty.
    if (merged.empty()) return remove_file(path);
    if (auto created = managed_skills::create_dirs("create", root); !created) return created;
    if (auto written = fsutil::write_file_atomic(path, merged); !written)
        return std::unexpected(path_error("write", path, std::move(written).error()));
    return {};
}

std::expected<std::vector<host_sync::HostWarning>, IntegrationError> apply(const sync::ApplyContext& context,
                                                                          const platform::Environment& env) {
    const auto& manifest = *context.manifest;
    const auto root = config_dir(env);
    // This affects the MCP servers alone; skills, hooks, rules, plugin files and defaults are
    // applied either way.
    const bool managed_provider = managed_provider_source(env).has_value();
    std::vector<host_sync::HostWarning> warnings;

    const auto skills = skills_dir(env);
    // A manifest without skills takes the removal path, which also deletes the marker. Skills that
    // all target other hosts still go through the writer, which prunes the old folders.
    if (!manifest.skills.empty()) {
        const managed_skills::SkillsTarget target{skills, models::HostFamily::OpenCode, true};
        auto written = managed_skills::write_managed_skills(target, context);
        if (!written) return std::unexpected(std::move(written).error());
        for (const auto& skipped : *written)
            warnings.push_back(
                host_sync::user_item_kept(HostKind::OpenCode, skipped.dir.string(), "skill", skipped.name));
    } else if (auto removed = managed_skills::remove_managed_skills(skills); !removed) {
        return std::unexpected(std::move(removed).error());
    }

    // An administrator's provider means the user config is not the program's to route: its
    // servers go.
    const auto servers = managed_provider ? install::mdm::policy::ManagedServers{}
                                          : install::mdm::policy::ManagedServers{manifest.managed_mcp_servers};
    std::error_code ec;
    // Taken before the MCP step, because that step or the defaults may create opencode.json;
    // remember_created uses it after both have run.
    const bool config_absent = !fs::exists(fs::symlink_status(config_path(env), ec));
    auto mcp = install::mdm::policy::opencode_mcp_servers(context.endpoint, servers, env);
    if (!mcp) return std::unexpected(std::move(mcp).error());
    // Each slug yielded is a server entry left as the user has it, so it is reported and does not
    // fail the sync.
    for (const auto& slug : *mcp)
        warnings.push_back(host_sync::user_item_kept(
            HostKind::OpenCode, fmt::format("{} mcp.servers.{}", config_path(env).string(), slug), "MCP server", slug));

    if (auto hooks = write_hook_plugin(root, context, env); !hooks) return std::unexpected(std::move(hooks).error());

    if (auto rules = update_agents_md(root, manifest.rules); !rules) return std::unexpected(std::move(rules).error());
    // The rules are measured, not the whole AGENTS.md with the user's own text. Going over the
    // budget only warns; the block has already been written in full.
    if (const auto budget = agents_md::over_budget(rule_views(manifest.rules)); budget.characters > kRulesBudget)
        warnings.push_back(manifest_warning(
            fmt::format("the rules block of AGENTS.md is {} characters, over OpenCode's {}; rules past it never reach "
                        "the model",
                        budget.characters, kRulesBudget)));

    // The map is used twice: to write the files, and afterwards to check that the default theme is
    // among them before cli.json names it.
    const auto owned = project_plugin_content(context, warnings);
    auto synced = sync_owned_files(root, owned);
    if (!synced) return std::unexpected(std::move(synced).error());
    for (const auto& relative : *synced)
        warnings.push_back(host_sync::user_item_kept(HostKind::OpenCode, (root / relative).string(),
                                                     owned_item_kind(relative), fs::path(relative).stem().string()));

    if (auto defaults = apply_cli_defaults(config_path(env), manifest); !defaults)
        return std::unexpected(std::move(defaults).error());
    if (auto created = remember_created(config_path(env), config_absent); !created)
        return std::unexpected(std::move(created).error());
    if (auto theme = apply_cli_theme(root, manifest, owned); !theme) return std::unexpected(std::move(theme).error());
    return warnings;
}

// Works from the records on disk and needs no manifest. Each step tolerates finding nothing of its
// own, and the first error ends the run.
std::expected<void, IntegrationError> clear(const platform::Environment& env) {
    const auto root = config_dir(env);
    if (auto removed = managed_skills::remove_managed_skills(skills_dir(env)); !removed) return removed;
    if (auto rules = update_agents_md(root, {}); !rules) return rules;
    if (auto owned = sync_owned_files(root, {}); !owned) return std::unexpected(std::move(owned).error());
    const auto config = config_path(env);
    // The recorded values must come out before the checks for empty files below, which would
    // otherwise still find the program's keys.
    if (auto defaults = clear_cli_defaults(config); !defaults) return defaults;
    if (auto theme = clear_cli_defaults(root / "cli.json"); !theme) return theme;
    // False, because the theme is the one value the sync puts into cli.json and it was dealt with
    // just above; whatever remains belongs to the user.
    if (auto dropped = drop_if_created_and_empty(root / "cli.json", false); !dropped) return dropped;
    // The MCP entries may still be in: the profile removal clears before the emitter takes them.
    auto servers = install::mdm::policy::read_mcp_sidecar(install::mdm::policy::mcp_sidecar_path(config));
    if (!servers) return std::unexpected(std::move(servers).error());
    // Entries in the sidecar mean opencode.json may still hold the program's servers. The mark
    // then stays, so a later clear can delete the file once they are gone.
    if (auto dropped = drop_if_created_and_empty(config, !servers->empty()); !dropped) return dropped;
    return remove_hook_scripts(root);
}

}  // namespace ostrel::integration::opencode::managed_resources
