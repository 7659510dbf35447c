/*
 * Publishes the manifest's Codex skills as a local plugin and registers it, with the managed MCP
 * servers, through the policy writer. A sync computes a digest of the rendered skills and server
 * URLs and compares it with the version stored in the plugin source and again with the one in the
 * cache, rewriting only the side that differs. The source is built first, the cache is copied from
 * it, and the config is written last. All state lives on disk under the Codex home; nothing is
 * kept in memory between syncs. An empty manifest takes the opposite path: both trees are removed
 * and the writer is switched off.
 */
#include "integration/codex/managed_resources.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "digest.hpp"
#include "fsutil/files.hpp"
#include "fsutil/remove.hpp"
#include "install/mdm/managed_config.hpp"
#include "install/mdm/policy.hpp"
#include "integration/managed_skills.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "models/host.hpp"
#include "obs/event.hpp"

namespace ostrel::integration::codex::managed_resources {

namespace {

namespace fs = std::filesystem;
using managed_skills::create_dirs;
using managed_skills::path_error;
using managed_skills::remove_tree_if_exists;
using sync::manifest::SkillEntry;

constexpr std::string_view kTarget = "nimbrel_ostrel::integration::codex::managed_resources";

fs::path plugin_manifest(const fs::path& plugin_dir) { return plugin_dir / ".codex-plugin" / "plugin.json"; }

// Skills are written under their own id and keep their own name.
managed_skills::SkillsTarget skills_target(const fs::path& plugin_dir) {
    return {plugin_dir / "skills", models::HostFamily::Codex, false};
}

template <class Record>
std::expected<void, IntegrationError> write_json(const fs::path& path, const Record& record, std::string_view label,
                                                 std::string_view action) {
    std::string text;
    try {
        // Both the conversion and the dump can throw, so they are caught together and returned as
        // Serialize; the file is touched only once the whole text exists.
        text = json::Value(record).dump(2);
    } catch (const json::Value::exception& ex) {
        return std::unexpected(IntegrationError{IntegrationError::Serialize{std::string(label), ex.what()}});
    }
    if (auto written = fsutil::write_file_atomic(path, text); !written)
        return std::unexpected(path_error(action, path, std::move(written.error())));
    return {};
}

// The pointers lead into `manifest.skills`, so the manifest must outlive the result and stay
// unchanged. The order is the manifest's.
std::vector<const SkillEntry*> codex_skills(const sync::manifest::SignedManifest& manifest) {
    std::vector<const SkillEntry*> skills;
    for (const auto& skill : manifest.skills)
        if (targets_codex(skill)) skills.push_back(&skill);
    return skills;
}

// Copies the folder `source` into `destination`; `open` holds the real paths of the folders
// being copied, from the root down to `source`.
std::expected<void, IntegrationError> copy_folder(const fs::path& source, const fs::path& destination,
                                                  const fs::path& root, std::vector<fs::path>& open) {
    if (auto made = create_dirs("create", destination); !made) return made;
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) return std::unexpected(path_error("read dir", source, io::os_error(ec.value())));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(path_error("read entry", source, io::os_error(ec.value())));
        const auto& entry = it->path();
        const auto target = destination / entry.filename();
        std::error_code link_ec;
        const bool is_link = it->is_symlink(link_ec);
        std::error_code dir_ec;
        // is_directory follows links, so a link to a folder enters this branch, while a dangling
        // link falls through to copy_file and fails there.
        if (it->is_directory(dir_ec)) {
            auto resolved = fs::canonical(entry, dir_ec);
            if (dir_ec) return std::unexpected(path_error("copy", entry, io::os_error(dir_ec.value())));
            if (is_link) {
                // Only a link to a folder inside the source that is not being copied already
                // (which would never end) is followed.
                const auto relative = resolved.lexically_relative(root);
                // With the root /a/src, a target /a/src/x gives "x" and is inside; /a/other gives
                // "../other" and is not. An empty result means that no relative path exists, such
                // as between two Windows drives. The root itself gives "." and passes here, but
                // the search in `open` refuses it.
                const bool inside = !relative.empty() && *relative.begin() != "..";
                if (!inside || std::ranges::find(open, resolved) != open.end())
                    return std::unexpected(path_error(
                        "copy", entry,
                        io::error(io::ErrorKind::InvalidData, "the link leads outside the copied folder or back into it")));
            }
            // Plain folders are entered too, not just links, so that a link further down that
            // points back to one of them is recognised.
            open.push_back(std::move(resolved));
            auto copied = copy_folder(entry, target, root, open);
            // Taken off again on success and failure alike: `open` lists only the folders on the
            // current path, so two sibling links to one folder are both copied.
            open.pop_back();
            if (!copied) return copied;
            continue;
        }
        std::error_code copy_ec;
        fs::copy_file(entry, target, fs::copy_options::overwrite_existing, copy_ec);
        if (copy_ec) return std::unexpected(path_error("copy", entry, io::os_error(copy_ec.value())));
    }
    // A failed increment turns the iterator into the end iterator and the loop stops, so without
    // this check a half-read folder would pass as copied.
    if (ec) return std::unexpected(path_error("read entry", source, io::os_error(ec.value())));
    return {};
}

