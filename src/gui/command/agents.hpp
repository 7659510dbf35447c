// How each agent stands, in one verdict: its state, the badge tone, why (a reason with its data)
// and the one or two actions that would fix it, computed from what the GUI knows about the host;
// and the summary of the whole fleet above the Agents list. Pure: no file, no clock, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gui/payload.hpp"
#include "integration/host_app.hpp"
#include "integration/profile_state.hpp"
#include "json/strict.hpp"
#include "proxy_probe/http.hpp"
#include "sync/outcome.hpp"

namespace ostrel::gui::command::agents {

using payload::Tone;

enum class AgentState : std::uint8_t {
    Working,
    Ready,
    Attention,
    NeedsApproval,
    ApprovalExpired,
    NeedsAdminApproval,
    NeedsReapply,
    RestartNeeded,
    NotSetUp,
    NotInstalled,
    Down,
    Checking,
};
// "working", "ready", "attention", "needs-approval", "approval-expired", "needs-admin-approval",
// "needs-reapply", "restart-needed", "not-set-up", "not-installed", "down", "checking".
std::string_view word(AgentState state);
// working and ready ok; not-installed and checking unknown; down err; every other warn.
Tone tone_of(AgentState state);

// Written {"code": <word>}.
enum class AgentAction : std::uint8_t {
    Download,
    Repair,
    Update,
    UpdateAdmin,
    Verify,
    Open,
    Add,
    Enrol,
    Connect,
    OpenDeviceManagement,
    Restart,
    RemoveLeftover,
    OfferAgain,
    ShowProfileFile,
    AddPersonalKey,
    PickCoworkSession,
};
// "download", "repair", "update", "update-admin", "verify", "open", "add", "enrol", "connect",
// "open-device-management", "restart", "remove-leftover", "offer-again", "show-profile-file",
// "add-personal-key", "pick-cowork-session".
std::string_view word(AgentAction action);
void to_json(json::Value& out, AgentAction action);

// Why an agent stands as it does: written as an object whose first key is "code" (the
// alternative's word, in the order of the variant), then the alternative's fields.
struct AgentReason {
    // A reason that carries no data; the number only tells the alternatives apart.
    template <int N>
    struct Bare {
        friend bool operator==(const Bare&, const Bare&) = default;
    };
    struct Governed {
        std::uint64_t when_unix = 0;  // written null when 0
        friend bool operator==(const Governed&, const Governed&) = default;
    };
    using Awaiting = Bare<1>;
    using AppMissing = Bare<2>;
    using LeftoverConfig = Bare<3>;
    using AwaitingOsApproval = Bare<4>;
    using ApprovalExpired = Bare<5>;
    using RestartPending = Bare<6>;
    struct Stale {
        integration::StaleReason cause = integration::StaleReason::Settings;
        std::string keys;  // joined by ", "
        friend bool operator==(const Stale&, const Stale&) = default;
    };
    struct SyncFailed {
        std::string detail;
        friend bool operator==(const SyncFailed&, const SyncFailed&) = default;
    };
    struct Partial {
        std::string missing;  // joined by ", "
        friend bool operator==(const Partial&, const Partial&) = default;
    };
    struct Unverifiable {
        std::string detail;
        friend bool operator==(const Unverifiable&, const Unverifiable&) = default;
    };
    using Absent = Bare<11>;
    struct NoKey {
        std::string providers;  // joined by ", "
        friend bool operator==(const NoKey&, const NoKey&) = default;
    };
    struct PersonalKeyMissing {
        std::string providers;  // joined by ", "
        friend bool operator==(const PersonalKeyMissing&, const PersonalKeyMissing&) = default;
    };
    using CoworkSessionAmbiguous = Bare<14>;
    using NoModels = Bare<15>;
    struct ProxyDown {
        proxy_probe::http::HealthState probe = proxy_probe::http::HealthState::Refused;
        friend bool operator==(const ProxyDown&, const ProxyDown&) = default;
    };
    using NeverProbed = Bare<17>;
    using CloudManaged = Bare<18>;
    using NotRouted = Bare<19>;

    std::variant<Governed, Awaiting, AppMissing, LeftoverConfig, AwaitingOsApproval, ApprovalExpired, RestartPending,
                 Stale, SyncFailed, Partial, Unverifiable, Absent, NoKey, PersonalKeyMissing, CoworkSessionAmbiguous,
                 NoModels, ProxyDown, NeverProbed, CloudManaged, NotRouted>
        value;

