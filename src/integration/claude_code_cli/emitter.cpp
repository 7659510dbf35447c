/*
 * Brings Claude Code in line with one applied manifest, or takes back what earlier syncs put
 * there. The free emit first checks the gateway settings, then turns the manifest into marketplace
 * plans: an empty list leads to clear, a filled one to the id check and emit_plans. There
 * mirror_marketplace runs once per plan and adds to a shared Totals, from which the settings are
 * updated in one call. The sidecar links one sync to the next: it is read to find dropped
 * marketplaces, rewritten after the settings, and drives what clear removes. The Emitter methods
 * hand their stored surroundings to the free functions.
 */
#include "integration/claude_code_cli/emitter.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "install/managed_mcp.hpp"
#include "install/mdm/claude_code_settings/skill_budget.hpp"
#include "integration/claude_code_cli.hpp"
#include "integration/claude_code_cli/bundle.hpp"
#include "integration/claude_code_cli/foreign.hpp"
#include "integration/claude_code_cli/marketplace.hpp"
#include "integration/claude_code_cli/permissions.hpp"
#include "integration/reapply/host.hpp"
#include "json/try.hpp"
#include "obs/event.hpp"
#include "rfc3339.hpp"
#include "sync/apply/plugin.hpp"

namespace ostrel::integration::claude_code_cli {

namespace fs = std::filesystem;
using host_sync::HostWarning;
using host_sync::HostWarningKind;
using sync::ApplyError;
using sync::manifest::ManifestMarketplace;

namespace {

constexpr std::string_view kTarget = "ostrel::claude-code-cli";

HostWarning warning(HostWarningKind kind, std::string message) {
    return host_sync::warning(kind, host_sync::PluginTarget::host(HostKind::ClaudeCode), std::move(message));
}

ApplyError step_error(std::string step, std::string cause) {
    return ApplyError{ApplyError::Step{std::move(step), std::move(cause)}};
}

std::expected<void, ApplyError> remove_managed_mcp_policy(const Surroundings& where) {
    if (auto removed = install::managed_mcp::remove_policy(where.managed_dir); !removed)
        return std::unexpected(ApplyError{ApplyError::Io{"remove managed MCP policy", std::move(removed.error())}});
    return {};
}

// Routing first: a Claude Code that still names a stale port or helper would bypass the proxy.
std::expected<void, ApplyError> keep_routed(const sync::ApplyContext& context, const Surroundings& where) {
    using enrol::claude_code::ClaudeCodeEnrolment;
    const auto base_url = reapply::loopback_base_url(context.endpoint);
    const auto state = reapply::claude_code_enrolment(where, base_url);
    if (state == ClaudeCodeEnrolment::Current) return {};
    // NotEnrolled is the ordinary first run, so it is enrolled without a warning; the other states
    // mean an earlier value has gone stale. Both end in the same apply_settings call.
    if (state != ClaudeCodeEnrolment::NotEnrolled)
        LOG_WARN(kTarget, "Claude Code settings name a stale gateway value; rewriting them",
                 {"stale", state == ClaudeCodeEnrolment::StaleHelper ? "apiKeyHelper" : "ANTHROPIC_BASE_URL"});
    if (auto applied = enrol::claude_code::apply_settings(base_url, where); !applied)
        return std::unexpected(step_error("route Claude Code through the gateway", applied.error().text()));
    return {};
}

// Every id that becomes a path component is checked before anything in the catalogue changes.
std::expected<void, ApplyError> check_ids(const std::vector<ManifestMarketplace>& plans) {
    for (const auto& plan : plans) {
        if (!marketplace::is_safe_marketplace_id(plan.id))
            return std::unexpected(ApplyError{ApplyError::UnsafePath{plan.id}});
        for (const auto& plugin : plan.plugin_ids)
            if (!sync::apply::plugin::is_safe_plugin_id(plugin.str()))
                return std::unexpected(ApplyError{ApplyError::UnsafePluginId{plugin.str()}});
    }
    return {};
}

// What the mirroring of all plans gathers for the settings and the sidecar.
struct Totals {
    // One record per plan, also for a plan whose plugins were all skipped.
    std::vector<marketplace::MarketplaceRecord> records;
    // Outside marketplaces are unique by name across the plans, the dependency keys by being a
    // set.
    foreign::ForeignPlan foreign;
    // Counts plugins per marketplace: one plugin listed by two plans adds 2.
    std::size_t installed = 0;
};

// Works from the staged plugins outwards: bundles, pruning, the listing, the two registries, and
// last the totals. A failure returns before the totals change, and emit_plans then stops before it
// touches sidecar or settings.
std::expected<void, ApplyError> mirror_marketplace(const sync::ApplyContext& context, const Surroundings& where,
                                                   const fs::path& plugins, const ManifestMarketplace& plan,
                                                   const std::vector<std::string>& all_ids, Totals& totals,
                                                   std::vector<HostWarning>& warnings) {
    const auto& manifest = *context.manifest;
    // Looks up the signed manifest's version by plugin id. emplace ignores a repeated id, so the
    // first entry's version counts.
    std::map<std::string, std::string, std::less<>> versions;
    for (const auto& entry : manifest.plugins) versions.emplace(entry.id.str(), entry.version);

    std::vector<marketplace::MarketplaceEntry> entries;
    std::vector<std::string> installed;
    std::vector<fs::path> sources;
    for (const auto& plugin_id : plan.plugin_ids) {
        const auto& id = plugin_id.str();
        const auto version = versions.find(id);
        // A skipped plugin also stays out of `installed`, so it is not among the names to keep
        // below unless an external plugin has the same name.
        if (version == versions.end()) {
            warnings.push_back(warning(
                HostWarningKind::Manifest,
                fmt::format("marketplace {} lists plugin {} which the manifest does not carry; skipped", plan.id, id)));
            continue;
        }
        const auto source = context.staged_plugins / id;
        const auto servers = mcp_servers_for(context, id);
        // Each plugin is installed twice from the same staged source with the same servers: once
        // under the marketplace's own folder and once in the plugin cache.
        for (const auto& destination :
             {marketplace_dir(plugins, plan.id) / "plugins" / id, plugin_cache_dir(plugins, plan.id, id)})
            TRY(bundle::install_bundle(context, source, destination, servers, manifest.skills, where.env));
        // The description comes from the plugin's own file and is empty when that is missing or
        // does not parse; the version comes from the signed manifest, not from plugin.json.
        const auto own_manifest = foreign::read_plugin_manifest(source);
        entries.push_back({id, own_manifest ? own_manifest->description : std::string(), version->second});
        installed.push_back(id);
        sources.push_back(source);
    }

    // External plugins are not copied here, yet their names must survive the pruning. With a
    // installed and b external, the names kept are a and b, while `installed` stays at a alone;
    // update_installed_plugins below needs both lists.
    auto keep = installed;
    for (const auto& external : plan.external_plugins) keep.push_back(external.name);
    TRY(marketplace::prune_plugin_dirs(marketplace_dir(plugins, plan.id) / "plugins", keep));
    TRY(marketplace::prune_plugin_dirs(marketplace_cache_dir(plugins, plan.id), keep));

    const auto listing = marketplace::marketplace_file(plugins, plan.id);
    std::error_code ec;
    // A folder that already exists is no error here, so a repeated sync passes.
    fs::create_directories(listing.parent_path(), ec);
    if (ec)
        return std::unexpected(
            ApplyError{ApplyError::Io{"create " + listing.parent_path().string(), io::os_error(ec.value())}});
    const auto& version = manifest.manifest_version.text();
    auto rendered = marketplace::render_marketplace_json(plan.id, plan.name, version, entries,
                                                         plan.allow_cross_marketplace_dependencies_on);
    // The external plugins join the listing in memory, so it reaches the disk in one atomic write
    // and not first without them.
    TRY(marketplace::append_external_plugins(rendered, plan.external_plugins));
    TRY(reapply::write_json_atomic(listing, rendered));

    const auto issued_at = rfc3339::format_numeric_offset(manifest.issued_at);
    TRY(marketplace::update_known_marketplaces(plugins, plan, issued_at));
    TRY(marketplace::update_installed_plugins(plugins, plan, keep, installed, version, issued_at));

    // Needs the ids of all plans, not just this one's, to collect the dependency keys in view of
    // every marketplace being mirrored.
    auto foreign = marketplace::collect_dependency_keys(plan, sources, all_ids);
    for (auto& external : foreign.marketplaces) {
        // The first plan to name an outside marketplace decides its source. If two plans both name
        // x with different sources, the earlier plan's is registered and the later one is dropped.
        const bool known = std::ranges::any_of(totals.foreign.marketplaces,
                                               [&](const auto& seen) { return seen.name == external.name; });
        if (!known) totals.foreign.marketplaces.push_back(std::move(external));
    }
    totals.foreign.dependency_keys.merge(foreign.dependency_keys);
    // Must read the size before the next line moves `installed` into the record.
    totals.installed += installed.size();
    totals.records.push_back({plan.id, std::move(installed)});
    return {};
}

std::expected<std::vector<HostWarning>, ApplyError> emit_plans(const sync::ApplyContext& context,
                                                               const Surroundings& where, const fs::path& plugins,
                                                               const std::vector<ManifestMarketplace>& plans) {
    const auto& manifest = *context.manifest;
    std::vector<HostWarning> warnings;
    // The policy goes before any catalogue work, and clear starts with the same step, so both
    // outcomes of a sync leave it removed.
    TRY(remove_managed_mcp_policy(where));
    // Has to be taken before the first plan is mirrored: mirroring creates the folders and files,
    // and afterwards they would no longer count as absent.
    const auto absent = marketplace::absent_catalogue_parts(plugins);

    std::vector<std::string> ids;
    for (const auto& plan : plans) ids.push_back(plan.id);
    Totals totals;
    for (const auto& plan : plans) TRY(mirror_marketplace(context, where, plugins, plan, ids, totals, warnings));

    const auto owned = TRY(marketplace::read_sidecar(plugins));
    std::vector<std::string> removed;
    // Removes what an earlier sync recorded and this one no longer plans. With a and b recorded
    // and b and c planned, a is removed, b stays, and c was already mirrored above.
    for (const auto& id : owned.marketplaces) {
        if (std::ranges::find(ids, id) != ids.end()) continue;
        TRY(marketplace::remove_marketplace(plugins, id));
        removed.push_back(id);
    }
    auto now = TRY(marketplace::update_settings(totals.records, removed, owned, totals.foreign, where.env));
    now.marketplaces = ids;
    // Carries over the parts recorded by earlier syncs and adds those absent before this one,
    // without duplicates. The earlier list matters because on a second sync those parts exist, so
    // `absent` alone would lose them. The "settings:" entries are skipped here and stay as
    // update_settings answered them.
    for (const auto& parts : {owned.created, absent})
        for (const auto& part : parts)
            if (!part.starts_with("settings:") && std::ranges::find(now.created, part) == now.created.end())
                now.created.push_back(part);
    // Written before the permission and budget steps, so a failure in those still leaves a record
    // of the catalogue and settings for the next sync or clear.
    TRY(marketplace::write_sidecar(plugins, now));

    const auto rules = permissions::mcp_tool_rules(manifest.managed_mcp_servers, context.plugin_mcp_servers);
    auto applied = permissions::apply_permissions(rules, where);
    if (!applied) return std::unexpected(step_error("claude code tool permissions", applied.error().text()));
    std::optional<HostWarning> not_applied;
    // Rules that found no managed settings file yield a warning and not an error, so the skill
    // budget is still applied.
    if (const auto* done = std::get_if<permissions::PermissionsApplied>(&*applied)) {
        for (const auto& line : done->lines) LOG_INFO(kTarget, "tool permissions", {"detail", line});
    } else {
        const auto& missing = std::get<permissions::PermissionsNotApplied>(*applied);
        not_applied = warning(
            HostWarningKind::PermissionRules,
            fmt::format("{} tool permission rules not applied: no Claude Code settings file is managed by this "
                        "ostrel; run `install --apply` to create {}",
                        missing.rules, missing.target.string()));
    }

    const auto budget = install::mdm::claude_code_settings::skill_budget::largest_limit(manifest.marketplaces);
    TRY(permissions::apply_skill_budget(budget, where));
    if (not_applied) warnings.push_back(std::move(*not_applied));

    LOG_INFO(kTarget, "installed and enabled org plugins for the standalone Claude Code CLI",
             {"marketplaces", fmt::format("{}", fmt::join(ids, ", "))}, {"plugins", totals.installed});
    return warnings;
}

}  // namespace

// An empty answer covers two cases, no plugins and plugins without a marketplace; emit clears in
// both and looks at the plugin list to tell them apart.
std::vector<ManifestMarketplace> marketplace_plans(const sync::manifest::SignedManifest& manifest) {
    if (manifest.plugins.empty()) return {};
    return manifest.marketplaces;
}

// Decides server by server. With plugins p1 and p2, servers s1, s2 and s3, and an assignment
// listing s2 under p2, p1 receives s1 and s3 as the first plugin and p2 receives s2. A server
// listed under two plugins travels in both.
std::vector<std::string> mcp_servers_for(const sync::ApplyContext& context, const std::string& plugin) {
    const auto& manifest = *context.manifest;
    const auto& assignment = context.plugin_mcp_servers;
    // The empty check comes first because front() on an empty list is undefined.
    const bool first = !manifest.plugins.empty() && manifest.plugins.front().id.str() == plugin;
    const auto own = assignment.find(plugin);
    std::vector<std::string> out;
    for (const auto& server : manifest.managed_mcp_servers) {
        // The assignment is matched by the server's id, or by its name when it has none.
        const std::string id = server.id.value_or(server.name).str();
        const auto lists = [&](const std::vector<std::string>& ids) { return std::ranges::find(ids, id) != ids.end(); };
        const bool mine = own != assignment.end() && lists(own->second);
        const bool nobodys = std::ranges::none_of(assignment, [&](const auto& entry) { return lists(entry.second); });
        if (mine || (nobodys && first)) out.push_back(id);
    }
    return out;
}

EmitResult emit(const sync::ApplyContext& context, const Surroundings& where) {
    const auto plugins = plugins_dir(where.env);
    if (!plugins) {
        LOG_WARN(kTarget,
                 "skipped: no home directory could be resolved, so ~/.claude/plugins has no location — org plugins "
                 "will NOT appear in `claude plugin list`");
        return {};
    }
    if (!is_installed(where.env)) {
        LOG_INFO(kTarget,
                 "skipped: the standalone Claude Code CLI is not installed (no `claude` on PATH and no ~/.claude); "
                 "install it and re-run `sync` to receive org plugins",
                 {"probed_path_for", "claude"});
        return {};
    }
    // Comes before the plans are looked at, so the routing is kept up even when the manifest has
    // nothing to mirror.
    TRY(keep_routed(context, where));

    const auto plans = marketplace_plans(*context.manifest);
    if (plans.empty()) {
        std::vector<HostWarning> warnings;
        // A manifest without plugins is an ordinary empty state and clears silently; plugins
        // without a marketplace are worth a warning.
        if (!context.manifest->plugins.empty())
            warnings.push_back(warning(HostWarningKind::Manifest,
                                       "the manifest carries plugins but names no marketplace; nothing was mirrored "
                                       "for the Claude Code CLI — upgrade the gateway"));
        TRY(clear(where));
        return warnings;
    }
    // Runs ahead of emit_plans, so a bad id in the last plan stops the sync before the first plan
    // is mirrored.
    TRY(check_ids(plans));
    return emit_plans(context, where, *plugins, plans);
}

std::expected<void, IntegrationError> clear(const Surroundings& where) {
    // Precedes the home and configuration folder checks because the policy lives in the managed
    // folder and has to go even when those are missing.
    TRY(remove_managed_mcp_policy(where));
    const auto plugins = plugins_dir(where.env);
    if (!plugins) {
        LOG_WARN(kTarget, "clear skipped: no home directory could be resolved");
        return {};
    }
    std::error_code ec;
    if (const auto config = config_dir(where.env); !config || !fs::exists(*config, ec)) return {};

    const auto owned = TRY(marketplace::read_sidecar(*plugins));
    for (const auto& id : owned.marketplaces) TRY(marketplace::remove_marketplace(*plugins, id));
    // No records and an empty foreign plan, with every recorded marketplace as removed, make this
    // the same update as a sync's, run towards nothing.
    TRY(marketplace::update_settings({}, owned.marketplaces, owned, {}, where.env));
    if (auto applied = permissions::apply_permissions({}, where); !applied)
        return std::unexpected(step_error("clear claude code tool permissions", applied.error().text()));
    TRY(permissions::apply_skill_budget(std::nullopt, where));
    // Stays until the steps above have succeeded, so a clear that failed halfway can be repeated
    // from the same record. It goes before the created parts, which are removed only once nothing
    // else is in them; `owned` still holds their list.
    TRY(marketplace::remove_sidecar(*plugins));
    return marketplace::remove_created_parts(*plugins, owned.created);
}

// Taking the shared pointer by value keeps the context alive in the coroutine frame. The work
// itself runs without suspending, so it occupies its executor until done.
boost::asio::awaitable<EmitResult> Emitter::emit(std::shared_ptr<const sync::ApplyContext> context) const {
    // The qualified name is needed: a plain emit would find the member function instead.
    co_return claude_code_cli::emit(*context, where_);
}

std::expected<void, IntegrationError> Emitter::clear(const sync::ApplyContext&) const {
    return claude_code_cli::clear(where_);
}

}  // namespace ostrel::integration::claude_code_cli