// Takes away every cached version but `digest`; a folder that cannot go is left.
void sweep_cache(const fs::path& cache, const std::string& digest) {
    std::error_code ec;
    fs::directory_iterator it(cache, ec);
    if (ec) return;
    // The folders are collected first and deleted afterwards, because whether a running directory
    // iterator notices removed entries is unspecified.
    std::vector<fs::path> stale;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code dir_ec;
        if (it->path().filename() != digest && it->is_directory(dir_ec)) stale.push_back(it->path());
    }
    for (const auto& dir : stale) {
        std::error_code remove_ec;
        fs::remove_all(dir, remove_ec);
        if (remove_ec)
            LOG_DEBUG(kTarget, "leaving stale codex plugin cache dir", {"error", remove_ec.message()},
                      {"path", dir.string()});
    }
}

// Writes the marketplace, the plugin manifest and the Codex-targeted skills afresh.
std::expected<void, IntegrationError> rebuild_source(const sync::manifest::SignedManifest& manifest,
                                                     const std::string& digest, const platform::Environment& env) {
    const auto plugin_dir = managed_plugins_dir(env);
    // Starting from an empty folder is what makes skills that have left the manifest disappear
    // from the plugin.
    if (auto removed = remove_tree_if_exists("clear plugin source", plugin_dir); !removed) return removed;
    if (auto made = create_dirs("create plugin source", plugin_dir); !made) return made;
    const auto market = marketplace_file(env);
    if (auto made = create_dirs("create marketplace dir", market.parent_path()); !made) return made;
    if (auto written = write_json(market, MarketplaceJson{}, "codex marketplace.json", "write marketplace.json"); !written)
        return written;
    const auto manifest_path = plugin_manifest(plugin_dir);
    if (auto made = create_dirs("create .codex-plugin", manifest_path.parent_path()); !made) return made;
    PluginJson plugin;
    // This is the value read_plugin_version gives back on the next sync to decide whether anything
    // has to be rebuilt.
    plugin.version = digest;
    if (auto written = write_json(manifest_path, plugin, "codex plugin.json", "write plugin.json"); !written)
        return written;

    const auto target = skills_target(plugin_dir);
    for (const auto* skill : codex_skills(manifest)) {
        const auto& id = skill->id.str();
        // The id becomes a folder name below, so it is tested before it is joined to a path. One
        // refused id ends the whole rebuild.
        if (!managed_skills::is_safe_skill_id(id))
            return std::unexpected(IntegrationError{IntegrationError::UnsafeSkillId{id}});
        const auto dir = target.dir / id;
        if (auto made = create_dirs("create skill dir", dir); !made) return made;
        // The digest renders with the same function, family and naming rule, so a change in this
        // text also changes the version.
        auto text = managed_skills::render_skill_md(target, *skill, id);
        if (!text) return std::unexpected(std::move(text).error());
        if (auto written = fsutil::write_file_atomic(dir / "SKILL.md", *text); !written)
            return std::unexpected(path_error("write SKILL.md", dir / "SKILL.md", std::move(written.error())));
    }
    return {};
}

std::expected<std::vector<std::string>, IntegrationError> write_config(const sync::ApplyContext& context, bool enabled,
                                                   const platform::Environment& env) {
    // When switched off, the manifest's servers are not passed on, whatever it holds.
    const auto servers = enabled ? install::mdm::policy::ManagedServers(context.manifest->managed_mcp_servers)
                                 : install::mdm::policy::ManagedServers{};
    return install::mdm::policy::write_codex_config(context.endpoint, enabled, servers, env);
}

}  // namespace