    std::string_view code() const;
    friend bool operator==(const AgentReason&, const AgentReason&) = default;
};
void to_json(json::Value& out, const AgentReason& reason);

struct AgentVerdict {
    AgentState state = AgentState::Checking;
    Tone tone = Tone::Unknown;
    AgentReason reason{AgentReason::NeverProbed{}};
    std::optional<AgentAction> action;
    std::optional<AgentAction> secondary_action;
    bool is_set_up = false;     // the profile is in the host in any state but absent
    bool is_listed = false;     // counts in the "set_up" fleet summary
    bool is_installed = false;  // the profile is installed
    bool is_running = false;    // the host's process runs
    friend bool operator==(const AgentVerdict&, const AgentVerdict&) = default;
};
// {"state", "tone", "reason", "action", "secondary_action", "is_set_up", "is_listed",
//  "is_installed", "is_running"}.
void to_json(json::Value& out, const AgentVerdict& verdict);

// The host's approval/restart marker: handed to the OS carries the time it was set.
enum class Marker : std::uint8_t { None, HandedToOs, RestartPending };

// What the verdict of one host is computed from.
struct AgentVerdictInput {
    Marker marker = Marker::None;
    std::uint64_t marker_at_unix = 0;
    std::vector<std::string> unconfigured_providers;
    std::vector<std::string> personal_key_providers;
    std::vector<std::string> compatible_models;
    bool models_checked = false;
    bool compatible_models_available = false;
    // The last sync's failures of this host.
    std::vector<sync::HostFailure> host_failures;
    proxy_probe::http::ProxyHealth proxy;
    std::optional<integration::HostAppSnapshot> snapshot;
    bool has_download = false;
    bool sync_only = false;
    bool synced = false;
    bool routed = false;
    bool can_open = false;
    // The Cowork session resolution failed because more than one session qualifies (set only
    // for Claude Desktop).
    bool cowork_session_ambiguous = false;
};

// A verdict before its tone and flags: what one rule decided.
struct VerdictStep {
    AgentState state;
    AgentReason reason;
    std::optional<AgentAction> action;
    std::optional<AgentAction> secondary_action;
};

// Seconds after which a profile handed to the OS counts as no longer awaited.
inline constexpr std::uint64_t kOsApprovalWindow = 480;

// The sync-only rules when `input.sync_only`, the adapter rules otherwise.
AgentVerdict agent_verdict(const AgentVerdictInput& input);
AgentVerdict sync_only_verdict(const AgentVerdictInput& input);
// None without failures; else reason "sync-failed" with one "{emitter}: {error}" per failure
// joined by "; ", and "update-admin" with needs-admin-approval when every failure needs
// elevation, no action with attention otherwise.
std::optional<VerdictStep> sync_failed_reason(const std::vector<sync::HostFailure>& failures);

enum class FleetState : std::uint8_t { Ok, Warn, Err, Unknown };
enum class FleetHeadline : std::uint8_t { AllWorking, NeedsAttention, NotWorking, Checking, NoneInstalled, NoneEnabled };
std::string_view word(FleetState state);
std::string_view word(FleetHeadline headline);

struct AgentFleetSummary {
    std::uint64_t total = 0;
    std::uint64_t working = 0;
    std::uint64_t ready = 0;
    std::uint64_t attention = 0;  // every state not counted under its own name
    std::uint64_t not_set_up = 0;
    std::uint64_t not_installed = 0;
    std::uint64_t down = 0;
    std::uint64_t checking = 0;
    std::uint64_t running = 0;
    FleetState state = FleetState::Unknown;
    FleetHeadline headline = FleetHeadline::NoneEnabled;
    friend bool operator==(const AgentFleetSummary&, const AgentFleetSummary&) = default;
};
void to_json(json::Value& out, const AgentFleetSummary& summary);

struct AgentFleets {
    AgentFleetSummary all;
    AgentFleetSummary set_up;
    friend bool operator==(const AgentFleets&, const AgentFleets&) = default;
};
// {"all", "set_up"}.
void to_json(json::Value& out, const AgentFleets& fleets);

// Counts and the first matching headline over every verdict given.
AgentFleetSummary summarise_fleet(const std::vector<AgentVerdict>& verdicts);
// "all" over every verdict, "set_up" over the listed ones.
AgentFleets fleets(const std::vector<AgentVerdict>& verdicts);

}  // namespace ostrel::gui::command::agents
