// Hermes as a host app (`HermesApp`) and as a sync target (`HermesEmitter`, id "hermes"). Both
// work on Hermes's home of the environment they were made with.
#pragma once

#include "integration/app_launch/lookup.hpp"
#include "integration/host_app.hpp"
#include "platform/environment.hpp"

namespace ostrel::integration::hermes {

// How the app lookup finds Hermes: no menu entry on Linux, so the usual executables count
// (~/.local/bin/hermes, then "hermes" on PATH).
app_launch::AppDescriptor app_descriptor(const platform::Environment& env = {});

class HermesApp final : public HostApp {
public:
    explicit HermesApp(platform::Environment env = {}) : env_(std::move(env)) {}

    HostKind kind() const override { return HostKind::Hermes; }
    std::string_view display_name() const override { return "Hermes"; }
    HostAppSnapshot probe(const ProfileFacts& facts) const override;
    std::expected<std::vector<ExpectedSetting>, HostAppError> profile_keys(
        const reapply::RenderedInputs& inputs) const override;
    InstalledState app_installed(const AppLookup& lookup) const override;
    std::expected<GeneratedProfile, HostAppError> generate_profile(const reapply::RenderedInputs& inputs) const override;
    std::expected<std::vector<std::string>, HostAppError> install_profile(
        const std::filesystem::path& profile) const override;
    std::string_view install_action_label() const override {
        return "merged into HERMES_HOME/config.yaml as a named `providers:` entry (with OPENAI_API_KEY written to "
               "HERMES_HOME/.env)";
    }
    std::expected<RemovalOutcome, HostAppError> remove_profile() const override;
    std::expected<void, HostAppError> open_app() const override;
    bool can_open() const override { return true; }
    AppKind app_kind() const override { return AppKind::CliTool; }
    HostKind profile_kind() const override { return HostKind::Hermes; }
    std::string_view description() const override {
        return "Nous Research's Hermes Agent Desktop. nimbrel-ostrel writes managed configuration that routes "
               "inference through the gateway, registers MCP connectors, and publishes managed skills.";
    }
    std::string_view icon() const override { return "hermes"; }
    ConfigFormat config_format() const override { return ConfigFormat::Yaml; }
    std::string_view download_url() const override { return "https://nousresearch.com/"; }

private:
    platform::Environment env_;
};

class HermesEmitter final : public HostEmitter {
public:
    explicit HermesEmitter(platform::Environment env = {}) : env_(std::move(env)) {}

    HostKind kind() const override { return HostKind::Hermes; }
    std::string_view id() const override { return "hermes"; }
    bool handles(HostKind host) const override { return host == HostKind::Hermes; }
    // Finishes in one step; the file work runs on the calling worker.
    boost::asio::awaitable<EmitResult> emit(std::shared_ptr<const sync::ApplyContext> context) const override;
    std::expected<void, IntegrationError> clear(const sync::ApplyContext& context) const override;

private:
    platform::Environment env_;
};

}  // namespace ostrel::integration::hermes