fs::path codex_home(const platform::Environment& env) {
    if (auto set = env.get("CODEX_HOME")) return *set;
    if (auto home = basedirs::home_dir(env)) return *home / ".codex";
    return ".codex";
}

fs::path marketplace_root(const platform::Environment& env) { return codex_home(env) / ".nimbrel" / "marketplace"; }

// MarketSource names this folder as "./plugins/nimbrel-managed", relative to the marketplace root,
// so the two must change together.
fs::path managed_plugins_dir(const platform::Environment& env) {
    return marketplace_root(env) / "plugins" / kPluginName;
}

fs::path plugin_cache_dir(const platform::Environment& env) {
    return codex_home(env) / "plugins" / "cache" / kMarketplaceName / kPluginName;
}

fs::path marketplace_file(const platform::Environment& env) {
    return marketplace_root(env) / ".agents" / "plugins" / "marketplace.json";
}

// Plugin name, "@", marketplace name. It is spelled out, so it has to be kept in step with
// kPluginName and kMarketplaceName.
std::string_view managed_plugin_key() { return "nimbrel-managed@nimbrel"; }

// The JSON library finds these overloads by argument type, which is why assigning a nested record
// or a vector of them further down works without explicit calls.
void to_json(json::Value& out, const MarketInterface& value) {
    out = json::Value::object();
    out["displayName"] = value.display_name;
}

void to_json(json::Value& out, const MarketSource& value) {
    out = json::Value::object();
    out["source"] = value.source;
    out["path"] = value.path;
}

void to_json(json::Value& out, const MarketPolicy& value) {
    out = json::Value::object();
    out["installation"] = value.installation;
    out["authentication"] = value.authentication;
}

void to_json(json::Value& out, const MarketPlugin& value) {
    out = json::Value::object();
    out["name"] = value.name;
    out["source"] = value.source;
    out["policy"] = value.policy;
    out["category"] = value.category;
}

void to_json(json::Value& out, const MarketplaceJson& value) {
    out = json::Value::object();
    out["name"] = value.name;
    out["interface"] = value.interface;
    out["plugins"] = value.plugins;
}

void to_json(json::Value& out, const PluginInterface& value) {
    out = json::Value::object();
    out["displayName"] = value.display_name;
}

void to_json(json::Value& out, const PluginJson& value) {
    out = json::Value::object();
    out["name"] = value.name;
    out["version"] = value.version;
    out["description"] = value.description;
    // Relative to the plugin folder; it must name the same folder as skills_target.
    out["skills"] = value.skills;
    out["interface"] = value.interface;
}

bool targets_codex(const SkillEntry& skill) { return managed_skills::targets_family(skill, models::HostFamily::Codex); }

std::expected<std::string, IntegrationError> skills_digest(const sync::manifest::SignedManifest& manifest,
                                                           const proxy::handle::LoopbackEndpoint& endpoint) {
    auto skills = codex_skills(manifest);
    // Sorting by id makes the digest independent of the manifest's order. Entries with equal ids
    // keep their order, so swapping those can still change it.
    std::ranges::stable_sort(skills, {}, [](const SkillEntry* skill) -> const std::string& { return skill->id.str(); });
    // Rendering does not look at the folder, only at the family and the naming rule.
    const auto target = skills_target({});
    std::string bytes;
    for (const auto* skill : skills) {
        auto text = managed_skills::render_skill_md(target, *skill, skill->id.str());
        if (!text) return std::unexpected(std::move(text).error());
        bytes += skill->id.str();
        // The separator keeps id "ab" with text "c" apart from id "a" with text "bc", which would
        // otherwise give the same bytes.
        bytes.push_back('\0');
        bytes += *text;
        bytes.push_back('\0');
    }
    bytes.push_back('\x01');
    std::vector<std::pair<std::string, std::string>> pairs;
    // The slug is the one the policy writer enters the server under.
    for (const auto& server : manifest.managed_mcp_servers) {
        auto slug = install::mdm::policy::mcp_server_slug(server.name.str());
        // Has to be built before the slug is moved into the pair below.
        auto url = reapply::loopback_mcp_url(endpoint, slug);
        pairs.emplace_back(std::move(slug), std::move(url));
    }
    // Orders by slug, then by URL, so the order of the servers in the manifest does not count
    // either.
    std::ranges::sort(pairs);
    for (const auto& [slug, url] : pairs) {
        bytes += slug;
        bytes.push_back('\0');
        bytes += url;
        bytes.push_back('\0');
    }
    return sha256_hex(std::string_view(bytes)).substr(0, 16);
}

