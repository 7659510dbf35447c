/*
 * Brings Hermes's config.yaml and skills folder in line with a manifest. apply writes the skills,
 * then has sync_config put the folder and the MCP servers into config.yaml; an empty manifest goes
 * to clear, which removes the skills and runs the same sync_config switched off. sync_config edits
 * a parsed tree and compares it with a copy taken before the edits, so an unchanged result is not
 * written. The slugs in the sidecar are the state carried from one run to the next: they tell the
 * program's servers from the user's.
 */
#include "integration/hermes/managed_resources.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fsutil/files.hpp"
#include "fsutil/remove.hpp"
#include "integration/reapply.hpp"
#include "install/mdm/mcp_sidecar.hpp"
#include "install/mdm/policy.hpp"
#include "integration/hermes/config.hpp"
#include "integration/hermes/paths.hpp"
#include "integration/managed_skills.hpp"
#include "integration/reapply/profile_inputs.hpp"

namespace ostrel::integration::hermes::managed_resources {

namespace {

namespace fs = std::filesystem;
namespace mdm = install::mdm::policy;
using sync::ApplyError;
using yaml::Node;

ApplyError io_error(std::string context, io::Error error) {
    return ApplyError{ApplyError::Io{std::move(context), std::move(error)}};
}

ApplyError foreign(reapply::ForeignShape shape) { return ApplyError{std::move(shape)}; }

// Keeps the first entry equal to `dir` in skills.external_dirs (adding it when there is none)
// and takes out the others; with `keep` off takes out all, then the emptied containers. An entry
// already in place stays there, so an unchanged manifest changes nothing.
void place_skills_dir(Node& config, const std::string& dir, bool keep) {
    auto* skills = config.find("skills");
    if (keep && (!skills || !skills->is_mapping())) skills = &config.set("skills", Node::mapping());
    if (!skills || !skills->is_mapping()) return;
    auto* dirs = skills->find("external_dirs");
    if (keep && (!dirs || !dirs->is_sequence())) dirs = &skills->set("external_dirs", Node::sequence());
    if (!dirs || !dirs->is_sequence()) return;
    const auto entry = Node::string(dir);
    auto first = std::ranges::find(dirs->items, entry);
    // Only a missing entry is appended; past this return, keep implies that first points at a real
    // item, which std::next below needs.
    if (keep && first == dirs->items.end()) {
        dirs->items.push_back(entry);
        return;
    }
    // Keeping starts one past the first match, so that one survives: [x, d, y, d] becomes [x, d,
    // y] with keep on and [x, y] with it off.
    const auto from = keep ? std::next(first) : first;
    dirs->items.erase(std::remove(from, dirs->items.end(), entry), dirs->items.end());
    if (!dirs->items.empty()) return;
    skills->erase("external_dirs");
    if (skills->entries.empty()) config.erase("skills");
}

// The entry the program writes for a server.
Node server_entry(std::string url, const std::string& authorization) {
    auto entry = Node::mapping();
    entry.set("url", Node::string(std::move(url)));
    entry.set("headers", Node::mapping()).set("Authorization", Node::string(authorization));
    entry.set("transport", Node::string("streamable"));
    return entry;
}

}  // namespace

fs::path skills_dir(const platform::Environment& env) { return home(env) / "skills"; }

std::expected<std::vector<std::string>, ApplyError> sync_config(const ConfigTarget& target, bool enabled,
                                            std::span<const sync::manifest::ManagedMcpServerWire> servers,
                                            const proxy::handle::LoopbackEndpoint& endpoint,
                                            const platform::Environment& env) {
    auto text = fsutil::read_to_string_if_exists(target.config);
    if (!text) return std::unexpected(io_error(fmt::format("read config.yaml {}", target.config.string()), text.error()));
    auto config = parse_config(text->value_or(""));
    if (!config) return std::unexpected(io_error("hermes config.yaml: parse", config.error()));
    // The root's shape is settled before any lookup by key and before the sidecar is touched, so a
    // foreign file leaves both as they were.
    if (auto shape = foreign_root(*config, target.config)) return std::unexpected(foreign(std::move(*shape)));

    // The untouched copy serves twice: for the comparison that decides on writing, and to see
    // whether an empty mcp_servers was there from the start.
    const auto before = *config;
    const auto sidecar = mdm::mcp_sidecar_path(target.config);
    auto owned = mdm::read_mcp_sidecar(sidecar);
    if (!owned) return std::unexpected(std::move(owned).error());

    // Example: with a and b in the sidecar, a c of the user's in the file and servers b and c
    // wanted, written is [b] and skipped is [c]; a is erased, the user's c stays, and the sidecar
    // then lists b alone.
    std::vector<std::string> written;
    std::vector<std::string> skipped;
    const auto* existing = config->find("mcp_servers");
    // A value of another shape holds no named entries to protect; if a server is to be written,
    // set_yaml_path below fails on it.
    if (existing && !existing->is_mapping()) existing = nullptr;
    if (enabled)
        for (const auto& server : servers) {
            auto slug = mdm::mcp_server_slug(server.name.str());
            // When two servers give the same slug, the first decides and the later one is dropped
            // without a warning of its own.
            if (std::ranges::find(written, slug) != written.end() || std::ranges::find(skipped, slug) != skipped.end())
                continue;
            // A server of that name the program did not write is the user's: it stays as it is.
            const bool theirs = existing && existing->find(slug) && std::ranges::find(*owned, slug) == owned->end();
            (theirs ? skipped : written).push_back(std::move(slug));
        }
    // Servers of ours that stay are replaced in their place below; the others go now.
    if (auto* servers_now = config->find("mcp_servers"); servers_now && servers_now->is_mapping())
        for (const auto& slug : *owned)
            if (std::ranges::find(written, slug) == written.end()) servers_now->erase(slug);
    place_skills_dir(*config, target.skills_dir.string(), enabled);

    // The token is derived only when a server will carry it, so switching off, or a run where
    // every server was skipped, cannot fail on it.
    if (!written.empty()) {
        auto authorization = reapply::host_bearer_header(endpoint.secret, HostKind::Hermes, env);
        if (!authorization)
            return std::unexpected(io_error("derive hermes host token for mcp_servers", authorization.error()));
        for (const auto& slug : written)
            if (auto set = set_yaml_path(*config, fmt::format("mcp_servers.{}", slug),
                                         server_entry(reapply::loopback_mcp_url(endpoint, slug), *authorization));
                !set)
                return std::unexpected(foreign(std::move(set).error()));
    }
    // An mcp_servers emptied by this run is dropped, but one that was an empty mapping from the
    // start stays, so that it alone causes no rewrite.
    if (auto* left = config->find("mcp_servers"); left && left->is_mapping() && left->entries.empty()) {
        const auto* had = before.find("mcp_servers");
        if (!had || !had->is_mapping() || !had->entries.empty()) config->erase("mcp_servers");
    }

    if (auto recorded = mdm::write_mcp_sidecar(sidecar, written); !recorded)
        return std::unexpected(std::move(recorded).error());
    // The skipped slugs are yielded on this path too, so the caller's warnings repeat at each sync
    // while the clash lasts.
    if (*config == before) return skipped;
    auto out = yaml::write(*config);
    if (!out)
        return std::unexpected(
            io_error("hermes config.yaml: serialize", io::error(io::ErrorKind::InvalidData, std::move(out).error())));
    if (auto done = reapply::write_host_file(target.config, *out,
                                                  written.empty() ? reapply::Secret::Released : reapply::Secret::Held); !done)
        return std::unexpected(io_error(fmt::format("write config.yaml {}", target.config.string()), done.error()));
    return skipped;
}

std::expected<std::vector<host_sync::HostWarning>, ApplyError> apply(const sync::ApplyContext& context,
                                                                    const platform::Environment& env) {
    const auto& manifest = *context.manifest;
    std::vector<host_sync::HostWarning> warnings;
    // Both lists must be empty for this branch; a manifest with skills but no servers goes on
    // below, where sync_config takes out the servers recorded earlier.
    if (manifest.skills.empty() && manifest.managed_mcp_servers.empty()) {
        if (auto cleared = clear(context, env); !cleared) return std::unexpected(std::move(cleared).error());
        return warnings;
    }
    const auto dir = skills_dir(env);
    const managed_skills::SkillsTarget skills{dir, models::HostFamily::Hermes, false};
    // Skills come first: if writing them fails, config.yaml has not been touched yet.
    auto written = managed_skills::write_managed_skills(skills, context);
    if (!written) return std::unexpected(std::move(written).error());
    for (const auto& skipped : *written)
        warnings.push_back(host_sync::user_item_kept(HostKind::Hermes, skipped.dir.string(), "skill", skipped.name));
    const auto config = config_path(env);
    auto synced = sync_config({config, dir}, true, manifest.managed_mcp_servers, context.endpoint, env);
    if (!synced) return std::unexpected(std::move(synced).error());
    for (const auto& slug : *synced)
        warnings.push_back(host_sync::user_item_kept(HostKind::Hermes, fmt::format("{} mcp_servers.{}", config.string(), slug),
                                                     "MCP server", slug));
    return warnings;
}

std::expected<void, ApplyError> clear(const sync::ApplyContext& context, const platform::Environment& env) {
    const auto dir = skills_dir(env);
    if (auto removed = managed_skills::remove_managed_skills(dir); !removed) return removed;
    // The folder goes only when nothing else is left in it, and the outcome is not checked; its
    // config.yaml entry is taken out either way.
    fsutil::remove::remove_dir_if_empty(dir);
    if (auto synced = sync_config({config_path(env), dir}, false, {}, context.endpoint, env); !synced)
        return std::unexpected(std::move(synced).error());
    return {};
}

}  // namespace ostrel::integration::hermes::managed_resources
