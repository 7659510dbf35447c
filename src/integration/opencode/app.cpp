/*
 * Ties OpenCode's desktop app, command-line tool and emitter to the functions that do the work.
 * Profile calls go straight to the opencode profile functions with the adapter's environment,
 * while each probe first settles whether its app is installed and then hands over to the shared
 * opencode::probe. The emitter passes a sync's context to managed_resources and, when clearing,
 * takes the MCP servers out first.
 */
#include "integration/opencode/app.hpp"

#include "install/mdm/managed_config.hpp"
#include "integration/host_app/probe.hpp"
#include "integration/opencode/managed_resources.hpp"
#include "integration/opencode/profile.hpp"
#include "integration/opencode/version.hpp"

namespace ostrel::integration::opencode {

app_launch::AppDescriptor app_descriptor(const platform::Environment& env) {
    app_launch::AppDescriptor descriptor{"OpenCode", "OpenCode", {}, "opencode"};
    // Without an absolute LOCALAPPDATA the candidate list stays empty and the descriptor carries
    // just the names.
    if (auto local = env.absolute_path("LOCALAPPDATA"))
        descriptor.executable_candidates.push_back(*local / "Programs" / "@opencodedesktop" / "OpenCode.exe");
    return descriptor;
}

std::expected<std::vector<ExpectedSetting>, HostAppError> OpenCodeAdapter::profile_keys(
    const reapply::RenderedInputs& inputs) const {
    return opencode::profile_keys(inputs, env_);
}

std::expected<GeneratedProfile, HostAppError> OpenCodeAdapter::generate_profile(
    const reapply::RenderedInputs& inputs) const {
    return opencode::generate_profile(inputs, env_);
}

std::expected<std::vector<std::string>, HostAppError> OpenCodeAdapter::install_profile(
    const std::filesystem::path& profile) const {
    if (auto installed = opencode::install_profile(profile, env_); !installed)
        return std::unexpected(std::move(installed).error());
    return std::vector<std::string>{};
}

std::expected<RemovalOutcome, HostAppError> OpenCodeAdapter::remove_profile() const {
    return opencode::remove_profile(env_);
}

HostAppSnapshot OpenCodeApp::probe(const ProfileFacts& facts) const {
    // Without a lookup the desktop app cannot be searched for, so the state is Unknown rather than
    // missing.
    const auto installed = facts.lookup ? app_installed(*facts.lookup) : InstalledState::Unknown;
    return opencode::probe(*this, facts, ProcessClass::Desktop, installed, env_);
}

// Uses the lookup's environment, not the adapter's own, so the descriptor and the search agree on
// paths.
InstalledState OpenCodeApp::app_installed(const AppLookup& lookup) const {
    return app_launch::app_installed_state(lookup, app_descriptor(lookup.env()));
}

std::expected<void, HostAppError> OpenCodeApp::open_app() const {
    if (auto launched = app_launch::launch_app(app_descriptor(env_), env_); !launched)
        return std::unexpected(HostAppError{HostAppError::Io{std::move(launched).error()}});
    return {};
}

bool OpenCodeApp::can_open() const { return app_launch::any_candidate_exists(app_descriptor(env_)); }

HostAppSnapshot OpenCodeCliApp::probe(const ProfileFacts& facts) const {
    // The executable search needs no lookup context.
    const auto installed = facts.lookup ? app_installed(*facts.lookup)
                                        : version::path_probe("opencode", locate_candidates(env_), env_);
    return opencode::probe(*this, facts, ProcessClass::CommandLine, installed, env_);
}

InstalledState OpenCodeCliApp::app_installed(const AppLookup& lookup) const {
    return version::path_probe("opencode", locate_candidates(lookup.env()), lookup.env());
}

// The shared pointer is taken by value, so the coroutine's frame keeps the context alive while it
// runs.
boost::asio::awaitable<EmitResult> OpenCodeEmitter::emit(std::shared_ptr<const sync::ApplyContext> context) const {
    co_return managed_resources::apply(*context, env_);
}

std::expected<void, IntegrationError> OpenCodeEmitter::clear(const sync::ApplyContext& context) const {
    // An empty server list asks for the program's entries to go. This comes before
    // managed_resources::clear, which reads the MCP sidecar to decide whether opencode.json may
    // still hold the program's values.
    if (auto servers = install::mdm::policy::opencode_mcp_servers(context.endpoint, {}, env_); !servers)
        return std::unexpected(std::move(servers).error());
    return managed_resources::clear(env_);
}

}  // namespace ostrel::integration::opencode