std::optional<std::string> read_plugin_version(const fs::path& plugin_dir) {
    auto text = fsutil::read_to_string_if_exists(plugin_manifest(plugin_dir));
    // The outer test is a failed read, the inner one a file that does not exist. Both end as no
    // version, which equals no digest, so the caller writes the tree again.
    if (!text || !*text) return std::nullopt;
    const auto value = json::parse(**text, json::kLastWinsEverywhere);
    if (!value || !value->is_object()) return std::nullopt;
    const auto version = value->find("version");
    if (version == value->end() || !version->is_string()) return std::nullopt;
    return version->get<std::string>();
}

std::expected<void, IntegrationError> copy_tree(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    auto root = fs::canonical(source, ec);
    if (ec) return std::unexpected(path_error("read dir", source, io::os_error(ec.value())));
    // The list starts with the real path of the root, so a link back to the root itself is refused
    // as a cycle. Links are judged against the real path, while errors name the path as it was
    // given.
    std::vector<fs::path> open{root};
    return copy_folder(source, destination, root, open);
}

std::expected<void, IntegrationError> clear_managed_plugin(const platform::Environment& env) {
    // The first failure returns at once: if the marketplace cannot be removed, the cache is not
    // tried.
    for (const auto& dir : {marketplace_root(env), plugin_cache_dir(env)})
        if (auto removed = remove_tree_if_exists("remove", dir); !removed) return removed;
    // The folders above them, once nothing else is in them: the program's own and the cache
    // folders Codex makes again when it needs them.
    const auto cache = plugin_cache_dir(env).parent_path();
    // Inner folders come before outer ones, since a parent can be empty only once its child is
    // gone. With the home /h these are /h/plugins/cache/nimbrel, /h/plugins/cache, /h/plugins and
    // last /h/.nimbrel. A folder that stays is no failure.
    for (const auto& dir :
         {cache, cache.parent_path(), cache.parent_path().parent_path(), marketplace_root(env).parent_path()})
        fsutil::remove::remove_dir_if_empty(dir);
    return {};
}

std::expected<std::vector<std::string>, IntegrationError> sync_managed_resources(const sync::ApplyContext& context,
                                                                                 const platform::Environment& env) {
    const auto& manifest = *context.manifest;
    // Looks at all skills, not only those for Codex: a manifest whose skills are all for other
    // hosts still goes on below and publishes a plugin without skills.
    if (manifest.skills.empty() && manifest.managed_mcp_servers.empty()) {
        if (auto cleared = clear_managed_plugin(env); !cleared) return std::unexpected(std::move(cleared).error());
        return write_config(context, false, env);
    }

    auto digest = skills_digest(manifest, context.endpoint);
    if (!digest) return std::unexpected(std::move(digest).error());
    const auto plugin_dir = managed_plugins_dir(env);
    std::error_code ec;
    // An absent version never equals the digest, and exists() gives false on an error, so each
    // doubtful case leads to a rebuild.
    const bool current = read_plugin_version(plugin_dir) == *digest && fs::exists(marketplace_file(env), ec);
    if (!current)
        if (auto rebuilt = rebuild_source(manifest, *digest, env); !rebuilt)
            return std::unexpected(std::move(rebuilt).error());

    const auto cache = plugin_cache_dir(env);
    sweep_cache(cache, *digest);
    const auto version_dir = cache / *digest;
    // Checked apart from the source, because the cache may be gone or differ while the source is
    // current. The version inside plugin.json decides, not the folder's name.
    if (read_plugin_version(version_dir) != *digest) {
        if (auto removed = remove_tree_if_exists("clear cache install", version_dir); !removed)
            return std::unexpected(std::move(removed).error());
        if (auto copied = copy_tree(plugin_dir, version_dir); !copied) return std::unexpected(std::move(copied).error());
    }
    // Comes last so that the config names the plugin only once its files are in place. It runs on
    // every sync that gets this far, even when the digest is unchanged.
    return write_config(context, true, env);
}

}  // namespace ostrel::integration::codex::managed_resources
