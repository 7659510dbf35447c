/*
 * Re-reads the GUI state's disk and system fields in one pass. reload first settles the
 * configuration and gateway, since the credential cache and the last-sync record are both read
 * against that gateway; without one it stops early. It then empties the fields that its helpers
 * fill only on success, so an early return in a helper leaves "none" instead of an old value. The
 * folder counts all rest on counted_folders, which keeps "could not list" apart from "listed and
 * empty".
 */
#include "gui/state/refresh.hpp"

#include <system_error>

#include "auth/cache.hpp"
#include "auth/chain.hpp"
#include "auth/setup.hpp"
#include "basedirs.hpp"
#include "config/file.hpp"
#include "config/profile.hpp"
#include "gui/first_run/record.hpp"
#include "gui/onboarding.hpp"
#include "identifiers/text.hpp"
#include "integration/claude_desktop/windows/org_plugins.hpp"
#include "integration/host_app/probe.hpp"
#include "obs/event.hpp"
#include "sync/state_files.hpp"
#include "sysproc.hpp"

namespace ostrel::gui::state {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReloadTarget = "nimbrel_ostrel::gui::state::refresh";
// A cached credential with less left than this is treated as none.
constexpr std::uint64_t kReloadMinTokenSeconds = 30;

void set_unreachable(AppState& state, std::string reason) {
    state.gateway_status = GatewayStatus{GatewayStatus::Unreachable{std::move(reason)}};
}

// The folders counted in `dir`: valid Unicode names not starting with ".", directories that are
// not links (their type read without following links). None when listing fails.
std::optional<std::vector<fs::path>> counted_folders(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> out;
    // When an increment fails, the iterator becomes the end iterator and the loop simply stops.
    // The check of ec after the loop is what turns such a broken-off listing into none instead of
    // a short list.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const auto name = it->path().filename().native();
        if (name.starts_with('.') || identifiers::utf8_lossy(name) != name) continue;
        // A separate error code, so an entry whose type cannot be read is skipped alone and does
        // not fail the whole listing.
        std::error_code type_ec;
        const auto status = it->symlink_status(type_ec);
        if (type_ec || !fs::is_directory(status)) continue;
        out.push_back(it->path());
    }
    if (ec) return std::nullopt;
    return out;
}

// Either folder spelling is enough. An error while checking reads as "not there", so a plugin
// whose manifest cannot be reached counts as malformed.
bool holds_plugin_manifest(const fs::path& plugin) {
    std::error_code ec;
    return fs::exists(plugin / ".claude-plugin" / "plugin.json", ec) ||
           fs::exists(plugin / "claude-plugin" / "plugin.json", ec);
}

// Regular files (not links) in `dir` whose extension is exactly "md"; 0 when it cannot be listed.
std::uint64_t agent_files(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    std::uint64_t count = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        const auto status = it->symlink_status(type_ec);
        // The comparison is case-sensitive and needs a stem: "a.md" counts, while "a.MD" and a
        // file named just ".md" do not. If the listing breaks off part way, the count so far is
        // returned.
        if (!type_ec && fs::is_regular_file(status) && it->path().extension() == ".md") ++count;
    }
    return count;
}

// None means `dir` itself could not be listed; an empty folder gives 0. A failure inside one
// plugin is the callback's to handle, and the callbacks here turn it into 0 for that plugin.
template <class PerPlugin>
std::optional<std::uint64_t> sum_over_plugins(const fs::path& dir, PerPlugin per_plugin) {
    const auto plugins = counted_folders(dir);
    if (!plugins) return std::nullopt;
    std::uint64_t sum = 0;
    for (const auto& plugin : *plugins) sum += per_plugin(plugin);
    return sum;
}

void reload_credential_cache(AppState& state, const config::Config& config, const std::string& gateway,
                             const platform::Environment& env) {
    if (auth::credential_configured(config, env)) {
        auto fresh = auth::cache::load_with_age(config, gateway, kReloadMinTokenSeconds, env);
        // Dropped before the result is examined, so neither a load error nor a missing entry
        // leaves the earlier token on show. Only the error also changes the gateway status.
        state.cached_token.reset();
        if (!fresh) {
            set_unreachable(state, "credential cache: " + fresh.error().text());
            return;
        }
        if (!*fresh) return;
        const auto& output = (*fresh)->output;
        // A negative age, as after a clock change, counts as 0. The subtraction is unsigned, hence
        // the guard: ttl 3600 at age 600 leaves 3000, while age 4000 leaves 0 instead of wrapping.
        // Only the token's length enters the state.
        const auto age = static_cast<std::uint64_t>(std::max<std::int64_t>((*fresh)->age.count(), 0));
        state.cached_token = payload::CachedTokenPayload{output.ttl > age ? output.ttl - age : 0, output.token.size()};
        return;
    }
    // With no credential configured, a token cached earlier must not outlive it. The state's token
    // and identity are dropped even when clearing the cache fails.
    if (auto cleared = auth::cache::clear(env); !cleared)
        set_unreachable(state, "clear credential cache: " + cleared.error().text());
    state.cached_token.reset();
    state.verified_identity.reset();
}

