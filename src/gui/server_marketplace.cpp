/*
 * Gathers the marketplace listing from folders, the server registry, the artifacts library and the
 * last-sync record, and turns it into JSON. list_reply fills a ListingSources from the context and
 * calls list_marketplace, which reads the plugin folders, merges their components by id, marks
 * what the last sync changed, adds the artifacts and finally lets the contributors in. That order
 * matters: contributor items arrive after the marking, so they get no change mark here, and they
 * win over built items with the same id. Nothing is cached here between calls.
 */
#include "gui/server_marketplace.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "context.hpp"
#include "identifiers/text.hpp"
#include "integration/claude_desktop/windows/org_plugins.hpp"
#include "integration/cowork_artifacts/artifacts.hpp"
#include "integration/cowork_artifacts/sink.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "obs/event.hpp"
#include "sync/state_files.hpp"
#include "sync/summary.hpp"

namespace ostrel::gui::server_marketplace {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListingTarget = "nimbrel_ostrel::gui::server_marketplace";

// File names on disk are arbitrary bytes, while the listing is text for JSON, so invalid UTF-8 is
// replaced. The result is for display and ids; the code keeps the original path for opening files.
std::string listing_path_text(const fs::path& path) { return identifiers::utf8_lossy(path.native()); }

// The plugin folders of the org-plugins folder in path order: not hidden, folders and not
// links. A missing folder has none.
std::expected<std::vector<fs::path>, ListingError> plugin_folders(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    std::vector<fs::path> folders;
    if (ec == std::errc::no_such_file_or_directory) return folders;
    // An error on opening skips the loop, and an error while stepping ends it; both reach the
    // check below. A folder that can be read only in part therefore fails the listing instead of
    // giving a short one.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename().native().starts_with('.')) continue;
        // A separate error code keeps a problem with one entry, say one deleted in the meantime,
        // from ending the scan: its type is then not "directory" and it is passed over.
        // symlink_status does not follow links, so a link to a folder is left out too.
        std::error_code status_ec;
        if (it->symlink_status(status_ec).type() == fs::file_type::directory) folders.push_back(it->path());
    }
    if (ec)
        return std::unexpected(ListingError{
            fmt::format("read directory {}: {}", listing_path_text(root), io::os_error(ec.value()).text())});
    // Directory iteration has no set order. Sorting makes it repeatable which plugin's copy
    // merge_by_id meets first and keeps.
    std::ranges::sort(folders);
    return folders;
}

ListingError listing_failure(const io::Error& error) { return ListingError{error.text()}; }

// The component lists of every plugin, in plugin order, each item naming its plugin.
struct Components {
    std::vector<MarketplaceItem> skills, hooks, agents, rules;
};

// The first unreadable skills, agents or rules folder ends the whole collection, and what was
// gathered from earlier plugins is discarded. hook_items has no failure result, so hooks cannot
// end it here.
std::expected<Components, ListingError> plugin_components(const std::vector<fs::path>& folders) {
    Components out;
    const auto append = [](std::vector<MarketplaceItem>& list, std::vector<MarketplaceItem> items,
                           const std::string& plugin) {
        for (auto& item : items) {
            // Replaces whatever plugin list the item came with by this one folder name;
            // merge_by_id later joins the names of items that share an id.
            item.plugins = {plugin};
            list.push_back(std::move(item));
        }
    };
    for (const auto& folder : folders) {
        const auto plugin = listing_path_text(folder.filename());
        auto skills = components::skill_items(folder);
        if (!skills) return std::unexpected(listing_failure(skills.error()));
        auto agents = components::markdown_items(folder, "agents");
        if (!agents) return std::unexpected(listing_failure(agents.error()));
        auto rules = components::markdown_items(folder, "rules");
        if (!rules) return std::unexpected(listing_failure(rules.error()));
        append(out.skills, std::move(*skills), plugin);
        append(out.hooks, components::hook_items(folder), plugin);
        append(out.agents, std::move(*agents), plugin);
        append(out.rules, std::move(*rules), plugin);
    }
    return out;
}

// One item per managed server, in route-key order.
std::vector<MarketplaceItem> mcp_items(const ListingSources& sources) {
    std::vector<MarketplaceItem> items;
    if (!sources.registry) return items;
    // The set puts the keys in order, whatever the order of the table. Its views point into the
    // table's own key strings, so the table must outlive them, which the shared pointer in
    // `sources` ensures.
    std::set<std::string_view> keys;
    for (const auto& [key, _] : *sources.registry) keys.insert(key);
    for (const auto key : keys) {
        const auto& server = sources.registry->at(std::string(key));
        auto item = MarketplaceItem::new_component(std::string(key), server.url);
        item.name = server.name;
        // Carries two addresses, the loopback one built from the endpoint and route key and the
        // server's own URL. A server without a stated transport is listed as "http".
        item.extra = McpServerEntry{integration::reapply::loopback_mcp_url(sources.endpoint, key), server.url,
                                    std::nullopt, {}, server.transport.value_or("http")};
        items.push_back(std::move(item));
    }
    return items;
}

