// The GUI's one shared record of everything the page shows, `AppState`, behind one read/write
// lock together with the gateway status saved while a probe runs and the four in-flight task
// slots. Handlers change it only through the operations below, each of which takes the lock
// once for a short body that neither awaits nor does input or output (the reload alone reads
// files under it). Readers take a snapshot and work on the copy. No operation publishes: the
// caller publishes afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "feedback/activity_log.hpp"
#include "gateway/profile_fetch.hpp"
#include "gui/handlers/update.hpp"
#include "gui/payload.hpp"
#include "integration/host_app.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "models/host.hpp"
#include "platform/environment.hpp"
#include "proxy/mcp_probe.hpp"
#include "proxy_probe/http.hpp"
#include "sync/summary.hpp"
#include "tasks/cancel.hpp"
#include "validate/report.hpp"

namespace ostrel::context {
class OstrelContext;
}

namespace ostrel::gui::state {

using models::HostKind;
using payload::FirstRunPhase;
using payload::FirstRunStatus;
using payload::GatewayStatus;

// The identity the gateway confirmed at a probe.
struct VerifiedIdentity {
    std::optional<std::string> email;
    std::optional<std::string> user_id;
    std::optional<std::string> tenant_id;
    std::optional<std::int64_t> exp_unix;
    std::int64_t verified_at_unix = 0;
    friend bool operator==(const VerifiedIdentity&, const VerifiedIdentity&) = default;
};

// The model catalog last fetched together with the gateway probe.
struct GatewayProbeRecord {
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };
    struct Fresh {
        friend bool operator==(const Fresh&, const Fresh&) = default;
    };
    struct Stale {
        std::string error;
        std::uint64_t since = 0;
        friend bool operator==(const Stale&, const Stale&) = default;
    };

    bool has_result = false;
    std::uint64_t fetched_at_unix = 0;
    std::vector<gateway::profile_fetch::ProviderHealth> providers;
    std::optional<std::string> gateway_url;
    std::variant<Unknown, Fresh, Stale> freshness;

    // Catalog `result` (providers, or an error's display text) fetched from `gateway_url` at
    // `at`: a catalog makes the record fresh; an error for the gateway that has a result keeps
    // the providers and turns stale (keeping the first failure's time); any other error resets
    // the record to no result for `gateway_url`.
    void record(std::string gateway_url, std::uint64_t at,
                std::expected<std::vector<gateway::profile_fetch::ProviderHealth>, std::string> result);
    friend bool operator==(const GatewayProbeRecord&, const GatewayProbeRecord&) = default;
};

// A host's profile mark: code 0, 1 or 2 and a detail word, owned by the host handlers.
struct HostMark {
    std::uint8_t code = 0;
    std::uint64_t detail = 0;
    friend bool operator==(const HostMark&, const HostMark&) = default;
};

struct HostState {
    HostMark mark;
    std::optional<integration::HostAppSnapshot> snapshot;
    std::optional<integration::GeneratedProfile> last_generated_profile;
    std::uint64_t probe_generation = 0;
    bool probe_in_flight = false;
};

struct FirstRunHost {
    std::string display_name;
    std::optional<std::string> error;
    HostKind kind = HostKind::ClaudeCode;
    FirstRunStatus status = FirstRunStatus::Pending;
    friend bool operator==(const FirstRunHost&, const FirstRunHost&) = default;
};

enum class SyncResult : std::uint8_t { None, Succeeded, Failed };

// The first-use run as the page and the run's steps see it.
struct FirstRunBlock {
    std::vector<FirstRunHost> hosts;
    std::optional<std::string> error;
    std::uint64_t started_at = 0;
    bool active = false;
    bool done = false;
    bool reapply_needed = false;
    bool sync_in_flight = false;
    SyncResult sync_result = SyncResult::None;
    FirstRunPhase phase = FirstRunPhase::Idle;
    FirstRunStatus sync = FirstRunStatus::Pending;
    friend bool operator==(const FirstRunBlock&, const FirstRunBlock&) = default;
};

