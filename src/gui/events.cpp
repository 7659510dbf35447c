/*
 * Gives each event its log name and builds the probe request for a host. A name is found by using
 * the variant's index as a position in a constant table, so the tables here and the variant lists
 * in the header form one contract and must change together.
 */
#include "gui/events.hpp"

#include <array>

namespace ostrel::gui {

namespace {

// Entry i names alternative i of HostEvent::value: index 2 is ProbeRequested in both lists. Two
// swapped entries would still compile and mislabel events in logs.
constexpr std::array<std::string_view, 17> kHostEventNames = {
    "RestartRequested",        "ProbeFailed",          "ProbeRequested",          "ProbeFinished",
    "ProfileGenerateRequested", "ProfileGenerateFinished", "ProfileInstallRequested", "ProfileInstallFinished",
    "ProxyProbeRequested",     "ProxyProbeFinished",   "ModelFilterSetRequested", "ModelFilterSetFinished",
    "EnabledSetRequested",     "EnabledSetFinished",   "UnattendedRepairFinished", "PersonalKeyRequested",
    "PersonalKeyFinished",
};

// Same order as UiEvent::value. All host events share the one entry "Host" (index 52) here; the
// inner event's own name comes from HostEvent::name().
constexpr std::array<std::string_view, 58> kUiEventNames = {
    "OpenSettings",           "OpenDeviceAction",      "SyncRequested",
    "ValidateRequested",      "OpenConfigFolder",      "RevealApplication",
    "OpenLogDirectory",       "ProxySecretResetRequested", "ConfigDirRepairRequested",
    "ConfigDirRepairFinished", "ExportDiagnosticBundle", "ExportDiagnosticBundleFinished", "FocusWindow",
    "LoginRequested",         "SessionLoginRequested", "LogoutRequested",
    "PurgeRequested",         "DisconnectRequested",   "CredentialRejected",
    "SetGatewayRequested",    "GatewayProbeRequested", "McpAuthProbeRequested",
    "Quit",                   "SyncStarted",           "SyncStep",
    "SyncFinished",           "ValidateFinished",      "LoginFinished",
    "SessionLoginFinished",   "LogoutFinished",        "PurgeFinished",
    "DisconnectFinished",     "SetGatewayFinished",    "GatewayProbeFinished",
    "McpAuthProbeFinished",   "StateRefreshed",        "ProfileFetchRequested",
    "ProfileFetchFinished",   "UpdateCheckRequested",  "UpdateCheckFinished",
    "UpdateInstallRequested", "UpdateInstallFinished", "UpdateProgress",
    "UpdateRestartRequested", "AutostartToggleRequested", "SettingsReadRequested",
    "AgentUninstall",         "AgentOpenConfig",       "AgentOpen",
    "AgentEnrol",             "SetupComplete",         "FirstRunStart",
    "Host",                   "IpcInbound",            "IpcEmit",
    "ProxyStatsTick",         "CancelInFlight",        "OpenExternalUrlFinished",
};

// Compares the declared array sizes with the number of alternatives. Order is not checked, nor is
// a missing initialiser, which would leave an empty name at the end.
static_assert(kHostEventNames.size() == std::variant_size_v<decltype(HostEvent::value)>);
static_assert(kUiEventNames.size() == std::variant_size_v<decltype(UiEvent::value)>);

}  // namespace

// The view refers to a string literal, so it stays valid after the event is gone.
std::string_view HostEvent::name() const { return kHostEventNames[value.index()]; }

std::string_view UiEvent::name() const { return kUiEventNames[value.index()]; }

// Wraps the request twice, as a HostEvent and then as a UiEvent. It only builds the event; posting
// it is left to the caller.
UiEvent host_probe(HostKind host, ProbeCause cause, ReplyTo reply_to) {
    return UiEvent{ui_event::Host{HostEvent{host_event::ProbeRequested{host, cause, reply_to}}}};
}

}  // namespace ostrel::gui