bool listed(const std::vector<std::string>& ids, const std::string& id) { return std::ranges::find(ids, id) != ids.end(); }

// Compares the item's own id, not the plugins it names. An id in both lists is marked "installed",
// as that list is asked first; an id in neither leaves `change` as it was.
void mark_changes(std::vector<MarketplaceItem>& items, const sync::summary::LastSyncState& state) {
    for (auto& item : items) {
        if (listed(state.installed_plugins, item.id)) item.change = "installed";
        else if (listed(state.updated_plugins, item.id)) item.change = "updated";
    }
}

// The Cowork artifacts library, sorted by name; none (with a warning) without a Cowork session.
std::vector<MarketplaceItem> artifact_items(const platform::Environment& env) {
    // The result has two layers: an error means the session could not be resolved and is logged,
    // while a success holding no path means there is nothing to read. Both give an empty list, so
    // the artifacts never end the listing.
    const auto dir = integration::cowork_artifacts::artifacts_dir(env);
    if (!dir) {
        LOG_WARN(kListingTarget, "artifacts library unavailable: Cowork session unresolved",
                 {"error", dir.error().text()});
        return {};
    }
    // No Cowork on this machine: no library and nothing to warn about.
    if (!*dir) return {};
    const auto library_path = listing_path_text(**dir / "library.json");
    std::vector<MarketplaceItem> items;
    for (auto& [id, record] : integration::cowork_artifacts::sink::read_library(**dir)) {
        auto item = MarketplaceItem::new_component(id, library_path);
        // An empty name in the record leaves the one new_component gave the item.
        if (!record.name.empty()) item.name = record.name;
        item.summary = record.description;
        item.plugins = record.plugins.value_or(std::vector<std::string>{});
        items.push_back(std::move(item));
    }
    components::sort_by_name(items);
    return items;
}

}  // namespace

void to_json(json::Value& out, const MarketplaceDiff& diff) {
    out = json::Value::object();
    out["installed"] = diff.installed;
    out["updated"] = diff.updated;
    out["removed"] = diff.removed;
    if (diff.last_applied_at) out["last_applied_at"] = *diff.last_applied_at;
}

void to_json(json::Value& out, const MarketplaceListing& listing) {
    out = json::Value::object();
    out["plugins"] = listing.plugins;
    out["skills"] = listing.skills;
    out["hooks"] = listing.hooks;
    out["mcp"] = listing.mcp;
    out["agents"] = listing.agents;
    out["artifacts"] = listing.artifacts;
    out["rules"] = listing.rules;
    // The folder and the diff keep their keys and are written as null when absent, unlike
    // last_sync_error, whose key is then missing. A reader of the JSON must handle both forms.
    out["plugins_dir"] = listing.plugins_dir ? json::Value(*listing.plugins_dir) : json::Value();
    out["last_sync_diff"] = listing.last_sync_diff ? json::Value(*listing.last_sync_diff) : json::Value();
    if (listing.last_sync_error) out["last_sync_error"] = *listing.last_sync_error;
}

// Keeps the order of first appearance. For a from p1, b from p1 and a from p2 the result is a with
// [p1, p2], then b with [p1]. Apart from the plugin names, all fields of a later duplicate are
// dropped, so the first one's summary and the rest stand.
std::vector<MarketplaceItem> merge_by_id(std::vector<MarketplaceItem> items) {
    std::vector<MarketplaceItem> merged;
    for (auto& item : items) {
        const auto first = std::ranges::find(merged, item.id, &MarketplaceItem::id);
        if (first == merged.end()) {
            merged.push_back(std::move(item));
            continue;
        }
        for (auto& plugin : item.plugins)
            if (!listed(first->plugins, plugin)) first->plugins.push_back(std::move(plugin));
    }
    return merged;
}

std::vector<MarketplaceItem> extend_from_contributors(ListKind kind, std::vector<MarketplaceItem> built,
                                                      const std::vector<registry::ContributorEntry>& contributors,
                                                      const ListingContext& context) {
    std::vector<registry::ContributorEntry> chosen;
    for (const auto& entry : contributors)
        if (entry.contributor->kind() == kind) chosen.push_back(entry);
    // The sort is stable, so contributors with equal order numbers stay in the order they were
    // given, which decides whose item survives when they share an id.
    std::ranges::stable_sort(chosen, {}, &registry::ContributorEntry::order);
    std::vector<MarketplaceItem> all;
    for (const auto& entry : chosen)
        for (auto& item : entry.contributor->artifacts(context)) all.push_back(std::move(item));
    for (auto& item : built) all.push_back(std::move(item));
    std::set<std::string> seen;
    std::vector<MarketplaceItem> kept;
    // insert reports false in `second` for an id already seen. It copies the id into the set
    // before the item is moved from, so the order of the two steps is needed.
    for (auto& item : all)
        if (seen.insert(item.id).second) kept.push_back(std::move(item));
    components::sort_by_name(kept);
    return kept;
}

