// The records the native side sends to the page: the state snapshot `StatePayload`, the
// payloads of the page events and of several IPC replies, and `Verdict`, the tone/code pair
// the page colours every status by. Keys, their order and the wire words are fixed here so
// that the page and the native side agree byte for byte.
//
// Each record has one encoder, to_json into an ordered value tree; its text form is
// `text(value)`, the dump of that tree, so both forms carry the same keys in the same order.
// Absent optionals are null unless a record says the key is left out. Texts that come from
// files or paths may hold invalid UTF-8: the dump replaces such bytes with U+FFFD instead of
// failing, so a payload always serialises.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feedback/activity_log.hpp"
#include "gateway/profile_fetch.hpp"
#include "gui/handlers/update.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "json/strict.hpp"
#include "models/host.hpp"
#include "proxy/mcp_probe.hpp"
#include "proxy_probe/http.hpp"
#include "sync/summary.hpp"
#include "validate/report.hpp"

namespace ostrel::gui::payload {

// ---- tones, verdicts and their codes ----

// Severity order: the worst of several tones is the largest.
enum class Tone : std::uint8_t { Ok, Unknown, Probing, Warn, Err };

enum class GatewayReachability : std::uint8_t { Unknown, Probing, Reachable, Unreachable };
enum class OverallCode : std::uint8_t { Syncing, Offline, Synced, NeedsApproval, Degraded, Ready, NeedsSignIn };
enum class TokenCode : std::uint8_t { Missing, Expiring, Valid };
enum class HealthCode : std::uint8_t { NotChecked, Healthy, Attention, Failing };
enum class IdentityCode : std::uint8_t { GatewayUnreachable, Verifying, SignedIn, TokenRejected, SignedOut };
enum class DriveCode : std::uint8_t { Off, Synced, Pending, Conflicts, Error };
enum class CatalogCode : std::uint8_t { Waiting, Ready, Empty, Stale };
enum class ValidationCode : std::uint8_t { Healthy, Attention, Failing };
enum class ProfilePresence : std::uint8_t { Absent, Partial, Installed, Stale, Unverifiable };
enum class AppPresence : std::uint8_t { Installed, NotInstalled, Unknown };

enum class FirstRunPhase : std::uint8_t { Idle, Probing, Installing, Syncing, Complete, Failed };
enum class FirstRunStatus : std::uint8_t { Pending, Probing, Generating, Installing, Done, Failed, Skipped };
enum class DeviceAction : std::uint8_t { Disconnect, Purge, RemoveApplication };
enum class AppKind : std::uint8_t { DesktopApp, CliTool };
enum class ConfigFormat : std::uint8_t { Json, Toml, Yaml, Plist, Reg };
enum class Surface : std::uint8_t { LocalProfile, SyncOnly };

// The wire words, in value order.
std::string_view word(Tone v);
std::string_view word(GatewayReachability v);
std::string_view word(OverallCode v);
std::string_view word(TokenCode v);
std::string_view word(HealthCode v);
std::string_view word(IdentityCode v);
std::string_view word(DriveCode v);
std::string_view word(CatalogCode v);
std::string_view word(ValidationCode v);
std::string_view word(ProfilePresence v);
std::string_view word(AppPresence v);
std::string_view word(FirstRunPhase v);
std::string_view word(FirstRunStatus v);
std::string_view word(DeviceAction v);
std::string_view word(AppKind v);
std::string_view word(ConfigFormat v);
std::string_view word(Surface v);
std::string_view word(proxy_probe::http::HealthState v);
std::string_view word(proxy::mcp_probe::McpAuthState v);
std::string_view word(validate::CheckLevel v);

// The status read back from first-run.json: exactly one of the words, else the reader's
// unknown-variant error.
std::expected<FirstRunStatus, json::Error> json_read(const json::Value& v, json::Tag<FirstRunStatus>);

// Every enumeration above is written as its word.
template <class E>
    requires requires(E e) { word(e); }
void to_json(json::Value& out, E value) {
    out = word(value);
}

Tone worst(Tone a, Tone b);

template <class C>
struct Verdict {
    Tone tone = Tone::Unknown;
    C code{};
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

// {"tone", "code"}.
template <class C>
void to_json(json::Value& out, const Verdict<C>& verdict) {
    out = json::Value::object();
    out["tone"] = word(verdict.tone);
    out["code"] = word(verdict.code);
}

// The two keys appended to `out` in place, for records that flatten their verdict.
template <class C>
void put_flat(json::Value& out, const Verdict<C>& verdict) {
    out["tone"] = word(verdict.tone);
    out["code"] = word(verdict.code);
}

// ---- shared text helpers ----

// The display form of a path: its bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The JSON text of `value`; invalid UTF-8 in its strings becomes U+FFFD instead of failing.
std::string text(const json::Value& value);

// ---- the gateway and credential records ----

// The gateway's last probe state as the store keeps it.
struct GatewayStatus {
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };
    struct Probing {
        friend bool operator==(const Probing&, const Probing&) = default;
    };
    struct Reachable {
        std::uint64_t latency_ms = 0;
        friend bool operator==(const Reachable&, const Reachable&) = default;
    };
    struct Unreachable {
        std::string reason;
        friend bool operator==(const Unreachable&, const Unreachable&) = default;
    };
    std::variant<Unknown, Probing, Reachable, Unreachable> value;