struct AppState {
    std::optional<std::uint64_t> skill_count;
    std::optional<std::uint64_t> agent_count;
    std::optional<std::int64_t> last_validation_at_unix;
    std::optional<payload::CachedTokenPayload> cached_token;
    std::optional<std::uint64_t> plugin_count;
    std::optional<std::uint64_t> malformed_plugin_count;
    std::optional<std::int64_t> last_probe_at_unix;
    GatewayProbeRecord catalog;
    proxy_probe::http::ProxyHealth proxy_health;
    std::map<HostKind, HostState> hosts;
    bool proxy_probe_in_flight = false;
    std::optional<VerifiedIdentity> verified_identity;
    std::string gateway_url;
    std::string config_file;
    std::string pat_file;
    FirstRunBlock first_run;
    std::vector<HostKind> last_sync_hosts;
    std::vector<payload::StartupFaultPayload> startup_faults;
    std::vector<proxy::mcp_probe::McpServerAuth> mcp_auth;
    std::vector<std::string> desktop_unlisted_mcp;
    std::optional<std::string> last_sync_summary;
    std::optional<std::string> plugins_dir;
    std::optional<sync::summary::SyncSummary> last_sync_report;
    std::optional<validate::ValidationReport> last_validation;
    std::optional<std::string> credential_error;
    GatewayStatus gateway_status;
    handlers::update::UpdateUiState update;
    integration::ProtocolOverrides model_filters;
    bool gateway_configured = false;
    bool config_present = false;
    bool pat_present = false;
    bool sync_in_flight = false;
    bool sync_queued = false;
    bool agents_onboarded = false;
    bool elevated = false;
    bool mcp_auth_probe_in_flight = false;
    std::optional<payload::DeviceAction> pending_device_action;
};

// What a finished gateway probe hands to apply_gateway_probe.
struct GatewayProbeOutcome {
    GatewayStatus status;
    std::int64_t probed_at_unix = 0;
    std::optional<VerifiedIdentity> identity;
    std::string gateway_url;
    std::expected<std::vector<gateway::profile_fetch::ProviderHealth>, std::string> catalog;
    std::optional<std::string> credential_error;
};

// The four in-flight slots.
enum class InFlightKind : std::uint8_t { Sync = 0, Login = 1, SetGateway = 2, GatewayProbe = 3 };
inline constexpr std::size_t kInFlightSlots = 4;
// "sync", "login", "set gateway", "gateway probe".
std::string_view kind_name(InFlightKind kind);

// fail_host_probe's marker for the local proxy's probe.
inline constexpr std::uint8_t kProxyProbeMarker = 255;

// The shared object: built once per GUI run, shared by reference count with every handler
// and job.
class GuiState {
public:
    // Defaults, the context's start-up faults, one reload under the context's environment.
    static std::shared_ptr<GuiState> create(std::shared_ptr<const context::OstrelContext> context);

    const platform::Environment& environment() const { return env_; }
    const std::shared_ptr<const context::OstrelContext>& context() const { return context_; }

    // The record under the write lock, for the operations of this module.
    struct Locked {
        AppState& state;
        std::optional<GatewayStatus>& stash;
        std::array<std::shared_ptr<tasks::CancelToken>, kInFlightSlots>& slots;
    };
    template <class F>
    decltype(auto) write(F&& body) {
        std::unique_lock lock(mutex_);
        Locked locked{state_, stash_, slots_};
        return body(locked);
    }
    template <class F>
    decltype(auto) read(F&& body) const {
        std::shared_lock lock(mutex_);
        return body(static_cast<const AppState&>(state_),
                    static_cast<const std::array<std::shared_ptr<tasks::CancelToken>, kInFlightSlots>&>(slots_));
    }

    struct WriteGuard {
        std::unique_lock<std::shared_mutex> lock;
        AppState& state;
    };
    WriteGuard write_lock() { return {std::unique_lock(mutex_), state_}; }

private:
    GuiState(std::shared_ptr<const context::OstrelContext> context, platform::Environment env, AppState initial);

    std::shared_ptr<const context::OstrelContext> context_;
    platform::Environment env_;
    mutable std::shared_mutex mutex_;
    AppState state_;
    std::optional<GatewayStatus> stash_;
    std::array<std::shared_ptr<tasks::CancelToken>, kInFlightSlots> slots_;
};

// ---- state and gateway ----

AppState snapshot(const GuiState& shared);
GuiState::WriteGuard write_lock(GuiState& shared);
// The reload (refresh.hpp) under the write lock.
void refresh_from_disk(GuiState& shared);
// Saves the status unless it is already probing, then sets probing.
void mark_gateway_probing(GuiState& shared);
void restore_gateway_status(GuiState& shared);
// Empties the stash; the identity changes only on a reachable outcome (which may clear it).
void apply_gateway_probe(GuiState& shared, GatewayProbeOutcome outcome);
void clear_verified_identity(GuiState& shared);
// The signed-in identity and the cached token, after a sign-out.
void clear_credentials(GuiState& shared);
void clear_catalog(GuiState& shared);

