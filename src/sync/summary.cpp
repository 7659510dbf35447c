/*
 * Builds the result of a sync, words it for people and reads back the record of the last one.
 * build_summary joins the manifest with the outcome of applying it, and summary_line puts the
 * result on one line. LastSyncState is the record on disk: json_read and to_json must agree on its
 * keys, and read_last_sync_state keeps a missing file apart from one that cannot be read or
 * parsed. The last two functions get the record through the profile and hand on one field each.
 */
#include "sync/summary.hpp"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/profile.hpp"
#include "fsutil/files.hpp"
#include "mcp_registry.hpp"
#include "obs/event.hpp"
#include "sync/first_line.hpp"

namespace ostrel::sync::summary {

namespace {

using E = ReplayStateError;

// ReplayStateError::text picks among these overloads by type, so each alternative needs one or the
// visit does not compile. This one passes its source's text on without a prefix.
std::string show(const E::Config& e) { return e.source.text(); }
std::string show(const E::Read& e) {
    return fmt::format("read replay state {}: {}", e.path.string(), e.source.text());
}
std::string show(const E::Parse& e) {
    return fmt::format("parse replay state {}: {}", e.path.string(), e.source.text());
}
std::string show(const E::MetadataPathUnresolvable&) { return "ostrel metadata path unresolvable"; }

// "{} ({})" of each item's name and the first line of its text, joined with "; ".
template <class Items, class Name, class Text>
std::string joined_items(const Items& items, Name name, Text text) {
    // Only the first line of each text is kept, so that a long error cannot break the one-line
    // summary. Items a and b with texts x and y give "a (x); b (y)".
    std::vector<std::string> pieces;
    pieces.reserve(items.size());
    for (const auto& item : items) pieces.push_back(fmt::format("{} ({})", name(item), first_line(text(item))));
    return fmt::format("{}", fmt::join(pieces, "; "));
}

}  // namespace

std::string ReplayStateError::text() const {
    return std::visit([](const auto& e) { return show(e); }, value);
}

// Keys with a default may be missing: lists come back empty, counts 0 and auto_update Staged. The
// first key that fails to read ends the whole read, and check_replay then refuses to apply
// anything. A new field should therefore be optional or have a default, or records without it
// would block every sync.
std::expected<LastSyncState, json::Error> json_read(const json::Value& v, json::Tag<LastSyncState>) {
    using Strings = std::vector<std::string>;
    const auto f = TRY(json::Fields::open(v, "LastSyncState"));
    LastSyncState state;
    state.gateway = TRY(f.optional<std::string>("gateway"));
    state.synced_at = TRY(f.optional<std::string>("synced_at"));
    state.manifest_version = TRY(f.optional<manifest::ManifestVersion>("manifest_version"));
    state.installed_plugins = TRY(f.or_default<Strings>("installed_plugins", {}));
    state.updated_plugins = TRY(f.or_default<Strings>("updated_plugins", {}));
    state.removed_plugins = TRY(f.or_default<Strings>("removed_plugins", {}));
    state.present_plugins = TRY(f.or_default<Strings>("present_plugins", {}));
    state.mcp_server_count = TRY(f.or_default<std::uint64_t>("mcp_server_count", 0));
    state.skill_count = TRY(f.or_default<std::uint64_t>("skill_count", 0));
    state.rule_count = TRY(f.or_default<std::uint64_t>("rule_count", 0));
    state.agent_count = TRY(f.or_default<std::uint64_t>("agent_count", 0));
    state.hook_count = TRY(f.or_default<std::uint64_t>("hook_count", 0));
    state.user = TRY(f.optional<std::string>("user"));
    state.enabled_hosts = TRY(f.or_default<std::vector<models::HostKind>>("enabled_hosts", {}));
    state.auto_update = TRY(f.or_default<manifest::AutoUpdate>("auto_update", manifest::AutoUpdate::Staged));
    state.host_failures = TRY(f.or_default<Strings>("host_failures", {}));
    state.malformed_plugins = TRY(f.or_default<Strings>("malformed_plugins", {}));
    return state;
}

// Absent optionals are written as null, so every key is present in the output. A key renamed here
// must be renamed in json_read as well, which would otherwise fall back to the default without an
// error.
void to_json(json::Value& out, const LastSyncState& state) {
    out = json::Value::object();
    // Both arms are spelled json::Value because the conditional operator needs one common type for
    // the value and the null.
    out["gateway"] = state.gateway ? json::Value(*state.gateway) : json::Value(nullptr);
    out["synced_at"] = state.synced_at ? json::Value(*state.synced_at) : json::Value(nullptr);
    out["manifest_version"] = state.manifest_version ? json::Value(*state.manifest_version) : json::Value(nullptr);
    out["installed_plugins"] = state.installed_plugins;
    out["updated_plugins"] = state.updated_plugins;
    out["removed_plugins"] = state.removed_plugins;
    out["present_plugins"] = state.present_plugins;
    out["mcp_server_count"] = state.mcp_server_count;
    out["skill_count"] = state.skill_count;
    out["rule_count"] = state.rule_count;
    out["agent_count"] = state.agent_count;
    out["hook_count"] = state.hook_count;
    out["user"] = state.user ? json::Value(*state.user) : json::Value(nullptr);
    out["enabled_hosts"] = state.enabled_hosts;
    out["auto_update"] = state.auto_update;
    out["host_failures"] = state.host_failures;
    out["malformed_plugins"] = state.malformed_plugins;
}

// Carries the full lists of installed, updated and removed plugins, where summary_line gives only
// their sizes.
void to_json(json::Value& out, const SyncSummary& summary) {
    out = json::Value::object();
    out["identity"] = summary.identity;
    out["manifest_version"] = summary.manifest_version;
    out["plugin_count"] = summary.plugin_count;
    out["skill_count"] = summary.skill_count;
    out["rule_count"] = summary.rule_count;
    out["agent_count"] = summary.agent_count;
    out["hook_count"] = summary.hook_count;
    out["mcp_count"] = summary.mcp_count;
    out["artifact_count"] = summary.artifact_count;
    out["installed"] = summary.installed;
    out["updated"] = summary.updated;
    out["removed"] = summary.removed;
    out["malformed"] = summary.malformed;
    out["host_failures"] = summary.host_failures;
    out["host_warnings"] = summary.host_warnings;
    out["diagnostics"] = summary.diagnostics;
}

std::string SyncSummary::summary_line() const {
    // Only malformed plugins and failed hosts make a sync PARTIAL. Warnings and diagnostics add
    // their text below but leave the line at "sync ok".
    const bool partial = !malformed.empty() || !host_failures.empty();
    std::string line = fmt::format(
        "{} ({}): {} plugins ({} new, {} updated, {} removed), {} skills installed, {} rules, {} agents, {} hooks, "
        "{} MCP, {} artifacts — manifest {}",
        partial ? "sync PARTIAL" : "sync ok", identity, plugin_count, installed.size(), updated.size(), removed.size(),
        skill_count, rule_count, agent_count, hook_count, mcp_count, artifact_count, manifest_version);
    // Each of the four sections is added only when its list has entries, so an uneventful sync
    // ends at the manifest version.
    if (!malformed.empty())
        line += fmt::format(" — WARNING: {} malformed plugin(s) with no readable claude-plugin/plugin.json: {}",
                            malformed.size(), fmt::join(malformed, ", "));
    if (!host_failures.empty())
        line += fmt::format(" — {} host(s) failed: {} — see ostrel.log", host_failures.size(),
                            joined_items(
                                host_failures, [](const HostFailure& f) { return std::string_view(f.emitter); },
                                [](const HostFailure& f) { return std::string_view(f.error); }));
    if (!host_warnings.empty())
        line += fmt::format(
            " — {} warning(s): {}", host_warnings.size(),
            joined_items(
                host_warnings, [](const host_sync::HostWarning& w) { return host_sync::plugin_scope_name(w.host_id()); },
                [](const host_sync::HostWarning& w) { return std::string_view(w.message()); }));
    if (!diagnostics.empty())
        line += fmt::format(" — {} gateway diagnostic(s): {}", diagnostics.size(), fmt::join(diagnostics, "; "));
    return line;
}

SyncSummary build_summary(const manifest::SignedManifest& payload, const ApplyOutcome& outcome) {
    // Sets, because a skill folder usually holds several files and two plugins may carry the same
    // name; each name counts once. The views point into `payload`, which outlives them.
    std::set<std::string_view> skill_folders;
    std::set<std::string_view> rule_files;
    for (const auto& plugin : payload.plugins) {
        for (const auto& file : plugin.files) {
            const std::string_view path = file.path;
            if (path.starts_with("skills/")) {
                // 7 is the length of "skills/". "skills/plan/SKILL.md" leaves "plan/SKILL.md" and
                // counts the folder "plan"; "skills/notes.md" has no further slash and is not
                // counted.
                const auto rest = path.substr(7);
                if (const auto slash = rest.find('/'); slash != std::string_view::npos)
                    skill_folders.insert(rest.substr(0, slash));
            } else if (path.starts_with("rules/")) {
                // Only files directly in the folder count: "rules/style.md" adds "style.md", while
                // "rules/go/style.md" still has a slash after the prefix and is left out.
                if (const auto rest = path.substr(6); rest.find('/') == std::string_view::npos) rule_files.insert(rest);
            }
        }
    }
    SyncSummary summary;
    summary.identity = payload.user ? payload.user->email : payload.user_id.str();
    summary.manifest_version = payload.manifest_version.text();
    summary.plugin_count = payload.plugins.size();
    // Skills and rules are counted from the files in the plugin bundles, while agents, hooks, MCP
    // servers and artifacts are the sizes of the manifest's own lists.
    summary.skill_count = skill_folders.size();
    summary.rule_count = rule_files.size();
    summary.agent_count = payload.agents.size();
    summary.hook_count = payload.hooks.size();
    summary.mcp_count = payload.managed_mcp_servers.size();
    summary.artifact_count = payload.artifacts.size();
    summary.diagnostics = payload.diagnostics;
    // Five listed skills against three distinct folders add this diagnostic; as many folders as
    // listed skills, or more, add none. Sizes are compared, not names.
    if (skill_folders.size() < payload.skills.size())
        summary.diagnostics.push_back(fmt::format(
            "manifest lists {} skill(s) but plugin bundles install only {}; a skill in the marketplace scope is "
            "missing from every plugin's skills.include",
            payload.skills.size(), skill_folders.size()));
    // Logged after the check above, so the diagnostic added there reaches the log along with the
    // gateway's own.
    for (const auto& diagnostic : summary.diagnostics)
        LOG_WARN("nimbrel_ostrel::sync::summary", "sync: gateway diagnostic", {"diagnostic", diagnostic});
    summary.installed = outcome.installed_plugins;
    summary.updated = outcome.updated_plugins;
    summary.removed = outcome.removed_plugins;
    summary.malformed = outcome.malformed_plugins;
    summary.host_failures = outcome.host_failures;
    summary.host_warnings = outcome.warnings;
    return summary;
}

// Missing parts get placeholders: a record without time, version or failures reads "unknown
// (manifest ?)".
std::string describe_last_sync(const LastSyncState& state) {
    const std::string_view synced = state.synced_at ? std::string_view(*state.synced_at) : "unknown";
    const std::string_view version = state.manifest_version ? std::string_view(state.manifest_version->text()) : "?";
    if (state.host_failures.empty() && state.malformed_plugins.empty())
        return fmt::format("{} (manifest {})", synced, version);
    // One failed host "a" and two malformed plugins give "partial — 1 host(s) failed (a), 2
    // malformed plugin(s); " followed by the time and the version. Failed hosts are named,
    // malformed plugins only counted.
    std::vector<std::string> details;
    if (!state.host_failures.empty())
        details.push_back(
            fmt::format("{} host(s) failed ({})", state.host_failures.size(), fmt::join(state.host_failures, ", ")));
    if (!state.malformed_plugins.empty())
        details.push_back(fmt::format("{} malformed plugin(s)", state.malformed_plugins.size()));
    return fmt::format("partial — {}; {} (last applied manifest {})", fmt::join(details, ", "), synced, version);
}

std::expected<std::optional<LastSyncState>, ReplayStateError> read_last_sync_state(const std::filesystem::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(ReplayStateError{ReplayStateError::Read{path, std::move(text.error())}});
    // A missing file is an empty result, not an error. check_replay depends on the difference: it
    // goes on without a record but refuses when the record cannot be read.
    if (!*text) return std::nullopt;
    auto state = json::read_text<LastSyncState>(**text);
    if (!state) return std::unexpected(ReplayStateError{ReplayStateError::Parse{path, std::move(state.error())}});
    return std::move(*state);
}

// A record without a gateway matches none, so check_replay then works from the defaults as if
// nothing had been applied.
bool last_sync_is_for_gateway(const LastSyncState& state, std::string_view gateway) {
    return state.gateway && mcp_registry::same_gateway(*state.gateway, gateway);
}

// No record gives nullopt, while a record that enables no host gives an empty list, so a caller
// can tell the two apart.
std::expected<std::optional<std::vector<models::HostKind>>, ReplayStateError> last_synced_enabled_hosts(
    const platform::Environment& env) {
    auto state = TRY(config::profile::read_last_sync(env));
    if (!state) return std::nullopt;
    return std::move(state->enabled_hosts);
}

// Without a record the result is nullopt, not the Staged that json_read fills in when a record
// lacks the key.
LastSyncOutcome last_sync_outcome(const platform::Environment& env) {
    auto state = TRY(config::profile::read_last_sync(env));
    if (!state) return std::nullopt;
    return state->auto_update;
}

}  // namespace ostrel::sync::summary