// An org-plugins folder that does not resolve is no error: plugins_dir stays absent and the lists
// read from it stay empty. An unresolvable metadata folder does end the listing, even when the
// plugins could have been read.
std::expected<MarketplaceListing, ListingError> list_marketplace(const ListingSources& sources) {
    MarketplaceListing listing;
    const auto org_plugins = integration::claude_desktop::windows::org_plugins::resolve_org_plugins_dir(sources.env);
    if (org_plugins) listing.plugins_dir = listing_path_text(org_plugins->path);

    const auto metadata = basedirs::metadata_dir(sources.env);
    if (!metadata) return std::unexpected(ListingError{"marketplace metadata path unresolvable"});
    std::optional<sync::summary::LastSyncState> last_sync;
    if (auto read = sync::summary::read_last_sync_state(*metadata / sync::state_files::kLastSyncFile); read)
        last_sync = std::move(*read);
    else
        listing.last_sync_error = read.error().text();

    // The managed servers are added inside this block too, so without a resolved folder the only
    // MCP items are those of contributors.
    if (org_plugins) {
        const auto folders = plugin_folders(org_plugins->path);
        if (!folders) return std::unexpected(folders.error());
        for (const auto& folder : *folders) listing.plugins.push_back(components::plugin_item(folder));
        components::sort_by_name(listing.plugins);
        components::mark_shared(listing.plugins);

        auto found = plugin_components(*folders);
        if (!found) return std::unexpected(std::move(found.error()));
        listing.skills = merge_by_id(std::move(found->skills));
        listing.hooks = merge_by_id(std::move(found->hooks));
        listing.agents = merge_by_id(std::move(found->agents));
        listing.rules = merge_by_id(std::move(found->rules));
        listing.mcp = mcp_items(sources);
    }

    if (last_sync) {
        mark_changes(listing.plugins, *last_sync);
        // A removed plugin has no folder to list, so a placeholder stands for it. With removed ids
        // a and b and a folder for a still present, only b gets one, and a keeps its normal entry.
        // As each placeholder joins the list being searched, an id recorded twice is added once.
        for (const auto& id : last_sync->removed_plugins)
            if (std::ranges::find(listing.plugins, id, &MarketplaceItem::id) == listing.plugins.end()) {
                auto placeholder = MarketplaceItem::new_component(id);
                placeholder.change = "removed";
                listing.plugins.push_back(std::move(placeholder));
            }
        components::sort_by_name(listing.plugins);
        // The lists are copied, not moved, because mark_changes below still reads them from
        // last_sync. The values must follow the field order of MarketplaceDiff; synced_at becomes
        // last_applied_at.
        listing.last_sync_diff = MarketplaceDiff{last_sync->installed_plugins, last_sync->updated_plugins,
                                                 last_sync->removed_plugins, last_sync->synced_at};
        // Artifacts are not in this list and are read only afterwards, so they carry no mark from
        // the sync.
        for (auto* list : {&listing.skills, &listing.hooks, &listing.mcp, &listing.agents, &listing.rules})
            mark_changes(*list, *last_sync);
    }

    listing.artifacts = artifact_items(sources.env);

    const ListingContext context{sources.mcp_auth, org_plugins ? std::optional(org_plugins->path) : std::nullopt};
    const std::pair<ListKind, std::vector<MarketplaceItem>*> lists[] = {
        {ListKind::Plugins, &listing.plugins}, {ListKind::Skills, &listing.skills},
        {ListKind::Hooks, &listing.hooks},     {ListKind::Mcp, &listing.mcp},
        {ListKind::Agents, &listing.agents},   {ListKind::Artifacts, &listing.artifacts},
        {ListKind::Rules, &listing.rules}};
    // Each list is moved in as `built` and replaced by the result, so all seven leave here with
    // unique ids and sorted by name, even where no contributor adds anything. A contributor's
    // plugin also displaces a "removed" placeholder with the same id.
    for (const auto& [kind, list] : lists)
        *list = extend_from_contributors(kind, std::move(*list), sources.contributors, context);
    return listing;
}

std::expected<json::Value, ipc_runtime::OstrelError> list_reply(const context::OstrelContext& context,
                                                               std::vector<proxy::mcp_probe::McpServerAuth> mcp_auth) {
    // The values are matched to the fields by position, so they must follow the order in
    // ListingSources. Holding the registry pointer here keeps one table alive for the whole
    // listing.
    ListingSources sources{context.proxy().loopback, context.mcp_registry(), std::move(mcp_auth),
                           registry::starter_artifact_contributors().values(), context.environment()};
    const auto listing = list_marketplace(sources);
    if (!listing)
        return std::unexpected(ipc_runtime::OstrelError::of(ipc_runtime::ErrorScope::Marketplace,
                                                            ipc_runtime::ErrorCode::Internal, listing.error().text()));
    return json::Value(*listing);
}

}  // namespace ostrel::gui::server_marketplace
