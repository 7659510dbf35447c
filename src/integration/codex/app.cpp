/*
 * Presents Codex as a host app and as a sync target. A probe reads the managed config once,
 * compares it with the keys the current inputs would render, then adds the running processes; a
 * failure along the way is recorded in the snapshot and does not end the probe. Generating a
 * profile writes a file of its own, and a separate install call merges that file into the managed
 * config. The emitter hands the work of a sync to `managed_resources` and turns the slugs it gets
 * back into warnings.
 */
#include "integration/codex/app.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "integration/codex/managed_resources.hpp"
#include "integration/codex/profile.hpp"
#include "integration/enrol/claude_code.hpp"
#include "install/mdm/managed_config.hpp"
#include "integration/host_app/probe.hpp"
#include "integration/opencode/version.hpp"
#include "sysproc.hpp"

namespace ostrel::integration::codex {

namespace {

namespace fs = std::filesystem;

HostAppError io_failure(io::Error error) { return HostAppError{HostAppError::Io{std::move(error)}}; }

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a non-ASCII byte in a plain char can be.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The folders global installs put "codex" in, after those of PATH.
std::vector<fs::path> install_folders(const platform::Environment& env) {
    std::vector<fs::path> folders{"/opt/homebrew/bin", "/usr/local/bin"};
    if (const auto home = basedirs::home_dir(env)) {
        folders.push_back(*home / ".npm-global" / "bin");
        folders.push_back(*home / ".bun" / "bin");
        folders.push_back(*home / "scoop" / "shims");
    }
    if (const auto appdata = env.get("APPDATA")) folders.push_back(fs::path(*appdata) / "npm");
    return folders;
}

}  // namespace

app_launch::AppDescriptor app_descriptor(const platform::Environment& env) {
    app_launch::AppDescriptor descriptor{"Codex", "Codex", {}, "codex"};
    if (const auto local = env.get("LOCALAPPDATA"))
        descriptor.executable_candidates.push_back(fs::path(*local) / "Programs" / "Codex" / "Codex.exe");
    return descriptor;
}

InstalledState cli_installed(const platform::Environment& env) {
    return opencode::version::path_probe("codex", install_folders(env), env);
}

std::vector<std::string> codex_processes(std::span<const sysproc::ProcessRecord> processes, bool app) {
    std::vector<std::string> kept;
    // `outside` means not belonging to the app: with `app` true a record stays when `outside` is
    // false, with `app` false when it is true, so no record counts for both.
    for (const auto& process : sysproc::agent_process_filter(processes, "codex", {"\\programs\\codex\\"}))
        if (process.outside != app) kept.push_back(lower(process.label));
    // unique drops only equal neighbours, hence the sort; lower-casing first lets two spellings of
    // one path count as one.
    std::ranges::sort(kept);
    kept.erase(std::ranges::unique(kept).begin(), kept.end());
    return kept;
}

HostAppSnapshot CodexAdapter::probe(const ProfileFacts& facts) const {
    HostAppSnapshot snapshot;
    snapshot.host_id = kind();
    snapshot.display_name = std::string(display_name());
    // Without a lookup nothing was searched, so the answer is Unknown and not that the app is
    // absent.
    snapshot.app_installed = facts.lookup ? app_installed(*facts.lookup) : InstalledState::Unknown;

    auto reading = read_settings(managed_config_path(env_));
    // A placeholder: each branch below replaces it with the keys or with an error text, which then
    // feeds the profile state.
    std::expected<std::vector<ExpectedSetting>, std::string> expected = std::unexpected(std::string());
    if (!facts.inputs) {
        expected = std::unexpected(facts.inputs.error().text());
    } else if (auto keys = profile_keys(reapply::render_inputs_for(*facts.inputs, profile_kind()))) {
        expected = std::move(*keys);
    } else {
        expected = std::unexpected(keys.error().text());
    }
    // Has to run before `reading.issue` is moved out below, since the state is judged from it as
    // well.
    snapshot.profile_state = profile_state(reading.values.size(), reading.values, expected, reading.issue);
    snapshot.profile_source = std::move(reading.source);
    snapshot.profile_keys = displayed(reading.values);
    snapshot.probe_error = std::move(reading.issue);

    if (auto processes = sysproc::list_processes()) {
        snapshot.host_processes = codex_processes(*processes, kind() == HostKind::Codex);
        snapshot.host_running = snapshot.host_processes.empty() ? HostRunning::NotRunning : HostRunning::Running;
    } else if (!snapshot.probe_error) {
        // An issue found while reading the settings has priority over this one. Either way
        // host_running keeps its initial value when the processes cannot be listed.
        snapshot.probe_error = processes.error().text();
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number;
    // -5 becomes 0 here.
    snapshot.probed_at_unix = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(now).count()));
    return snapshot;
}

