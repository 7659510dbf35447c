/*
 * Merges generated entries into two user-owned configuration files, one TOML and one JSON, without
 * disturbing what the user put there. Both writers follow one path: read and parse the file,
 * reduce the servers to one entry per slug, drop slugs that belong to the user, take back recorded
 * entries that are no longer wanted, set the current ones, and write when the result differs from
 * what was read. The sidecar is the state shared between runs: a slug listed there may be changed
 * or removed, an unlisted one already in the file may not. It therefore has to be read before
 * ownership is decided, and it is reduced to the current slugs after the host file is written.
 */
#include "install/mdm/managed_config.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "fsutil/files.hpp"
#include "install/mdm/mcp_sidecar.hpp"
#include "install/mdm/policy.hpp"
#include "integration/codex/managed_resources.hpp"
#include "integration/opencode/paths.hpp"
#include "integration/reapply.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "json/host_object.hpp"
#include "json/try.hpp"
#include "obs/event.hpp"

namespace ostrel::install::mdm::policy {

namespace {

namespace fs = std::filesystem;
namespace codex = integration::codex::managed_resources;
using ostrel::sync::ApplyError;
using Unexpected = std::unexpected<ApplyError>;

constexpr std::string_view kTarget = "nimbrel_ostrel::install::mdm::managed_config";
constexpr std::string_view kMcpServers = "mcp_servers";

// Returns the unexpected value itself rather than a full result, so functions with different
// success types can all return it directly.
Unexpected io_failure(std::string what, io::Error source) {
    return Unexpected(ApplyError{ApplyError::Io{std::move(what), std::move(source)}});
}

// One entry per slug, in the order the slugs first appear; a later server with a taken slug
// replaces the earlier one.
struct SlugEntry {
    std::string slug;
    std::string url;
};

// Because the URL is built from the endpoint and the slug alone, a duplicate needs no change to
// the entry already stored; only the remembered name moves on. With names A, B and C sharing one
// slug, the warnings pair A with B and then B with C, and one entry results.
std::vector<SlugEntry> slug_entries(const proxy::handle::LoopbackEndpoint& endpoint, ManagedServers servers) {
    std::vector<SlugEntry> entries;
    std::map<std::string, std::string> first_name;
    for (const auto& server : servers) {
        const auto name = server.name.str();
        auto slug = mcp_server_slug(name);
        const auto [seen, fresh] = first_name.try_emplace(slug, name);
        if (!fresh) {
            LOG_WARN(kTarget, "two managed MCP servers share one slug; the later one is written", {"slug", slug},
                     {"earlier", seen->second}, {"later", name});
            seen->second = name;
            continue;
        }
        // Built before the slug is moved into the entry on the next line.
        auto url = integration::reapply::loopback_mcp_url(endpoint, slug);
        entries.push_back({std::move(slug), std::move(url)});
    }
    return entries;
}

// The entries whose slug names an item the program did not record (`present` says it is in the
// file) are the user's: they move out of `entries` into the returned slugs, that item untouched.
template <class Present>
std::vector<std::string> leave_users_items(std::vector<SlugEntry>& entries, const std::vector<std::string>& previous,
                                           Present&& present) {
    std::vector<std::string> theirs;
    std::erase_if(entries, [&](const SlugEntry& entry) {
        // A recorded slug is kept without asking `present`. With `a` recorded, `a` and `b` in the
        // file, and servers `a`, `b` and `c`, the entries become `a` and `c`, and `b` is returned.
        if (std::ranges::find(previous, entry.slug) != previous.end() || !present(entry.slug)) return false;
        theirs.push_back(entry.slug);
        return true;
    });
    return theirs;
}

std::vector<std::string> slugs_of(const std::vector<SlugEntry>& entries) {
    std::vector<std::string> slugs;
    slugs.reserve(entries.size());
    for (const auto& entry : entries) slugs.push_back(entry.slug);
    return slugs;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::ranges::find(list, value) != list.end();
}

// The previous slugs followed by the new ones not among them: what the sidecar holds while the
// host file is being replaced.
std::vector<std::string> union_of(const std::vector<std::string>& previous, const std::vector<std::string>& current) {
    // For example, previous {a, b} and current {b, c} give {a, b, c}.
    auto all = previous;
    for (const auto& slug : current)
        if (!contains(all, slug)) all.push_back(slug);
    return all;
}

// Records the old and new slugs, runs `write`, then records the new ones only.
template <class Write>
std::expected<void, ApplyError> write_with_sidecar(const fs::path& sidecar, const std::vector<std::string>& previous,
                                                   const std::vector<std::string>& current, Write&& write) {
    const auto during = union_of(previous, current);
    if (during != current)
        if (auto recorded = write_mcp_sidecar(sidecar, during); !recorded) return recorded;
    // A failed write returns before the final record, so a slug being taken out is still listed
    // and the next run can remove it.
    if (auto written = write(); !written) return written;
    return write_mcp_sidecar(sidecar, current);
}

bool is_table(const toml::Document& document, const toml::Path& path) {
    const auto node = document.get(path);
    return node && node->is_table();
}

}  // namespace

ApplyError toml_edit_error(const fs::path& path, const toml::PathError& failure) {
    return ApplyError{
        ApplyError::Io{fmt::format("edit {}", path.string()), io::error(io::ErrorKind::InvalidData, failure.text())}};
}

// An absent key, a value that is not a table and a table with content all count as success and
// change nothing. Emptiness is the sole test, so an empty table the user wrote goes too.
std::expected<void, toml::PathError> prune_empty_table(toml::Document& document, std::string_view key) {
    const toml::Path path{std::string(key)};
    const auto node = document.get(path);
    if (!node || !node->is_table() || !node->as_table()->empty()) return {};
    return document.remove(path);
}

std::expected<std::vector<std::string>, ApplyError> write_codex_config(const proxy::handle::LoopbackEndpoint& endpoint,
                                                                      bool enabled, ManagedServers servers,
                                                                      const platform::Environment& env) {
    const auto home = codex::codex_home(env);
    const auto path = home / "config.toml";
    auto read = fsutil::read_to_string_if_exists(path);
    if (!read) return io_failure(fmt::format("read config.toml {}", path.string()), std::move(read.error()));
    // A missing file is treated as empty text, so a first run goes through the same parse, edit
    // and compare steps as later ones.
    const std::string original = read->value_or("");
    auto parsed = toml::Document::parse(original);
    if (!parsed)
        return Unexpected(ApplyError{ApplyError::Toml{fmt::format("parse {}", path.string()), parsed.error().text()}});
    auto& document = *parsed;
    // Turns an editor failure into this function's error type with the file's path attached, so
    // each edit below can be passed through TRY.
    const auto edit = [&](std::expected<void, toml::PathError> done) -> std::expected<void, ApplyError> {
        if (!done) return Unexpected(toml_edit_error(path, done.error()));
        return {};
    };

    const std::string plugin_key(codex::managed_plugin_key());
    const std::string marketplace(codex::kMarketplaceName);
    // These keys are not tracked by the sidecar: they are set again on each enabled run, which
    // overrides a user's change to them, and removed on each disabled one.
    if (enabled) {
        TRY(edit(document.set({"marketplaces", marketplace, "source_type"}, "local")));
        TRY(edit(document.set({"marketplaces", marketplace, "source"}, codex::marketplace_root(env).string())));
        TRY(edit(document.set({"plugins", plugin_key, "enabled"}, true)));
    } else {
        TRY(edit(document.remove({"plugins", plugin_key})));
        TRY(edit(document.remove({"marketplaces", marketplace})));
        // Pruning has to follow the removals, since a table still holding the managed key is not
        // empty.
        TRY(edit(prune_empty_table(document, "plugins")));
        TRY(edit(prune_empty_table(document, "marketplaces")));
    }

    const auto sidecar = mcp_sidecar_path(path);
    const auto previous = TRY(read_mcp_sidecar(sidecar));
    // When disabled, the given servers are ignored and the entries are empty, which makes every
    // recorded slug a removal below.
    auto entries = enabled ? slug_entries(endpoint, servers) : std::vector<SlugEntry>{};
    const auto skipped = leave_users_items(entries, previous, [&](const std::string& slug) {
        return document.get({std::string(kMcpServers), slug}) != nullptr;
    });
    // Taken after the user's items are dropped, so their slugs do not enter the sidecar and a
    // later run will not mistake them for its own.
    const auto current = slugs_of(entries);

    // Entries that stay are set in place rather than removed and added again, so an unchanged
    // configuration renders to the same text.
    if (is_table(document, {std::string(kMcpServers)}))
        for (const auto& slug : previous)
            if (!contains(current, slug)) TRY(edit(document.remove({std::string(kMcpServers), slug})));
    // The token is derived only when there is an entry to carry it, so a failure to derive it
    // cannot block a run that just removes servers.
    if (!entries.empty()) {
        auto bearer = integration::reapply::host_bearer_header(endpoint.secret, models::HostKind::CodexCli, env);
        if (!bearer) return io_failure("derive codex host token for mcp_servers", std::move(bearer.error()));
        for (const auto& entry : entries) {
            TRY(edit(document.set({std::string(kMcpServers), entry.slug, "url"}, entry.url)));
            TRY(edit(document.set({std::string(kMcpServers), entry.slug, "http_headers", "Authorization"}, *bearer)));
        }
    }
    TRY(edit(prune_empty_table(document, kMcpServers)));

    const auto rendered = document.render();
    if (rendered == original) {
        // The sidecar can be stale even when the text is not. If it lists `a` and `b`, the user
        // has already deleted `b`, and only `a` is current, the file stays as it is while the
        // record shrinks to `a`.
        TRY(write_mcp_sidecar(sidecar, current));
        return skipped;
    }
    // Up to here the edits exist in memory only, so an earlier failure leaves config.toml and the
    // sidecar as they were.
    TRY(write_with_sidecar(sidecar, previous, current, [&]() -> std::expected<void, ApplyError> {
        std::error_code ec;
        fs::create_directories(home, ec);
        if (ec) return io_failure(fmt::format("create config dir {}", home.string()), io::os_error(ec.value()));
        // Depends on the entries written, not the servers requested: if the sole server's slug
        // belongs to the user, the entries are empty and the file counts as released.
        const auto secret = entries.empty() ? integration::reapply::Secret::Released : integration::reapply::Secret::Held;
        if (auto written = integration::reapply::write_host_file(path, rendered, secret); !written)
            return io_failure(fmt::format("write config.toml {}", path.string()), std::move(written.error()));
        return {};
    }));
    return skipped;
}

std::expected<std::vector<std::string>, ApplyError> opencode_mcp_servers(const proxy::handle::LoopbackEndpoint& endpoint,
                                                                        ManagedServers servers,
                                                                        const platform::Environment& env) {
    const auto path = integration::opencode::config_path(env);
    auto root = TRY(integration::reapply::read_json_object(path));
    // Kept to compare parsed values at the end, so differences in whitespace alone do not cause a
    // rewrite.
    const auto copy = root;
    const auto sidecar = mcp_sidecar_path(path);
    const auto previous = TRY(read_mcp_sidecar(sidecar));
    auto entries = slug_entries(endpoint, servers);
    // Ownership is judged under "mcp"."servers" only, the place where entries are written; a
    // missing level means the slug is free.
    const auto skipped = leave_users_items(entries, previous, [&](const std::string& slug) {
        const auto* listed = json::member(root, "mcp");
        listed = listed ? json::member(*listed, "servers") : nullptr;
        return listed && json::member(*listed, slug);
    });
    const auto current = slugs_of(entries);

    // Membership is checked first because indexing a missing key would create it and make the
    // document look changed. A value of another shape is left alone here.
    if (auto* mcp = root.contains("mcp") ? &root["mcp"] : nullptr; mcp && mcp->is_object()) {
        if (auto found = mcp->find("servers"); found != mcp->end() && found->is_object()) {
            for (const auto& slug : previous)
                if (!contains(current, slug)) json::remove_key(*found, slug);
            // An emptied object is dropped only when nothing will be added back. The inner one
            // goes first, so that "mcp" can then be found empty as well.
            if (found->empty() && current.empty()) json::remove_key(*mcp, "servers");
        }
        // Current slugs are removed here too, since their entries belong one level down. The name
        // "servers" is spared because at this level it is the container: with `servers` and `a`
        // recorded, `a` is removed and the container stays.
        for (const auto& slug : previous)
            if (slug != "servers") json::remove_key(*mcp, slug);
        if (mcp->empty() && current.empty()) json::remove_key(root, "mcp");
    }

    if (!entries.empty()) {
        auto bearer = integration::reapply::host_bearer_header(endpoint.secret, models::HostKind::OpenCode, env);
        if (!bearer) return io_failure("derive opencode host token for mcp", std::move(bearer.error()));
        const auto shown = path.string();
        // A wrongly shaped "mcp" or "servers" is an error only when there are entries to place;
        // with none, it passes through unchanged.
        auto mcp = integration::reapply::object_entry(root, shown, "mcp");
        if (!mcp) return Unexpected(ApplyError{std::move(mcp.error())});
        auto listed = integration::reapply::object_entry(**mcp, shown, "servers");
        if (!listed) return Unexpected(ApplyError{std::move(listed.error())});
        for (const auto& entry : entries) {
            // The record replaces the whole entry, so extra keys a user added to a recorded server
            // are lost, whereas the Codex writer sets individual keys within the entry.
            json::Value record = json::Value::object();
            record["type"] = "remote";
            record["url"] = entry.url;
            record["headers"] = json::Value{{"Authorization", *bearer}};
            record["oauth"] = false;
            (**listed)[entry.slug] = std::move(record);
        }
    }

    if (root == copy) {
        TRY(write_mcp_sidecar(sidecar, current));
        return skipped;
    }
    const auto secret = entries.empty() ? integration::reapply::Secret::Released : integration::reapply::Secret::Held;
    TRY(write_with_sidecar(sidecar, previous, current,
                           [&] { return integration::reapply::write_json_atomic(path, root, {}, secret); }));
    return skipped;
}

}  // namespace ostrel::install::mdm::policy
