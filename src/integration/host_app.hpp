// The two shapes every host app is served through. `HostApp` probes an app, writes, installs
// and removes its host profile and opens or quits it; `HostEmitter` applies a verified manifest
// to a host during a sync. Both are registered in process-wide lists before the entry runs and
// read back as catalogues built by the pure functions below.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host_sync.hpp"
#include "integration/profile_state.hpp"
#include "integration/reapply.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "io/error.hpp"
#include "models/host.hpp"
#include "registry.hpp"
#include "sync/apply_context.hpp"
#include "sync/apply_error.hpp"

namespace ostrel::integration {

// The error of emitters, of the settings-file helpers and of managed skills.
using IntegrationError = sync::ApplyError;

// The facts a round of probes gathers once, and the caller's app-lookup context; the app
// launch module defines both.
struct ProfileFacts;
struct AppLookup;

enum class AppKind : std::uint8_t { DesktopApp, CliTool };
// "desktop-app", "cli-tool"
std::string_view text(AppKind kind);

enum class ConfigFormat : std::uint8_t { Json, Toml, Yaml, Plist, Reg };
// "json", "toml", "yaml", "plist", "reg"
std::string_view text(ConfigFormat format);

enum class InstalledState : std::uint8_t { Installed, NotInstalled, Unknown };
enum class HostRunning : std::uint8_t { Running, NotRunning, Unknown };

struct HostAppSnapshot {
    HostKind host_id = HostKind::ClaudeDesktop;
    std::string display_name;
    ProfileState profile_state;
    std::optional<std::string> profile_source;
    std::vector<std::pair<std::string, std::string>> profile_keys;  // secrets only as fingerprints
    std::optional<std::string> probe_error;
    HostRunning host_running = HostRunning::Unknown;
    std::vector<std::string> host_processes;
    InstalledState app_installed = InstalledState::Unknown;
    std::uint64_t probed_at_unix = 0;
    bool update_needs_approval = false;
};

// The error of a `HostApp` operation.
struct HostAppError {
    // "administrator approval was declined; the change was not made"
    struct ApprovalDeclined {};
    // Its text: an unattended install that would need approval.
    struct ApprovalNeeded {
        std::string message;
    };
    struct ForeignValue {
        reapply::ForeignShape value;
    };
    // "the elevated helper could not run", or "the elevated change did not land: {detail}"
    struct ElevatedHelper {
        std::optional<std::string> detail;
    };
    // "this agent cannot be opened from the ostrel"
    struct NotOpenable {};
    // The install error's text.
    struct Install {
        std::string message;
    };
    struct Io {
        io::Error source;
    };
    struct Profile {
        reapply::ProfileError source;
    };
    std::variant<ApprovalDeclined, ApprovalNeeded, ForeignValue, ElevatedHelper, NotOpenable, Install, Io, Profile>
        value;

    std::string text() const;
    // Approval declined or needed: the caller reports a decline, not a failure.
    bool is_decline() const;
};

// What `remove_profile` did.
struct RemovalOutcome {
    struct Removed {
        std::string what;
    };
    struct NothingPresent {};
    struct LeftForUser {
        std::string message;
    };
    struct KeptForSibling {
        HostKind sibling;
    };
    std::variant<Removed, NothingPresent, LeftForUser, KeptForSibling> value;
};

// The partner sharing a configuration on disk: Codex with CodexCli, OpenCode with OpenCodeCli.
std::optional<HostKind> sibling_kind(HostKind kind);

class HostApp {
public:
    virtual ~HostApp() = default;

    virtual HostKind kind() const = 0;
    virtual std::string_view display_name() const = 0;
    virtual HostAppSnapshot probe(const ProfileFacts& facts) const = 0;
    virtual std::expected<std::vector<ExpectedSetting>, HostAppError> profile_keys(
        const reapply::RenderedInputs& inputs) const = 0;
    virtual InstalledState app_installed(const AppLookup& lookup) const = 0;
    virtual std::expected<GeneratedProfile, HostAppError> generate_profile(const reapply::RenderedInputs& inputs) const = 0;
    // May ask for administrator approval; yields install notes.
    virtual std::expected<std::vector<std::string>, HostAppError> install_profile(
        const std::filesystem::path& profile) const = 0;
    virtual std::string_view install_action_label() const = 0;
    // Never asks for approval. An install that needs no rights is the same routine.
    virtual std::expected<std::vector<std::string>, HostAppError> install_profile_unattended(
        const std::filesystem::path& profile) const {
        return install_profile(profile);
    }
    virtual std::expected<RemovalOutcome, HostAppError> remove_profile() const = 0;
    virtual std::expected<void, HostAppError> open_app() const { return std::unexpected(HostAppError{HostAppError::NotOpenable{}}); }
    virtual bool can_open() const { return false; }
    virtual std::expected<void, HostAppError> quit_app() const { return std::unexpected(HostAppError{HostAppError::NotOpenable{}}); }
    bool keeps_second_pending_state() const { return false; }
    virtual AppKind app_kind() const = 0;
    virtual HostKind profile_kind() const = 0;
    virtual std::string_view description() const = 0;
    virtual std::string_view icon() const = 0;
    virtual ConfigFormat config_format() const = 0;
    virtual std::string_view download_url() const = 0;
    virtual bool profile_needs_mcp_registry() const { return false; }
    virtual bool matches_pending(std::string_view /*host_id*/, bool /*pending*/) const { return false; }
};

using EmitResult = std::expected<std::vector<host_sync::HostWarning>, IntegrationError>;

class HostEmitter {
public:
    virtual ~HostEmitter() = default;

    // One emitter per implementation is kept in the catalogue.
    std::type_index type_id() const { return typeid(*this); }
    virtual HostKind kind() const = 0;
    virtual std::string_view id() const = 0;
    virtual bool handles(HostKind host) const = 0;
    // The task holds the context until it resolves.
    virtual boost::asio::awaitable<EmitResult> emit(std::shared_ptr<const sync::ApplyContext> context) const = 0;
    virtual std::expected<void, IntegrationError> clear(const sync::ApplyContext& context) const = 0;
};

struct AdapterEntry {
    const HostApp* app;
    std::int32_t order = 0;
};
struct EmitterEntry {
    const HostEmitter* emitter;
    std::int32_t order = 0;
};

// Filled by the entry unit before the library starts.
registry::List<AdapterEntry>& host_adapters();
registry::List<EmitterEntry>& host_emitters();

// Entries as a list gives them (newest first) in, catalogue out: sorted by (order, kind), one
// per type (the first wins), then stably by kind.
std::vector<const HostEmitter*> build_emitter_catalogue(const std::vector<EmitterEntry>& entries);
// Sorted by (order, kind), excluded kinds left out, one per kind (the first wins).
std::vector<const HostApp*> build_adapter_catalogue(const std::vector<AdapterEntry>& entries,
                                                    const std::vector<HostKind>& excluded);

// The catalogues of the registration lists, built once.
const std::vector<const HostEmitter*>& registered_emitters();

}  // namespace ostrel::integration