// ---- sync, validation, update, device actions ----

void set_sync_in_flight(GuiState& shared, bool value);
void set_sync_queued(GuiState& shared, bool value);
bool take_sync_queued(GuiState& shared);
void set_last_sync_report(GuiState& shared, std::optional<sync::summary::SyncSummary> report);
// Stamps the report with `now_unix`.
void set_last_validation(GuiState& shared, validate::ValidationReport report, std::int64_t now_unix);
void set_update_state(GuiState& shared, handlers::update::UpdateUiState value);
// Only from "available" or "downloading" of the same version.
void set_update_progress(GuiState& shared, std::string version, std::uint8_t percent);
void set_setup_complete(GuiState& shared, bool value);
void set_pending_device_action(GuiState& shared, std::optional<payload::DeviceAction> action);

// ---- MCP sign-in probes ----

bool begin_mcp_probe(GuiState& shared);
void clear_mcp_probe_in_flight(GuiState& shared);
void set_mcp_auth_results(GuiState& shared, std::vector<proxy::mcp_probe::McpServerAuth> results);
void upsert_mcp_auth(GuiState& shared, proxy::mcp_probe::McpServerAuth entry);
void set_desktop_unlisted_mcp(GuiState& shared, std::vector<std::string> ids);

// ---- hosts and the local proxy ----

// The two facts of a host probe snapshot the mark rule reads; the host handlers define them.
struct ProbeFacts {
    std::uint8_t status = 0;  // 0, 1 or 2
    bool detail_present = false;
};

HostState& host_entry_mut(AppState& state, HostKind kind);
struct ProbeStart {
    bool started = false;
    std::uint64_t generation = 0;  // meaningless when not started
};
ProbeStart begin_host_probe(GuiState& shared, HostKind kind, bool only_if_idle);
// Stores the snapshot only for the latest generation; true when stored.
bool finish_host_probe(GuiState& shared, HostKind kind, std::uint64_t generation,
                       integration::HostAppSnapshot snapshot, ProbeFacts facts);
// `host` is a HostKind's value or kProxyProbeMarker.
void fail_host_probe(GuiState& shared, std::uint8_t host, std::uint64_t generation);
void set_host_mark(GuiState& shared, HostKind kind, std::uint8_t code, std::uint64_t detail);
void set_last_generated_profile(GuiState& shared, HostKind kind, integration::GeneratedProfile profile);
bool begin_proxy_probe(GuiState& shared);
void set_proxy_health(GuiState& shared, proxy_probe::http::ProxyHealth health);
bool has_host(const AppState& state, HostKind kind);
// The mark code finish_host_probe stores, from the old code and the new snapshot's facts.
std::uint8_t profile_state_code(std::uint8_t old_code, ProbeFacts facts);

// ---- the first-use run ----

struct FirstRunHostSpec {
    HostKind kind;
    std::string display_name;
};
void begin_first_run(GuiState& shared, std::vector<FirstRunHostSpec> hosts, std::uint64_t now_unix);
void end_first_run(GuiState& shared, FirstRunPhase phase);
void set_first_run_host(GuiState& shared, HostKind kind, FirstRunStatus status, std::optional<std::string> error);
void set_first_run_sync(GuiState& shared, FirstRunStatus status);
void set_first_run_phase(GuiState& shared, FirstRunPhase phase);
bool first_run_active(const GuiState& shared);
bool any_host_unsettled(const std::vector<FirstRunHost>& hosts);
bool any_host_done(const std::vector<FirstRunHost>& hosts);

// ---- in-flight slots ----

// The new token; an older one of the kind is cancelled after the lock is released.
std::shared_ptr<tasks::CancelToken> start_in_flight(GuiState& shared, InFlightKind kind);
bool cancel_in_flight(GuiState& shared, InFlightKind kind);
void clear_in_flight(GuiState& shared, InFlightKind kind);
void cancel_all_in_flight(GuiState& shared);
bool in_flight_busy(const GuiState& shared, InFlightKind kind);
bool in_flight_kind3_busy(const GuiState& shared);

// ---- views for the page ----

// The newest `limit` entries of the ring, oldest first.
std::vector<feedback::LogEntry> recent_activity(const feedback::ActivityLog& log, std::size_t limit);
std::optional<payload::VerifiedIdentityPayload> verified_identity_view(const AppState& state);
payload::McpAuthPayload mcp_view(const AppState& state);
payload::FirstRunPayload first_run_payload(const AppState& state);

}  // namespace ostrel::gui::state