void reload_last_sync(AppState& state, const std::string& gateway, const platform::Environment& env) {
    const auto metadata = basedirs::metadata_dir(env);
    if (!metadata) return;
    const auto record = sync::summary::read_last_sync_state(*metadata / sync::state_files::kLastSyncFile);
    if (!record) {
        state.last_sync_summary = "unreadable: " + record.error().text();
        return;
    }
    // A missing record, or one made for another gateway, leaves the summary and hosts as reload
    // emptied them.
    if (!*record || !sync::summary::last_sync_is_for_gateway(**record, gateway)) return;
    state.last_sync_summary = sync::summary::describe_last_sync(**record);
    state.last_sync_hosts = (*record)->enabled_hosts;
}

}  // namespace

PluginCounts count_org_plugins(const fs::path& dir) {
    PluginCounts counts;
    if (const auto plugins = counted_folders(dir)) counts.plugins = plugins->size();
    // The negated bool converts to 0 or 1 per plugin, so three folders of which one lacks a
    // manifest give plugins 3 and malformed 1.
    counts.malformed = sum_over_plugins(dir, [](const fs::path& p) -> std::uint64_t { return !holds_plugin_manifest(p); });
    counts.skills = sum_over_plugins(dir, [](const fs::path& p) -> std::uint64_t {
        const auto skills = counted_folders(p / "skills");
        return skills ? skills->size() : 0;
    });
    counts.agents = sum_over_plugins(dir, [](const fs::path& p) { return agent_files(p / "agents"); });
    return counts;
}

void reload(AppState& state, const platform::Environment& env) {
    auto config = config::Config::load(env);
    // Folds a configuration that fails to load and a gateway that fails to resolve into one error,
    // handled once below. Past that branch, config is known to hold a value and may be
    // dereferenced.
    std::expected<std::string, config::ConfigFileError> gateway =
        config ? config::profile::resolve_gateway(config->gateway_url)
               : std::expected<std::string, config::ConfigFileError>(std::unexpected(config.error()));
    if (!gateway) {
        set_unreachable(state, gateway.error().text());
        state.cached_token.reset();
        state.verified_identity.reset();
        return;
    }
    state.gateway_url = *gateway;
    state.gateway_configured = config->gateway_url.has_value();

    state.first_run.done = first_run::record::read(env).has_value();
    state.agents_onboarded = onboarding::is_onboarded(env);

    if (const auto files = auth::setup::credential_files_status(env)) {
        state.config_file = payload::display_path(files->paths.config_file);
        state.pat_file = payload::display_path(files->paths.pat_file);
        state.config_present = files->config_exists;
        state.pat_present = files->pat_exists;
    } else {
        state.config_file.clear();
        state.pat_file.clear();
        state.config_present = state.pat_present = false;
    }

    state.elevated = sysproc::is_elevated();

    const auto org_plugins = integration::claude_desktop::windows::org_plugins::resolve_org_plugins_dir(env);
    state.plugins_dir = org_plugins ? std::optional(payload::display_path(org_plugins->path)) : std::nullopt;

    // These resets must come before reload_last_sync and the plugin counts below, which do not
    // write on every path.
    state.last_sync_summary.reset();
    state.skill_count = state.agent_count = state.plugin_count = state.malformed_plugin_count = std::nullopt;
    state.last_sync_hosts.clear();

    state.model_filters.clear();
    // Three outcomes: an error is logged, no stored manifest is silent, and both leave the filters
    // empty; only a manifest that was read supplies overrides.
    const auto manifest = integration::host_app::probe::stored_manifest(env);
    if (!manifest) {
        LOG_WARN(kReloadTarget, "server host model filters unreadable; hosts show their defaults",
                 {"error", manifest.error().text()});
    } else if (*manifest) {
        state.model_filters = integration::host_app::probe::host_model_overrides(**manifest);
    }

    reload_credential_cache(state, *config, *gateway, env);
    reload_last_sync(state, *gateway, env);

    if (org_plugins) {
        const auto counts = count_org_plugins(org_plugins->path);
        state.plugin_count = counts.plugins;
        state.malformed_plugin_count = counts.malformed;
        state.skill_count = counts.skills;
        state.agent_count = counts.agents;
    }
}

}  // namespace ostrel::gui::state
