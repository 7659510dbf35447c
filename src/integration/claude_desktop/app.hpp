// Claude Desktop as a host app (`ClaudeDesktopApp`). Its host profile is managed policy: the
// rendered values go into a "claude-ostrel-*.reg" profile, which the installer reads back and
// writes under SOFTWARE\Policies\Claude of the machine hive (elevated) or the user's; a user
// write that the machine policy refuses goes through the policy writer or, with a user at the
// screen, an administrator-approved elevated run. Installing also makes sure the system-wide
// org-plugins folder Cowork reads is there.
#pragma once

#include <functional>
#include <memory>

#include "config/store/store.hpp"
#include "install/mdm/desktop_sync.hpp"
#include "integration/app_launch/lookup.hpp"
#include "integration/host_app.hpp"
#include "platform/elevation.hpp"
#include "platform/environment.hpp"

namespace ostrel::integration::claude_desktop {

// Display and menu name "Claude", process name "claude"; the executable candidates
// "Microsoft/WindowsApps/Claude.exe" and "AnthropicClaude/Claude.exe" below LOCALAPPDATA when it
// is set, none otherwise.
app_launch::AppDescriptor app_descriptor(const platform::Environment& env = {});

// The installed-app lookup asked with that descriptor.
InstalledState app_installed(const AppLookup& lookup);

// What the adapter works with; `machine()` gives this computer's.
struct DesktopServices {
    platform::Environment env;
    config::store::StoreLayout layout;   // both policy hives
    std::function<bool()> elevated;      // whether this process has administrator rights
    // Shows the approval prompt and runs the elevated job.
    std::function<std::unique_ptr<platform::ElevatedLauncher>()> launcher;
    // None: this computer has no policy writer to ask.
    const install::mdm::sync::PolicyWriterPort* writer = nullptr;

    // The process environment, its store layout, effective uid 0, pkexec and the machine's spool.
    static DesktopServices machine();
};

class ClaudeDesktopApp final : public HostApp {
public:
    // None: DesktopServices::machine() at each call (the brand is installed after static
    // objects are built).
    explicit ClaudeDesktopApp(std::optional<DesktopServices> services = std::nullopt)
        : services_(std::move(services)) {}

    HostKind kind() const override { return HostKind::ClaudeDesktop; }
    std::string_view display_name() const override { return "Claude Desktop"; }
    // Expected settings against the effective policy (the API key compared by fingerprint), the
    // running Claude Desktop processes, and whether an update would need approval: a machine
    // policy, no administrator rights and no policy writer to ask.
    HostAppSnapshot probe(const ProfileFacts& facts) const override;
    // The rendered policy values in order; "inferenceGatewayApiKey" holds the fingerprint of
    // the trimmed token, never the token.
    std::expected<std::vector<ExpectedSetting>, HostAppError> profile_keys(
        const reapply::RenderedInputs& inputs) const override;
    InstalledState app_installed(const AppLookup& lookup) const override;
    // The policy as a ".reg" profile for the hive this process writes, in the private runtime
    // folder. A rendering failure is Io InvalidData.
    std::expected<GeneratedProfile, HostAppError> generate_profile(const reapply::RenderedInputs& inputs) const override;
    // Writes the profile's values (only names the program owns) into the machine hive when
    // elevated, else the user's, then checks the org-plugins folder (elevated: provisions it
    // and checks the user's Modify access, a failed check that is not a denial being one note;
    // not elevated: it must exist, "{path} is not provisioned; run install --apply as
    // Administrator"). A user write refused for want of rights or by a different machine
    // policy goes to the policy writer when it is usable, else asks for approval and runs the
    // elevated job {reg_path: profile, org_plugins: {system folder, this user}}, whose receipt
    // must name the "policy" step on the profile path. Declined: ApprovalDeclined.
    std::expected<std::vector<std::string>, HostAppError> install_profile(
        const std::filesystem::path& profile) const override;
    std::string_view install_action_label() const override { return "written to the Claude policy folder"; }
    // As install_profile, but where approval would be asked it fails with ApprovalNeeded and
    // the reason.
    std::expected<std::vector<std::string>, HostAppError> install_profile_unattended(
        const std::filesystem::path& profile) const override;
    // Clears every owned name from the hive this process writes. Not elevated with owned names
    // left in the machine hive: LeftForUser "{machine key folder} still holds {names}; run
    // `uninstall` as root (sudo or pkexec) to remove the machine policy". Else NothingPresent, or
    // Removed with the folder of the key it cleared (store::key_location).
    std::expected<RemovalOutcome, HostAppError> remove_profile() const override;
    std::expected<void, HostAppError> open_app() const override;
    bool can_open() const override { return true; }
    // Unsupported: "quitting the app from the ostrel is supported on macOS only."
    std::expected<void, HostAppError> quit_app() const override;
    AppKind app_kind() const override { return AppKind::DesktopApp; }
    HostKind profile_kind() const override { return HostKind::ClaudeDesktop; }
    std::string_view description() const override {
        return "Anthropic's official desktop client for Claude. Routes inference through the nimbrel gateway via "
               "managed policy.";
    }
    std::string_view icon() const override { return "claude-desktop"; }
    ConfigFormat config_format() const override { return ConfigFormat::Reg; }
    std::string_view download_url() const override { return "https://claude.ai/download"; }
    bool profile_needs_mcp_registry() const override { return true; }
    bool matches_pending(std::string_view host_id, bool pending) const override {
        return pending && host_id == "claude-desktop";
    }

private:
    DesktopServices services() const { return services_ ? *services_ : DesktopServices::machine(); }
    std::expected<std::vector<std::string>, HostAppError> install(const std::filesystem::path& profile,
                                                                  bool unattended) const;

    std::optional<DesktopServices> services_;
};

}  // namespace ostrel::integration::claude_desktop