    bool reachable() const { return std::holds_alternative<Reachable>(value); }
    bool probing() const { return std::holds_alternative<Probing>(value); }
    friend bool operator==(const GatewayStatus&, const GatewayStatus&) = default;
};

// `latency_ms` present only when reachable, `reason` only when unreachable; both left out
// otherwise.
struct GatewayStatusPayload {
    Verdict<GatewayReachability> verdict;
    bool settled = false;
    std::optional<std::uint64_t> latency_ms;
    std::optional<std::string> reason;
    friend bool operator==(const GatewayStatusPayload&, const GatewayStatusPayload&) = default;
};
void to_json(json::Value& out, const GatewayStatusPayload& payload);
GatewayStatusPayload gateway_status_payload(const GatewayStatus& status);

// The cached credential without its value: what the page may know of it.
struct CachedTokenPayload {
    std::uint64_t ttl_seconds = 0;
    std::uint64_t length = 0;
    friend bool operator==(const CachedTokenPayload&, const CachedTokenPayload&) = default;
};
void to_json(json::Value& out, const CachedTokenPayload& payload);

// None: "missing"/err; fewer than 600 s left: "expiring"/warn; else "valid"/ok.
Verdict<TokenCode> token_verdict(const std::optional<CachedTokenPayload>& cached);

// The identity the gateway confirmed at its last probe.
struct VerifiedIdentityPayload {
    std::optional<std::string> email;
    std::optional<std::string> user_id;
    std::optional<std::string> tenant_id;
    std::optional<std::int64_t> exp_unix;
    std::int64_t verified_at_unix = 0;
    friend bool operator==(const VerifiedIdentityPayload&, const VerifiedIdentityPayload&) = default;
};
void to_json(json::Value& out, const VerifiedIdentityPayload& payload);

// A verified identity present and the gateway reachable; nothing else.
bool signed_in(bool identity_present, const GatewayStatus& status);
// `hosts_gated`: a last-sync summary is present, an "unreadable: …" one included.
bool hosts_gated(const std::optional<std::string>& last_sync_summary);
// The worse of the gateway status tone and the identity tone.
Tone cloud_tone(Tone gateway, Tone identity);

struct StartupFaultPayload {
    std::string component;
    std::string error;
    friend bool operator==(const StartupFaultPayload&, const StartupFaultPayload&) = default;
};
void to_json(json::Value& out, const StartupFaultPayload& payload);

// Also the payload of "proxy.stats".
struct ProxyStatsPayload {
    std::uint64_t forwarded_total = 0;
    std::uint64_t messages_total = 0;
    std::uint64_t tokens_in_total = 0;
    std::uint64_t tokens_out_total = 0;
    std::uint64_t last_status = 0;
    std::uint64_t last_latency_ms = 0;
    std::uint64_t last_forwarded_at_unix = 0;
    friend bool operator==(const ProxyStatsPayload&, const ProxyStatsPayload&) = default;
};
void to_json(json::Value& out, const ProxyStatsPayload& payload);

// The local proxy probe flattened, then its verdict and whether this install governs it.
// Also the payload of "proxy.changed".
struct ProxyHealthPayload {
    proxy_probe::http::ProxyHealth health;
    Verdict<proxy_probe::http::HealthState> verdict;
    bool governing = false;
    friend bool operator==(const ProxyHealthPayload&, const ProxyHealthPayload&) = default;
};
void to_json(json::Value& out, const ProxyHealthPayload& payload);

// ---- MCP sign-in probes ----

struct McpAuthEntryPayload {
    proxy::mcp_probe::McpServerAuth entry;
    Verdict<proxy::mcp_probe::McpAuthState> verdict;
    bool needs_sign_in = false;
    bool conclusive = false;
    bool shows_tools = false;
    bool desktop_tools_unlisted = false;
    friend bool operator==(const McpAuthEntryPayload&, const McpAuthEntryPayload&) = default;
};
void to_json(json::Value& out, const McpAuthEntryPayload& payload);

// Payload of "mcp.changed".
struct McpAuthPayload {
    std::vector<McpAuthEntryPayload> servers;
    bool probing = false;
    Tone tone = Tone::Warn;
    friend bool operator==(const McpAuthPayload&, const McpAuthPayload&) = default;
};
void to_json(json::Value& out, const McpAuthPayload& payload);

// "unknown", "proxy-unreachable", "probe-timeout" and "local-error" decide nothing.
bool mcp_state_conclusive(proxy::mcp_probe::McpAuthState state);
// The tone of one state: authenticated ok; no-servers warn; the inconclusive ones unknown;
// every other err.
Tone mcp_state_tone(proxy::mcp_probe::McpAuthState state);
// One entry: its verdict by state, needs_sign_in for a gateway refusal ("gateway-unauthorized",
// "not-registered"), shows_tools when authenticated, and whether the desktop catalog lists it.
McpAuthEntryPayload mcp_auth_entry(const proxy::mcp_probe::McpServerAuth& entry,
                                   const std::vector<std::string>& desktop_unlisted);
// No entries: probing while a probe runs, else warn; otherwise the worst entry tone.
Tone mcp_auth_tone(const std::vector<McpAuthEntryPayload>& entries, bool probe_in_flight);

// ---- update, validation ----

// The update state flattened, then tone and the three flags, all fixed by the phase.
struct UpdatePayload {
    handlers::update::UpdateUiState state;
    Tone tone = Tone::Unknown;
    bool can_install = false;
    bool can_restart = false;
    bool in_progress = false;
    friend bool operator==(const UpdatePayload&, const UpdatePayload&) = default;
};
void to_json(json::Value& out, const UpdatePayload& payload);
UpdatePayload update_payload(const handlers::update::UpdateUiState& state);

struct CheckLinePayload {
    Tone tone = Tone::Ok;
    validate::CheckLevel level = validate::CheckLevel::Ok;
    std::string label;
    std::string value;
    friend bool operator==(const CheckLinePayload&, const CheckLinePayload&) = default;
};
void to_json(json::Value& out, const CheckLinePayload& payload);
// Tone by level: ok ok, warn warn, fail err, info unknown.
CheckLinePayload check_line_payload(const validate::CheckLine& line);

struct ValidationPayload {
    std::vector<CheckLinePayload> lines;
    bool any_failed = false;
    Verdict<ValidationCode> verdict;
    friend bool operator==(const ValidationPayload&, const ValidationPayload&) = default;
};
void to_json(json::Value& out, const ValidationPayload& payload);
// The verdict's tone is the worst line tone (ok without lines); ok, unknown and probing are
// "healthy", warn "attention", err "failing".
ValidationPayload validation_payload(const validate::ValidationReport& report);
ValidationCode code_for_tone(Tone tone);

// ---- the model catalog ----

struct CatalogProviderPayload {
    std::string name;
    std::vector<std::string> clients;
    bool configured = false;
    std::vector<std::string> models;
    std::optional<std::string> config_issue;
    friend bool operator==(const CatalogProviderPayload&, const CatalogProviderPayload&) = default;
};
void to_json(json::Value& out, const CatalogProviderPayload& payload);

// Tagged by "state"; `since_unix` and `error` only when stale.
struct CatalogFreshnessPayload {
    enum class State : std::uint8_t { Unknown, Fresh, Stale };
    State state = State::Unknown;
    std::uint64_t since_unix = 0;
    std::string error;
    friend bool operator==(const CatalogFreshnessPayload&, const CatalogFreshnessPayload&) = default;
};
void to_json(json::Value& out, const CatalogFreshnessPayload& payload);

struct InferenceCatalogPayload {
    std::vector<CatalogProviderPayload> providers;
    std::uint64_t total = 0;
    std::vector<std::string> desktop_models;
    CatalogFreshnessPayload freshness;
    Verdict<CatalogCode> verdict{Tone::Unknown, CatalogCode::Waiting};
    std::optional<std::uint64_t> fetched_at_unix;
    friend bool operator==(const InferenceCatalogPayload&, const InferenceCatalogPayload&) = default;
};
void to_json(json::Value& out, const InferenceCatalogPayload& payload);
// Unknown: "waiting"/unknown; fresh with models: "ready"/ok; fresh without: "empty"/warn;
// stale: "stale"/warn.
Verdict<CatalogCode> catalog_verdict(const CatalogFreshnessPayload& freshness, std::uint64_t total);

// ---- host rows ----

struct HostHealthPayload {
    Verdict<ProfilePresence> profile;
    std::vector<std::string> missing_required;
    Verdict<AppPresence> app;
    std::optional<bool> host_running;
    std::optional<std::string> probe_error;
    std::vector<std::string> host_processes;
    std::vector<std::string> inference_models;
    std::optional<std::string> inference_models_error;
    std::uint64_t probed_at_unix = 0;
    friend bool operator==(const HostHealthPayload&, const HostHealthPayload&) = default;
};
void to_json(json::Value& out, const HostHealthPayload& payload);

struct CoworkSessionPayload {
    std::string org;
    std::string path;
    std::string source;
    friend bool operator==(const CoworkSessionPayload&, const CoworkSessionPayload&) = default;
};
void to_json(json::Value& out, const CoworkSessionPayload& payload);

// Also the payload of "host.changed" and the value of host action replies. `verdict` is the
// host handlers' verdict record, filled in by the state view.
struct HostEntryPayload {
    models::HostKind id = models::HostKind::ClaudeCode;
    std::string display_name;
    AppKind kind = AppKind::DesktopApp;
    std::string description;
    std::string icon;
    ConfigFormat config_format = ConfigFormat::Json;
    std::string download_url;
    std::string install_action_label;
    bool can_open = false;
    bool can_verify = false;
    bool can_repair = false;
    bool can_open_config = false;
    bool can_remove = false;
    bool probe_in_flight = false;
    bool enabled = false;
    std::optional<integration::GeneratedProfile> last_generated_profile;
    std::optional<HostHealthPayload> health;
    std::vector<std::string> compatible_models;
    bool models_checked = false;
    bool compatible_models_available = false;
    std::vector<std::string> unconfigured_providers;
    std::vector<std::string> model_protocols;
    bool model_protocols_overridden = false;
    std::optional<CoworkSessionPayload> cowork_session;
    Surface surface = Surface::LocalProfile;
    json::Value verdict;
    friend bool operator==(const HostEntryPayload&, const HostEntryPayload&) = default;
};
void to_json(json::Value& out, const HostEntryPayload& payload);

// ---- drive ----

struct DriveConflictPayload {
    std::string path;
    std::string sibling;
    std::string head_revision_id;
    std::int64_t detected_at_unix = 0;
    friend bool operator==(const DriveConflictPayload&, const DriveConflictPayload&) = default;
};
void to_json(json::Value& out, const DriveConflictPayload& payload);

struct DriveEditorPayload {
    std::string document_id;
    std::optional<std::string> path;
    std::string user_id;
    bool editing = false;
    std::int64_t seen_at_unix = 0;
    friend bool operator==(const DriveEditorPayload&, const DriveEditorPayload&) = default;
};
void to_json(json::Value& out, const DriveEditorPayload& payload);

// Payload of "drive.changed" and value of the "drive.status" reply.
struct DriveStatusPayload {
    Verdict<DriveCode> verdict{Tone::Unknown, DriveCode::Off};
    std::optional<std::string> root;
    std::optional<std::int64_t> synced_at_unix;
    std::uint32_t pending_uploads = 0;
    std::uint32_t editing_count = 0;
    std::vector<DriveConflictPayload> conflicts;
    std::vector<DriveEditorPayload> editors;
    std::optional<std::string> last_error;
    friend bool operator==(const DriveStatusPayload&, const DriveStatusPayload&) = default;
};
void to_json(json::Value& out, const DriveStatusPayload& payload);

// ---- profile ----

struct ProfileIdentity {
    std::optional<std::string> email;
    std::optional<std::string> user_id;
    std::optional<std::string> tenant_id;
    std::optional<std::string> display_name;
    std::optional<std::string> provider;
    std::vector<std::string> roles;
    std::optional<std::int64_t> exp_unix;
    std::optional<std::int64_t> verified_at_unix;
    std::optional<std::uint64_t> token_length;
    std::optional<std::uint64_t> token_ttl_seconds;
    json::Value extra = json::Value::object();
    friend bool operator==(const ProfileIdentity&, const ProfileIdentity&) = default;
};
void to_json(json::Value& out, const ProfileIdentity& payload);

// Value of the "profile.fetch" reply; the two gateway records keep their own encoders.
struct ProfileView {
    std::string gateway;
    ProfileIdentity identity;
    gateway::profile_fetch::OstrelProfileResponse ostrel_profile;
    json::Value usage;
};
void to_json(json::Value& out, const ProfileView& payload);

// ---- first run ----

struct FirstRunHostPayload {
    models::HostKind host_id = models::HostKind::ClaudeCode;
    std::string display_name;
    FirstRunStatus status = FirstRunStatus::Pending;
    std::optional<std::string> error;
    friend bool operator==(const FirstRunHostPayload&, const FirstRunHostPayload&) = default;
};
void to_json(json::Value& out, const FirstRunHostPayload& payload);

// Key `first_run` and payload of "setup.progress".
struct FirstRunPayload {
    bool active = false;
    bool done = false;
    FirstRunPhase phase = FirstRunPhase::Idle;
    FirstRunStatus sync = FirstRunStatus::Pending;
    std::optional<std::string> error;
    std::vector<FirstRunHostPayload> hosts;
    friend bool operator==(const FirstRunPayload&, const FirstRunPayload&) = default;
};
void to_json(json::Value& out, const FirstRunPayload& payload);

// ---- the state snapshot ----

// The fifty keys in order; keys 45 to 50 (host_apps .. first_run) are written flat after
// demo_notice. `credential_error` is left out when absent.
struct StatePayload {
    std::string gateway_url;
    bool gateway_configured = false;
    std::string config_file;
    std::string pat_file;
    bool config_present = false;
    bool pat_present = false;
    std::optional<std::string> plugins_dir;
    std::optional<std::string> last_sync_summary;
    std::optional<sync::summary::SyncSummary> last_sync_report;
    std::optional<std::uint64_t> skill_count;
    std::optional<std::uint64_t> agent_count;
    std::optional<std::uint64_t> plugin_count;
    std::optional<std::uint64_t> malformed_plugin_count;
    std::optional<ValidationPayload> last_validation;
    std::optional<std::int64_t> last_validation_at_unix;
    Verdict<HealthCode> health{Tone::Unknown, HealthCode::NotChecked};
    InferenceCatalogPayload inference_catalog;
    std::optional<std::string> credential_error;
    std::vector<StartupFaultPayload> startup_faults;
    bool elevated = false;
    bool sync_in_flight = false;
    std::optional<CachedTokenPayload> cached_token;
    Verdict<TokenCode> token{Tone::Err, TokenCode::Missing};
    GatewayStatusPayload gateway_status;
    std::optional<VerifiedIdentityPayload> verified_identity;
    Verdict<IdentityCode> identity{Tone::Warn, IdentityCode::SignedOut};
    Tone cloud_tone = Tone::Unknown;
    Verdict<OverallCode> overall{Tone::Warn, OverallCode::NeedsSignIn};
    bool signed_in = false;
    std::optional<std::int64_t> last_probe_at_unix;
    ProxyStatsPayload proxy_stats;
    std::vector<McpAuthEntryPayload> mcp_auth;
    bool mcp_auth_probe_in_flight = false;
    Tone mcp_auth_tone = Tone::Warn;
    UpdatePayload update;
    std::optional<DeviceAction> pending_device_action;
    std::string app_name;
    std::string sign_in_label;
    std::string sign_in_hint;
    std::string docs_url;
    std::string contact_email;
    std::string pitch_head;
    std::string pitch_body;
    std::optional<std::string> demo_notice;
    // The nested part, written flat.
    std::vector<HostEntryPayload> host_apps;
    ProxyHealthPayload local_proxy;
    bool hosts_gated = false;
    json::Value agent_fleet = json::Value::object();
    bool agents_onboarded = false;
    FirstRunPayload first_run;
    friend bool operator==(const StatePayload&, const StatePayload&) = default;
};
void to_json(json::Value& out, const StatePayload& payload);

}  // namespace ostrel::gui::payload