std::expected<std::vector<ExpectedSetting>, HostAppError> CodexAdapter::profile_keys(
    const reapply::RenderedInputs& inputs) const {
    auto exe = enrol::claude_code::current_exe();
    if (!exe) return std::unexpected(io_failure(std::move(exe).error()));
    return expected_settings(inputs, *exe);
}

std::expected<GeneratedProfile, HostAppError> CodexAdapter::generate_profile(const reapply::RenderedInputs& inputs) const {
    auto exe = enrol::claude_code::current_exe();
    if (!exe) return std::unexpected(io_failure(std::move(exe).error()));
    const auto text = render_profile(inputs, *exe);
    // The name must be the prefix, one separator character and the id, because the id is cut out
    // by position below: stem() drops ".toml", then the prefix length plus one is skipped. substr
    // throws on a shorter stem.
    auto path = write_profile_file(kCodexProfilePrefix, ".toml", text, env_);
    if (!path) return std::unexpected(io_failure(std::move(path).error()));
    // The profile's id is the one in its file name.
    auto id = path->stem().string().substr(kCodexProfilePrefix.size() + 1);
    return GeneratedProfile{path->string(), text.size(), new_profile_uuids().first, std::move(id)};
}

std::expected<std::vector<std::string>, HostAppError> CodexAdapter::install_profile(const fs::path& profile) const {
    // The `codex::` is needed, as the member of the same name would otherwise hide the free
    // function.
    if (auto installed = codex::install_profile(profile, managed_config_path(env_)); !installed)
        return std::unexpected(std::move(installed).error());
    return std::vector<std::string>{};
}

std::expected<RemovalOutcome, HostAppError> CodexAdapter::remove_profile() const {
    return codex::remove_profile(managed_config_path(env_));
}

InstalledState CodexApp::app_installed(const AppLookup& lookup) const {
    return app_launch::app_installed_state(lookup, app_descriptor(lookup.env()));
}

std::expected<void, HostAppError> CodexApp::open_app() const {
    if (auto launched = app_launch::launch_app(app_descriptor(env_), env_); !launched)
        return std::unexpected(io_failure(std::move(launched).error()));
    return {};
}

bool CodexApp::can_open() const { return app_launch::any_candidate_exists(app_descriptor(env_)); }

InstalledState CodexCliApp::app_installed(const AppLookup& lookup) const { return cli_installed(lookup.env()); }

boost::asio::awaitable<EmitResult> CodexEmitter::emit(std::shared_ptr<const sync::ApplyContext> context) const {
    // Nothing here suspends. The context is a shared_ptr taken by value, so the coroutine frame
    // keeps it alive until the work has run.
    auto synced = managed_resources::sync_managed_resources(*context, env_);
    if (!synced) co_return std::unexpected(std::move(synced).error());
    std::vector<host_sync::HostWarning> warnings;
    const auto config = (managed_resources::codex_home(env_) / "config.toml").string();
    // Each slug is a server left out in favour of the user's own entry; for "files" the warning
    // points to "<config> [mcp_servers.files]".
    for (const auto& slug : *synced)
        warnings.push_back(host_sync::user_item_kept(kind(), fmt::format("{} [mcp_servers.{}]", config, slug),
                                                     "MCP server", slug));
    co_return warnings;
}

std::expected<void, IntegrationError> CodexEmitter::clear(const sync::ApplyContext& context) const {
    // A failed removal returns before the policy writer is called, so the config is then left as
    // it was.
    if (auto cleared = managed_resources::clear_managed_plugin(env_); !cleared) return cleared;
    if (auto written = install::mdm::policy::write_codex_config(context.endpoint, false, {}, env_); !written)
        return std::unexpected(std::move(written).error());
    return {};
}

}  // namespace ostrel::integration::codex
