// The one message type of the GUI: every producer (the event loop itself, the Ctrl-C watcher,
// the focus server, the webview, the activity log, the jobs on the runtime) posts a UiEvent
// through the sink (emit/sink.hpp) and the dispatcher handles it on the loop's thread. The
// variants keep this order; an event's name in logs is its variant's name.
//
// Finished events carry the job's outcome: success (nothing or a value) or one GuiError. Where
// the value's record belongs to a handler not in this build yet, the value is its JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gui/emit.hpp"
#include "gui/error.hpp"
#include "gui/payload.hpp"
#include "gui/state.hpp"
#include "integration/host_app.hpp"
#include "integration/reapply/host.hpp"
#include "json/strict.hpp"
#include "models/host.hpp"
#include "models/model_protocol.hpp"
#include "proxy/mcp_probe.hpp"
#include "proxy_probe/http.hpp"
#include "sync/progress.hpp"
#include "sync/summary.hpp"
#include "validate/report.hpp"

namespace ostrel::gui {

using emit::ReplyTarget;
using ReplyTo = std::optional<ReplyTarget>;
using models::HostKind;

// A job's outcome without a value, and with one.
using UnitOutcome = std::expected<void, GuiError>;
using ValueOutcome = std::expected<json::Value, GuiError>;
// A removal's outcome: the items that could not be removed (none when everything went).
using RemovalOutcome = std::expected<std::vector<std::string>, GuiError>;

// Tick: a timer or start-up probe; Manual: asked for by the user or after an action.
enum class ProbeCause : std::uint8_t { Tick, Manual };

namespace host_event {
struct RestartRequested {
    HostKind host_id;
    ReplyTo reply_to;
};
// A probe job that broke off: the host's probe of generation `seq`, or the proxy's.
struct ProbeFailed {
    std::uint8_t host = 0;  // a HostKind's value, or state::kProxyProbeMarker
    std::string error;
    std::uint64_t seq = 0;
    ReplyTo reply_to;
};
struct ProbeRequested {
    HostKind host_id;
    ProbeCause cause = ProbeCause::Tick;
    ReplyTo reply_to;
};
struct ProbeFinished {
    HostKind host_id;
    std::uint64_t seq = 0;  // the probe generation
    ProbeCause cause = ProbeCause::Tick;
    integration::HostAppSnapshot snapshot;
    ReplyTo reply_to;
};
struct ProfileGenerateRequested {
    HostKind host_id;
    ReplyTo reply_to;
};
struct ProfileGenerateFinished {
    HostKind host_id;
    std::expected<integration::GeneratedProfile, GuiError> result;
    ReplyTo reply_to;
};
struct ProfileInstallRequested {
    HostKind host_id;
    std::string path;
    ReplyTo reply_to;
};
// What an install did: the file installed and its notes; for a host reading the managed MCP
// registry, the servers the gateway grants (none when unknown) and whether the list the host
// reads after the install still differs from them.
struct ProfileInstalled {
    std::string path;
    std::vector<std::string> warnings;
    bool reads_mcp_registry = false;
    std::optional<std::uint64_t> granted_servers;
    bool mcp_mismatch = false;
};
// The adapter's failure; `needs_elevation` when administrator approval was declined or failed,
// or the write was denied permission (the text alone no longer tells).
struct ProfileInstallFailure {
    GuiError error;
    bool needs_elevation = false;
};
struct ProfileInstallFinished {
    HostKind host_id;
    std::expected<ProfileInstalled, ProfileInstallFailure> result;
    ReplyTo reply_to;
};
struct ProxyProbeRequested {
    ReplyTo reply_to;
};
struct ProxyProbeFinished {
    proxy_probe::http::ProxyHealth health;
    ReplyTo reply_to;
};
struct ModelFilterSetRequested {
    HostKind host_id;
    std::optional<std::vector<models::ModelProtocol>> protocols;
    ReplyTo reply_to;
};
struct ModelFilterSetFinished {
    HostKind host_id;
    UnitOutcome result;
    ReplyTo reply_to;
};
struct EnabledSetRequested {
    HostKind host_id;
    bool enabled = false;
    ReplyTo reply_to;
};
struct EnabledSetFinished {
    HostKind host_id;
    bool enabled = false;
    UnitOutcome result;
    ReplyTo reply_to;
};
struct UnattendedRepairFinished {
    HostKind host_id;
    integration::reapply::ReapplyOutcome report;
};
// list, set or remove with its arguments
struct PersonalKeyOp {
    struct List {};
    struct Set {
        std::string provider;
        std::string key;
        std::optional<std::string> label;
    };
    struct Remove {
        std::string provider;
    };
    std::variant<List, Set, Remove> value;
};
struct PersonalKeyRequested {
    PersonalKeyOp op;
    ReplyTo reply_to;
};
struct PersonalKeyFinished {
    ValueOutcome result;
    bool resync = false;
    ReplyTo reply_to;
};
}  // namespace host_event

struct HostEvent {
    std::variant<host_event::RestartRequested, host_event::ProbeFailed, host_event::ProbeRequested,
                 host_event::ProbeFinished, host_event::ProfileGenerateRequested, host_event::ProfileGenerateFinished,
                 host_event::ProfileInstallRequested, host_event::ProfileInstallFinished,
                 host_event::ProxyProbeRequested, host_event::ProxyProbeFinished, host_event::ModelFilterSetRequested,
                 host_event::ModelFilterSetFinished, host_event::EnabledSetRequested, host_event::EnabledSetFinished,
                 host_event::UnattendedRepairFinished, host_event::PersonalKeyRequested,
                 host_event::PersonalKeyFinished>
        value;

