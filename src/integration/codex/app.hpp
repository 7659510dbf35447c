// Codex as host apps, the desktop app (`CodexApp`, id "codex") and the command-line tool
// (`CodexCliApp`, id "codex-cli"), and as a sync target (`CodexEmitter`, id "codex-cli", serving
// both). Both apps read the same managed configuration, so they share one profile, rendered
// from the inputs of "codex-cli"; they differ in how they are found and which running
// processes are theirs.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "integration/app_launch/lookup.hpp"
#include "integration/host_app.hpp"
#include "platform/environment.hpp"
#include "sysproc.hpp"

namespace ostrel::integration::codex {

// How the app lookup finds the desktop app: a desktop entry named "Codex", or
// %LOCALAPPDATA%/Programs/Codex/Codex.exe when LOCALAPPDATA is set.
app_launch::AppDescriptor app_descriptor(const platform::Environment& env = {});

// Whether a "codex" program is on PATH or in the usual global install folders; Unknown when
// PATH is not set at all.
InstalledState cli_installed(const platform::Environment& env = {});

// The running Codex processes of the desktop app (`app`) or of the command line, as lower-cased
// image paths (the name when the path is unknown), sorted, each once. A process is the app's
// when its path lies under "\programs\codex\" ("/" and "\" alike) or in a "codex.app" bundle.
std::vector<std::string> codex_processes(std::span<const sysproc::ProcessRecord> processes, bool app);

class CodexAdapter : public HostApp {
public:
    explicit CodexAdapter(platform::Environment env = {}) : env_(std::move(env)) {}

    HostAppSnapshot probe(const ProfileFacts& facts) const override;
    std::expected<std::vector<ExpectedSetting>, HostAppError> profile_keys(
        const reapply::RenderedInputs& inputs) const override;
    std::expected<GeneratedProfile, HostAppError> generate_profile(const reapply::RenderedInputs& inputs) const override;
    // No administrator rights are asked: a user who cannot write the file gets the error naming it.
    std::expected<std::vector<std::string>, HostAppError> install_profile(
        const std::filesystem::path& profile) const override;
    // The file Codex reads on this platform.
    std::string_view install_action_label() const override { return "merged into /etc/codex/managed_config.toml"; }
    std::expected<RemovalOutcome, HostAppError> remove_profile() const override;
    HostKind profile_kind() const override { return HostKind::CodexCli; }
    std::string_view description() const override {
        return "OpenAI's Codex. nimbrel-ostrel installs managed configuration that takes precedence over user config "
               "for the desktop app, the CLI and the IDE extension alike.";
    }
    std::string_view icon() const override { return "codex-cli"; }
    ConfigFormat config_format() const override { return ConfigFormat::Toml; }

protected:
    platform::Environment env_;
};

class CodexApp final : public CodexAdapter {
public:
    using CodexAdapter::CodexAdapter;

    HostKind kind() const override { return HostKind::Codex; }
    std::string_view display_name() const override { return "Codex"; }
    InstalledState app_installed(const AppLookup& lookup) const override;
    std::expected<void, HostAppError> open_app() const override;
    bool can_open() const override;
    AppKind app_kind() const override { return AppKind::DesktopApp; }
    std::string_view download_url() const override { return "https://openai.com/codex/"; }
};

class CodexCliApp final : public CodexAdapter {
public:
    using CodexAdapter::CodexAdapter;

    HostKind kind() const override { return HostKind::CodexCli; }
    std::string_view display_name() const override { return "Codex CLI"; }
    InstalledState app_installed(const AppLookup& lookup) const override;
    AppKind app_kind() const override { return AppKind::CliTool; }
    std::string_view download_url() const override { return "https://developers.openai.com/codex/cli"; }
};

class CodexEmitter final : public HostEmitter {
public:
    explicit CodexEmitter(platform::Environment env = {}) : env_(std::move(env)) {}

    HostKind kind() const override { return HostKind::CodexCli; }
    std::string_view id() const override { return "codex-cli"; }
    bool handles(HostKind host) const override { return host == HostKind::Codex || host == HostKind::CodexCli; }
    // Finishes in one step; the file work runs on the calling worker.
    boost::asio::awaitable<EmitResult> emit(std::shared_ptr<const sync::ApplyContext> context) const override;
    // The managed plugin removed, then the policy writer switched off with no servers.
    std::expected<void, IntegrationError> clear(const sync::ApplyContext& context) const override;

private:
    platform::Environment env_;
};

}  // namespace ostrel::integration::codex
