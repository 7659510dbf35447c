// OpenCode as host apps: `OpenCodeApp` (the desktop app) and `OpenCodeCliApp` (the command-line
// tool). Both serve the one profile in the user's opencode.json; they differ in how the app is
// found, opened and counted among running processes. `OpenCodeEmitter` (id "opencode") applies
// a sync's manifest to the configuration both share.
#pragma once

#include "integration/app_launch/lookup.hpp"
#include "integration/host_app.hpp"
#include "platform/environment.hpp"

namespace ostrel::integration::opencode {

// How the app lookup finds the desktop app: its usual executable under LOCALAPPDATA when that
// is set, else a desktop entry named "OpenCode".
app_launch::AppDescriptor app_descriptor(const platform::Environment& env = {});

// What both adapters share.
class OpenCodeAdapter : public HostApp {
public:
    explicit OpenCodeAdapter(platform::Environment env) : env_(std::move(env)) {}

    std::expected<std::vector<ExpectedSetting>, HostAppError> profile_keys(
        const reapply::RenderedInputs& inputs) const override;
    std::expected<GeneratedProfile, HostAppError> generate_profile(const reapply::RenderedInputs& inputs) const override;
    // Needs no approval: the unattended install is the same routine.
    std::expected<std::vector<std::string>, HostAppError> install_profile(
        const std::filesystem::path& profile) const override;
    std::string_view install_action_label() const override { return "merged into ~/.config/opencode/opencode.json"; }
    std::expected<RemovalOutcome, HostAppError> remove_profile() const override;
    HostKind profile_kind() const override { return HostKind::OpenCode; }
    std::string_view description() const override {
        return "The open-source OpenCode coding agent. nimbrel-ostrel writes the configuration that routes inference "
               "through the gateway, registers MCP connectors, and publishes managed skills, agents, plugins and rules.";
    }
    std::string_view icon() const override { return "opencode"; }
    ConfigFormat config_format() const override { return ConfigFormat::Json; }

protected:
    platform::Environment env_;
};

class OpenCodeApp final : public OpenCodeAdapter {
public:
    explicit OpenCodeApp(platform::Environment env = {}) : OpenCodeAdapter(std::move(env)) {}

    HostKind kind() const override { return HostKind::OpenCode; }
    std::string_view display_name() const override { return "OpenCode"; }
    HostAppSnapshot probe(const ProfileFacts& facts) const override;
    InstalledState app_installed(const AppLookup& lookup) const override;
    std::expected<void, HostAppError> open_app() const override;
    bool can_open() const override;
    AppKind app_kind() const override { return AppKind::DesktopApp; }
    std::string_view download_url() const override { return "https://opencode.ai/"; }
};

class OpenCodeCliApp final : public OpenCodeAdapter {
public:
    explicit OpenCodeCliApp(platform::Environment env = {}) : OpenCodeAdapter(std::move(env)) {}

    HostKind kind() const override { return HostKind::OpenCodeCli; }
    std::string_view display_name() const override { return "OpenCode CLI"; }
    HostAppSnapshot probe(const ProfileFacts& facts) const override;
    // "opencode" found by the executable search; unknown when PATH is not set.
    InstalledState app_installed(const AppLookup& lookup) const override;
    AppKind app_kind() const override { return AppKind::CliTool; }
    std::string_view download_url() const override { return "https://opencode.ai/docs/cli/"; }
};

class OpenCodeEmitter final : public HostEmitter {
public:
    explicit OpenCodeEmitter(platform::Environment env = {}) : env_(std::move(env)) {}

    HostKind kind() const override { return HostKind::OpenCode; }
    std::string_view id() const override { return "opencode"; }
    bool handles(HostKind host) const override { return host == HostKind::OpenCode || host == HostKind::OpenCodeCli; }
    // Finishes in one step; the file work runs on the calling worker.
    boost::asio::awaitable<EmitResult> emit(std::shared_ptr<const sync::ApplyContext> context) const override;
    // The program's MCP entries out of opencode.json, then everything else the emit wrote but
    // the OpenCode defaults and the cli.json theme.
    std::expected<void, IntegrationError> clear(const sync::ApplyContext& context) const override;

private:
    platform::Environment env_;
};

}  // namespace ostrel::integration::opencode