    // The variant's name ("RestartRequested" … "PersonalKeyFinished").
    std::string_view name() const;
};

namespace ui_event {
struct OpenSettings {};
struct OpenDeviceAction {
    payload::DeviceAction action;
};
struct SyncRequested {
    ReplyTo reply_to;
};
struct ValidateRequested {
    ReplyTo reply_to;
};
struct OpenConfigFolder {};
struct RevealApplication {};
struct OpenLogDirectory {
    ReplyTo reply_to;
};
struct ProxySecretResetRequested {
    ReplyTo reply_to;
};
struct ConfigDirRepairRequested {
    ReplyTo reply_to;
};
struct ConfigDirRepairFinished {
    ValueOutcome result;
    ReplyTo reply_to;
};
struct ExportDiagnosticBundle {
    ReplyTo reply_to;
};
// The bundle's path, or why it could not be written.
struct ExportDiagnosticBundleFinished {
    std::expected<std::string, std::string> written;
    ReplyTo reply_to;
};
struct FocusWindow {};
struct LoginRequested {
    std::string token;
    std::string gateway;
    ReplyTo reply_to;
};
struct SessionLoginRequested {
    std::string gateway;
    bool keep_signed_in = false;
    ReplyTo reply_to;
};
struct LogoutRequested {
    ReplyTo reply_to;
};
struct PurgeRequested {
    ReplyTo reply_to;
};
struct DisconnectRequested {
    ReplyTo reply_to;
};
struct CredentialRejected {
    std::string reason;
};
struct SetGatewayRequested {
    std::string url;
    ReplyTo reply_to;
};
struct GatewayProbeRequested {
    ReplyTo reply_to;
};
struct McpAuthProbeRequested {
    std::optional<std::string> server_id;
    ReplyTo reply_to;
};
struct Quit {};
struct SyncStarted {};
struct SyncStep {
    sync::SyncProgress step;
};
struct SyncFinished {
    std::expected<sync::summary::SyncSummary, GuiError> result;
    ReplyTo reply_to;
};
struct ValidateFinished {
    validate::ValidationReport report;
    ReplyTo reply_to;
};
struct LoginFinished {
    UnitOutcome result;
    ReplyTo reply_to;
};
struct SessionLoginFinished {
    UnitOutcome result;
    ReplyTo reply_to;
};
struct LogoutFinished {
    UnitOutcome result;
    ReplyTo reply_to;
};
struct PurgeFinished {
    RemovalOutcome result;
    ReplyTo reply_to;
};
struct DisconnectFinished {
    RemovalOutcome result;
    ReplyTo reply_to;
};
struct SetGatewayFinished {
    UnitOutcome result;
    ReplyTo reply_to;
};
// No outcome: the probe was cancelled.
struct GatewayProbeFinished {
    std::optional<state::GatewayProbeOutcome> outcome;
    ReplyTo reply_to;
};
// What an MCP auth probe found: the asked-for server id not in the registry, the one server's
// result, or every server's.
struct McpProbeOutcome {
    struct NotFound {};
    struct One {
        proxy::mcp_probe::McpServerAuth result;
    };
    struct All {
        std::vector<proxy::mcp_probe::McpServerAuth> results;
    };
    std::variant<NotFound, One, All> value;
};
struct McpAuthProbeFinished {
    McpProbeOutcome outcome;
    ReplyTo reply_to;
};
struct StateRefreshed {};
struct ProfileFetchRequested {
    ReplyTo reply_to;
};
struct ProfileFetchFinished {
    ValueOutcome result;
    ReplyTo reply_to;
};
struct UpdateCheckRequested {
    ReplyTo reply_to;
};
struct UpdateCheckFinished {
    ValueOutcome result;
    ReplyTo reply_to;
    bool automatic = false;
};
struct UpdateInstallRequested {
    ReplyTo reply_to;
};
struct UpdateInstallFinished {
    ValueOutcome result;
    ReplyTo reply_to;
};
struct UpdateProgress {
    std::string version;
    std::uint8_t percent = 0;
};
struct UpdateRestartRequested {};
struct AutostartToggleRequested {};
struct SettingsReadRequested {
    ReplyTo reply_to;
};
struct AgentUninstall {
    HostKind host_id;
    ReplyTo reply_to;
};
struct AgentOpenConfig {
    HostKind host_id;
    ReplyTo reply_to;
};
struct AgentOpen {
    HostKind host_id;
    ReplyTo reply_to;
};
struct AgentEnrol {
    HostKind host_id;
    ReplyTo reply_to;
};
struct SetupComplete {};
struct FirstRunStart {};
struct Host {
    HostEvent event;
};
struct IpcInbound {
    std::string text;
};
struct IpcEmit {
    std::string channel;
    json::Value payload;
};
struct ProxyStatsTick {};
// An in-flight kind (0 to 3) or kCancelAll.
struct CancelInFlight {
    std::uint8_t scope = 0;
    ReplyTo reply_to;
};
inline constexpr std::uint8_t kCancelAll = 255;
// The desktop's opener handed a checked link on; its failure's text otherwise.
struct OpenExternalUrlFinished {
    std::expected<void, std::string> opened;
    ReplyTo reply_to;
};
}  // namespace ui_event

struct UiEvent {
    std::variant<ui_event::OpenSettings, ui_event::OpenDeviceAction, ui_event::SyncRequested,
                 ui_event::ValidateRequested, ui_event::OpenConfigFolder, ui_event::RevealApplication,
                 ui_event::OpenLogDirectory, ui_event::ProxySecretResetRequested, ui_event::ConfigDirRepairRequested,
                 ui_event::ConfigDirRepairFinished, ui_event::ExportDiagnosticBundle,
                 ui_event::ExportDiagnosticBundleFinished, ui_event::FocusWindow,
                 ui_event::LoginRequested, ui_event::SessionLoginRequested, ui_event::LogoutRequested,
                 ui_event::PurgeRequested, ui_event::DisconnectRequested, ui_event::CredentialRejected,
                 ui_event::SetGatewayRequested, ui_event::GatewayProbeRequested, ui_event::McpAuthProbeRequested,
                 ui_event::Quit, ui_event::SyncStarted, ui_event::SyncStep, ui_event::SyncFinished,
                 ui_event::ValidateFinished, ui_event::LoginFinished, ui_event::SessionLoginFinished,
                 ui_event::LogoutFinished, ui_event::PurgeFinished, ui_event::DisconnectFinished,
                 ui_event::SetGatewayFinished, ui_event::GatewayProbeFinished, ui_event::McpAuthProbeFinished,
                 ui_event::StateRefreshed, ui_event::ProfileFetchRequested, ui_event::ProfileFetchFinished,
                 ui_event::UpdateCheckRequested, ui_event::UpdateCheckFinished, ui_event::UpdateInstallRequested,
                 ui_event::UpdateInstallFinished, ui_event::UpdateProgress, ui_event::UpdateRestartRequested,
                 ui_event::AutostartToggleRequested, ui_event::SettingsReadRequested, ui_event::AgentUninstall,
                 ui_event::AgentOpenConfig, ui_event::AgentOpen, ui_event::AgentEnrol, ui_event::SetupComplete,
                 ui_event::FirstRunStart, ui_event::Host, ui_event::IpcInbound, ui_event::IpcEmit,
                 ui_event::ProxyStatsTick, ui_event::CancelInFlight, ui_event::OpenExternalUrlFinished>
        value;

    // The variant's name ("OpenSettings" … "OpenExternalUrlFinished").
    std::string_view name() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

// The host event `ProbeRequested` for `host`, as a UI event.
UiEvent host_probe(HostKind host, ProbeCause cause, ReplyTo reply_to = std::nullopt);

}  // namespace ostrel::gui
