/*
 * Turns the GUI's state into the JSON the page reads. Word tables give enums their text, small
 * functions derive tones, verdicts and flags from raw values, and the to_json functions write the
 * payload structs key by key. The converters work out no verdicts of their own, so tones, verdicts
 * and flags must be filled in before a payload is converted. The largest converter, for
 * StatePayload, nests many of the others. Nothing here keeps state between calls.
 */
#include "gui/payload.hpp"

#include <algorithm>
#include <array>

#include "identifiers/text.hpp"
#include "models/enum_text.hpp"
#include "overloaded.hpp"

namespace ostrel::gui::payload {

namespace {

using models::detail::enum_text;
using proxy::mcp_probe::McpAuthState;

// enum_text gets only a value and its table, so the words must stand in the order of the
// enumerators, and the two have to change together. The stated size catches an extra word at
// compile time, but a dropped one compiles and leaves an empty string_view at the end.
constexpr std::array<std::string_view, 5> kToneWords = {"ok", "unknown", "probing", "warn", "err"};
constexpr std::array<std::string_view, 4> kReachabilityWords = {"unknown", "probing", "reachable", "unreachable"};
constexpr std::array<std::string_view, 7> kOverallWords = {"syncing", "offline", "synced",       "needs-approval",
                                                           "degraded", "ready",  "needs-sign-in"};
constexpr std::array<std::string_view, 3> kTokenWords = {"missing", "expiring", "valid"};
constexpr std::array<std::string_view, 4> kHealthWords = {"not-checked", "healthy", "attention", "failing"};
constexpr std::array<std::string_view, 5> kIdentityWords = {"gateway-unreachable", "verifying", "signed-in",
                                                            "token-rejected", "signed-out"};
constexpr std::array<std::string_view, 5> kDriveWords = {"off", "synced", "pending", "conflicts", "error"};
constexpr std::array<std::string_view, 4> kCatalogWords = {"waiting", "ready", "empty", "stale"};
// These are the last three words of kHealthWords, but each sits one place earlier: "healthy" is at
// index 0 here and at index 1 there, so the two tables cannot stand in for each other.
constexpr std::array<std::string_view, 3> kValidationWords = {"healthy", "attention", "failing"};
constexpr std::array<std::string_view, 5> kProfilePresenceWords = {"absent", "partial", "installed", "stale",
                                                                   "unverifiable"};
constexpr std::array<std::string_view, 3> kAppPresenceWords = {"installed", "not-installed", "unknown"};
constexpr std::array<std::string_view, 6> kFirstRunPhaseWords = {"idle",     "probing",  "installing",
                                                                 "syncing",  "complete", "failed"};
constexpr std::array<std::string_view, 7> kFirstRunStatusWords = {"pending", "probing", "generating", "installing",
                                                                  "done",    "failed",  "skipped"};
constexpr std::array<std::string_view, 3> kDeviceActionWords = {"disconnect", "purge", "remove-application"};
constexpr std::array<std::string_view, 2> kAppKindWords = {"desktop-app", "cli-tool"};
constexpr std::array<std::string_view, 5> kConfigFormatWords = {"json", "toml", "yaml", "plist", "reg"};
constexpr std::array<std::string_view, 2> kSurfaceWords = {"local-profile", "sync-only"};
constexpr std::array<std::string_view, 4> kCheckLevelWords = {"ok", "warn", "fail", "info"};
// No word() overload uses this table; the converter of CatalogFreshnessPayload reads it directly.
constexpr std::array<std::string_view, 3> kFreshnessWords = {"unknown", "fresh", "stale"};

// Writes null for an empty optional, so the key is still present and the page can tell "no value"
// from an unknown field. Both branches build a json::Value because the two sides of the
// conditional need a common type.
template <class T>
json::Value optional_value(const std::optional<T>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace

// The overload is chosen by the enum's type at compile time, so words that several tables share,
// such as "stale" or "ready", cannot be looked up in the wrong one.
std::string_view word(Tone v) { return enum_text(v, kToneWords); }
std::string_view word(GatewayReachability v) { return enum_text(v, kReachabilityWords); }
std::string_view word(OverallCode v) { return enum_text(v, kOverallWords); }
std::string_view word(TokenCode v) { return enum_text(v, kTokenWords); }
std::string_view word(HealthCode v) { return enum_text(v, kHealthWords); }
std::string_view word(IdentityCode v) { return enum_text(v, kIdentityWords); }
std::string_view word(DriveCode v) { return enum_text(v, kDriveWords); }
std::string_view word(CatalogCode v) { return enum_text(v, kCatalogWords); }
std::string_view word(ValidationCode v) { return enum_text(v, kValidationWords); }
std::string_view word(ProfilePresence v) { return enum_text(v, kProfilePresenceWords); }
std::string_view word(AppPresence v) { return enum_text(v, kAppPresenceWords); }
std::string_view word(FirstRunPhase v) { return enum_text(v, kFirstRunPhaseWords); }
std::string_view word(FirstRunStatus v) { return enum_text(v, kFirstRunStatusWords); }
std::string_view word(DeviceAction v) { return enum_text(v, kDeviceActionWords); }
std::string_view word(AppKind v) { return enum_text(v, kAppKindWords); }
std::string_view word(ConfigFormat v) { return enum_text(v, kConfigFormatWords); }
std::string_view word(Surface v) { return enum_text(v, kSurfaceWords); }
// This overload and the next take the text from the module that owns the enum, so there is no
// second table here to keep in step.
std::string_view word(proxy_probe::http::HealthState v) { return proxy_probe::http::state_word(v); }
std::string_view word(McpAuthState v) { return proxy::mcp_probe::text(v); }
std::string_view word(validate::CheckLevel v) { return enum_text(v, kCheckLevelWords); }

// Reads with the same table that word() writes from, so both directions agree. Renaming a word
// changes both at once, and text saved with the old word then no longer matches.
std::expected<FirstRunStatus, json::Error> json_read(const json::Value& v, json::Tag<FirstRunStatus>) {
    return models::detail::read_enum_text<FirstRunStatus>(v, kFirstRunStatusWords);
}

// Relies on the order in which Tone declares its enumerators, since std::max compares their
// underlying values. In the order of kToneWords that runs ok, unknown, probing, warn, err, so
// worst(Unknown, Warn) is Warn. Reordering the enum would change each verdict built on this.
Tone worst(Tone a, Tone b) { return std::max(a, b); }

// native() returns the platform's own string type, wide characters on Windows and plain char on
// POSIX, so utf8_lossy has to accept whichever the build uses.
std::string display_path(const std::filesystem::path& path) { return identifiers::utf8_lossy(path.native()); }

// An indent of -1 gives compact output on one line. The replace handler puts U+FFFD in place of
// invalid UTF-8, where the library's default handler would throw.
std::string text(const json::Value& value) { return value.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

// ---- gateway and credential ----

void to_json(json::Value& out, const GatewayStatusPayload& payload) {
    out = json::Value::object();
    // The verdict goes into the payload's own object here, while other payloads nest it under a
    // "verdict" key. The object is created first so that nothing left in `out` survives.
    put_flat(out, payload.verdict);
    out["settled"] = payload.settled;
    // latency_ms and reason are left out when absent, not written as null, so the page has to test
    // for the key.
    if (payload.latency_ms) out["latency_ms"] = *payload.latency_ms;
    if (payload.reason) out["reason"] = *payload.reason;
}

// Maps each alternative of the status to fixed values. Only Reachable and Unreachable count as
// settled; the first alone carries a latency, the second alone a reason. There is no catch-all
// handler, so a new alternative needs its own before this compiles.
GatewayStatusPayload gateway_status_payload(const GatewayStatus& status) {
    using G = GatewayReachability;
    return std::visit(
        Overloaded{
            [](const GatewayStatus::Unknown&) { return GatewayStatusPayload{{Tone::Unknown, G::Unknown}, false, {}, {}}; },
            [](const GatewayStatus::Probing&) { return GatewayStatusPayload{{Tone::Probing, G::Probing}, false, {}, {}}; },
            [](const GatewayStatus::Reachable& r) {
                return GatewayStatusPayload{{Tone::Ok, G::Reachable}, true, r.latency_ms, {}};
            },
            [](const GatewayStatus::Unreachable& u) {
                return GatewayStatusPayload{{Tone::Err, G::Unreachable}, true, {}, u.reason};
            },
        },
        status.value);
}

void to_json(json::Value& out, const CachedTokenPayload& payload) {
    out = json::Value::object();
    out["ttl_seconds"] = payload.ttl_seconds;
    out["length"] = payload.length;
}

// The tone and code come from whether a token is cached and how many seconds it has left. No token
// is an error, while a cached one with 0 seconds left is still Expiring, not Missing.
Verdict<TokenCode> token_verdict(const std::optional<CachedTokenPayload>& cached) {
    if (!cached) return {Tone::Err, TokenCode::Missing};
    // The limit itself counts as valid: 599 seconds gives Expiring, 600 gives Valid.
    if (cached->ttl_seconds < 600) return {Tone::Warn, TokenCode::Expiring};
    return {Tone::Ok, TokenCode::Valid};
}

void to_json(json::Value& out, const VerifiedIdentityPayload& payload) {
    out = json::Value::object();
    out["email"] = optional_value(payload.email);
    out["user_id"] = optional_value(payload.user_id);
    out["tenant_id"] = optional_value(payload.tenant_id);
    out["exp_unix"] = optional_value(payload.exp_unix);
    // Unlike the four fields above, the time of verification has no empty case in this payload.
    out["verified_at_unix"] = payload.verified_at_unix;
}

// An identity alone is not enough: with the gateway unknown, probing or unreachable the user does
// not count as signed in.
bool signed_in(bool identity_present, const GatewayStatus& status) { return identity_present && status.reachable(); }

// Depends only on whether a summary exists, not on what it says; an empty string counts as much as
// a long one.
bool hosts_gated(const std::optional<std::string>& last_sync_summary) { return last_sync_summary.has_value(); }

// The worse of the two decides, so a gateway at Ok with an identity at Warn gives Warn.
Tone cloud_tone(Tone gateway, Tone identity) { return worst(gateway, identity); }

void to_json(json::Value& out, const StartupFaultPayload& payload) {
    out = json::Value::object();
    out["component"] = payload.component;
    out["error"] = payload.error;
}

void to_json(json::Value& out, const ProxyStatsPayload& payload) {
    out = json::Value::object();
    out["forwarded_total"] = payload.forwarded_total;
    out["messages_total"] = payload.messages_total;
    out["tokens_in_total"] = payload.tokens_in_total;
    out["tokens_out_total"] = payload.tokens_out_total;
    out["last_status"] = payload.last_status;
    out["last_latency_ms"] = payload.last_latency_ms;
    out["last_forwarded_at_unix"] = payload.last_forwarded_at_unix;
}

void to_json(json::Value& out, const ProxyHealthPayload& payload) {
    // The probe's own fields are written one level up, beside verdict and governing, so the page
    // finds no nested "health" object here.
    const auto& health = payload.health;
    out = json::Value::object();
    out["url"] = optional_value(health.url);
    out["state"] = word(health.state);
    out["http_status"] = optional_value(health.http_status);
    out["latency_ms"] = optional_value(health.latency_ms);
    out["error"] = optional_value(health.error);
    out["probed_at_unix"] = health.probed_at_unix;
    out["verdict"] = payload.verdict;
    out["governing"] = payload.governing;
}

// ---- MCP ----

void to_json(json::Value& out, const McpAuthEntryPayload& payload) {
    // The entry has to be written first: a converter that begins by assigning a new object, as the
    // others here do, would wipe out any keys added before it ran.
    to_json(out, payload.entry);
    out["verdict"] = payload.verdict;
    out["needs_sign_in"] = payload.needs_sign_in;
    out["conclusive"] = payload.conclusive;
    out["shows_tools"] = payload.shows_tools;
    out["desktop_tools_unlisted"] = payload.desktop_tools_unlisted;
}

void to_json(json::Value& out, const McpAuthPayload& payload) {
    out = json::Value::object();
    // The library converts the list by calling the entry's own to_json for each element, so a key
    // added there shows up here without further change.
    out["servers"] = payload.servers;
    out["probing"] = payload.probing;
    out["tone"] = word(payload.tone);
}

// Tells whether a probe's state says something definite about the server. The four listed states
// mean that the answer could not be had. The default makes a newly added state conclusive, and
// mcp_state_tone then shows it as Err until it is listed in one of the two functions.
bool mcp_state_conclusive(McpAuthState state) {
    switch (state) {
        case McpAuthState::Unknown:
        case McpAuthState::ProxyUnreachable:
        case McpAuthState::ProbeTimeout:
        case McpAuthState::LocalError:
            return false;
        default:
            return true;
    }
}

// The order of the tests matters. Authenticated and NoServers are both conclusive, so they must be
// picked out before the last line, which turns each remaining conclusive state into Err. An
// inconclusive one such as ProbeTimeout becomes Unknown, so a failed probe is not shown as a fault
// of the server.
Tone mcp_state_tone(McpAuthState state) {
    if (state == McpAuthState::Authenticated) return Tone::Ok;
    if (state == McpAuthState::NoServers) return Tone::Warn;
    if (!mcp_state_conclusive(state)) return Tone::Unknown;
    return Tone::Err;
}

// Derives the page's flags from the entry's state alone, except desktop_tools_unlisted, which is
// an exact match of the entry's id against the given list. The two states that ask for a sign-in
// are also conclusive, so such an entry has the tone Err as well.
McpAuthEntryPayload mcp_auth_entry(const proxy::mcp_probe::McpServerAuth& entry,
                                   const std::vector<std::string>& desktop_unlisted) {
    const auto state = entry.state;
    return McpAuthEntryPayload{
        .entry = entry,
        .verdict = {mcp_state_tone(state), state},
        .needs_sign_in = state == McpAuthState::GatewayUnauthorized || state == McpAuthState::NotRegistered,
        .conclusive = mcp_state_conclusive(state),
        .shows_tools = state == McpAuthState::Authenticated,
        .desktop_tools_unlisted =
            std::find(desktop_unlisted.begin(), desktop_unlisted.end(), entry.id) != desktop_unlisted.end(),
    };
}

// The probe flag counts only while there are no entries; once there are some, their tones decide
// even during a new probe. For example, one entry at Ok and one at Unknown give Unknown, and a
// third at Err gives Err.
Tone mcp_auth_tone(const std::vector<McpAuthEntryPayload>& entries, bool probe_in_flight) {
    if (entries.empty()) return probe_in_flight ? Tone::Probing : Tone::Warn;
    // Starts from the mildest tone, so the result is Ok only when each entry is Ok.
    Tone tone = Tone::Ok;
    for (const auto& entry : entries) tone = worst(tone, entry.verdict.tone);
    return tone;
}

// ---- update, validation ----

void to_json(json::Value& out, const UpdatePayload& payload) {
    // The update state writes itself into `out` first and the derived keys are added beside it;
    // the other way round they could be overwritten.
    handlers::update::to_json(out, payload.state);
    out["tone"] = word(payload.tone);
    out["can_install"] = payload.can_install;
    out["can_restart"] = payload.can_restart;
    out["in_progress"] = payload.in_progress;
}

// Derives the tone and the button flags from the update's phase. A phase sets only the flags that
// apply to it, and the others keep the payload's defaults. Available and Ready share the tone Warn
// because both wait for the user, one to install and the other to restart.
UpdatePayload update_payload(const handlers::update::UpdateUiState& state) {
    namespace u = handlers::update;
    UpdatePayload out;
    out.state = state;
    // Each phase has its own handler and there is no catch-all, so adding a phase stops this from
    // compiling until its tone and flags are chosen.
    std::visit(Overloaded{
                   [&](const u::Unknown&) { out.tone = Tone::Unknown; },
                   [&](const u::Current&) { out.tone = Tone::Ok; },
                   [&](const u::Available&) {
                       out.tone = Tone::Warn;
                       out.can_install = true;
                   },
                   [&](const u::Downloading&) {
                       out.tone = Tone::Probing;
                       out.in_progress = true;
                   },
                   [&](const u::Installing&) {
                       out.tone = Tone::Probing;
                       out.in_progress = true;
                   },
                   [&](const u::Ready&) {
                       out.tone = Tone::Warn;
                       out.can_restart = true;
                   },
                   [&](const u::Failed&) { out.tone = Tone::Err; },
               },
               state.phase);
    return out;
}

void to_json(json::Value& out, const CheckLinePayload& payload) {
    out = json::Value::object();
    out["tone"] = word(payload.tone);
    out["level"] = word(payload.level);
    out["label"] = payload.label;
    out["value"] = payload.value;
}

// Gives a check line its tone and keeps the level beside it, since the tone alone does not name
// the level. Info maps to Unknown, not Ok, which also affects the report's overall tone.
CheckLinePayload check_line_payload(const validate::CheckLine& line) {
    using L = validate::CheckLevel;
    // The switch has no default, so a level outside the four would keep this starting value.
    Tone tone = Tone::Unknown;
    switch (line.level) {
        case L::Ok: tone = Tone::Ok; break;
        case L::Warn: tone = Tone::Warn; break;
        case L::Fail: tone = Tone::Err; break;
        case L::Info: tone = Tone::Unknown; break;
    }
    return {tone, line.level, line.label, line.value};
}

void to_json(json::Value& out, const ValidationPayload& payload) {
    out = json::Value::object();
    out["lines"] = payload.lines;
    out["any_failed"] = payload.any_failed;
    out["verdict"] = payload.verdict;
}

// Only Err and Warn have codes of their own; Ok, Unknown and Probing all come out as Healthy.
ValidationCode code_for_tone(Tone tone) {
    if (tone == Tone::Err) return ValidationCode::Failing;
    if (tone == Tone::Warn) return ValidationCode::Attention;
    return ValidationCode::Healthy;
}

// Converts the lines and folds their tones into one verdict. Lines at Ok, Info and Warn have the
// tones Ok, Unknown and Warn, so the verdict is Warn with Attention. With only Ok and Info lines
// the tone is Unknown and the code Healthy. A report without lines gives Ok and Healthy.
ValidationPayload validation_payload(const validate::ValidationReport& report) {
    ValidationPayload out;
    // Taken from the report as it stands, not worked out from the lines, so it is independent of
    // the verdict below.
    out.any_failed = report.any_failed;
    Tone tone = Tone::Ok;
    for (const auto& line : report.lines) {
        out.lines.push_back(check_line_payload(line));
        tone = worst(tone, out.lines.back().tone);
    }
    out.verdict = {tone, code_for_tone(tone)};
    return out;
}

// ---- catalog ----

void to_json(json::Value& out, const CatalogProviderPayload& payload) {
    out = json::Value::object();
    out["name"] = payload.name;
    out["clients"] = payload.clients;
    out["configured"] = payload.configured;
    out["models"] = payload.models;
    out["config_issue"] = optional_value(payload.config_issue);
}

void to_json(json::Value& out, const CatalogFreshnessPayload& payload) {
    out = json::Value::object();
    out["state"] = enum_text(payload.state, kFreshnessWords);
    // Only a stale catalog has a start time and an error to tell; in the other states both keys
    // are missing, not null.
    if (payload.state != CatalogFreshnessPayload::State::Stale) return;
    out["since_unix"] = payload.since_unix;
    out["error"] = payload.error;
}

void to_json(json::Value& out, const InferenceCatalogPayload& payload) {
    out = json::Value::object();
    out["providers"] = payload.providers;
    // The total is a field of its own and is not counted from the providers here, so whoever fills
    // the payload must keep the two in agreement.
    out["total"] = payload.total;
    out["desktop_models"] = payload.desktop_models;
    out["freshness"] = payload.freshness;
    out["verdict"] = payload.verdict;
    out["fetched_at_unix"] = optional_value(payload.fetched_at_unix);
}

// The total matters only for a fresh catalog: Fresh with 3 models is Ready, Fresh with 0 is Empty.
// A stale catalog stays Stale at any total, and an unknown one is Waiting, so an empty list is not
// reported before a fetch has settled the question.
Verdict<CatalogCode> catalog_verdict(const CatalogFreshnessPayload& freshness, std::uint64_t total) {
    using S = CatalogFreshnessPayload::State;
    switch (freshness.state) {
        case S::Unknown: return {Tone::Unknown, CatalogCode::Waiting};
        case S::Fresh: return total > 0 ? Verdict<CatalogCode>{Tone::Ok, CatalogCode::Ready}
                                        : Verdict<CatalogCode>{Tone::Warn, CatalogCode::Empty};
        // Leaves the switch for the return below, which also gives a result for a value outside
        // the three states.
        case S::Stale: break;
    }
    return {Tone::Warn, CatalogCode::Stale};
}

// ---- hosts ----

void to_json(json::Value& out, const HostHealthPayload& payload) {
    out = json::Value::object();
    out["profile"] = payload.profile;
    out["missing_required"] = payload.missing_required;
    out["app"] = payload.app;
    // Null means that nothing is known about the process, which the page must not read as "not
    // running".
    out["host_running"] = optional_value(payload.host_running);
    out["probe_error"] = optional_value(payload.probe_error);
    out["host_processes"] = payload.host_processes;
    out["inference_models"] = payload.inference_models;
    out["inference_models_error"] = optional_value(payload.inference_models_error);
    out["probed_at_unix"] = payload.probed_at_unix;
}

void to_json(json::Value& out, const CoworkSessionPayload& payload) {
    out = json::Value::object();
    out["org"] = payload.org;
    out["path"] = payload.path;
    out["source"] = payload.source;
}

void to_json(json::Value& out, const HostEntryPayload& payload) {
    out = json::Value::object();
    // Written by the same function as host_id in the first-run payload, so the page can match a
    // host's entry to its place in the run by comparing the two strings.
    out["id"] = models::host_kind::id(payload.id);
    out["display_name"] = payload.display_name;
    out["kind"] = word(payload.kind);
    out["description"] = payload.description;
    out["icon"] = payload.icon;
    out["config_format"] = word(payload.config_format);
    out["download_url"] = payload.download_url;
    out["install_action_label"] = payload.install_action_label;
    out["can_open"] = payload.can_open;
    out["can_verify"] = payload.can_verify;
    out["can_repair"] = payload.can_repair;
    out["can_open_config"] = payload.can_open_config;
    out["can_remove"] = payload.can_remove;
    out["probe_in_flight"] = payload.probe_in_flight;
    out["enabled"] = payload.enabled;
    out["last_generated_profile"] = optional_value(payload.last_generated_profile);
    // Null when the host has no health result, so the page has to check this before reading any
    // field inside it.
    out["health"] = optional_value(payload.health);
    out["compatible_models"] = payload.compatible_models;
    out["models_checked"] = payload.models_checked;
    out["compatible_models_available"] = payload.compatible_models_available;
    out["unconfigured_providers"] = payload.unconfigured_providers;
    out["model_protocols"] = payload.model_protocols;
    out["model_protocols_overridden"] = payload.model_protocols_overridden;
    out["cowork_session"] = optional_value(payload.cowork_session);
    out["surface"] = word(payload.surface);
    out["verdict"] = payload.verdict;
}

// ---- drive ----

void to_json(json::Value& out, const DriveConflictPayload& payload) {
    out = json::Value::object();
    out["path"] = payload.path;
    out["sibling"] = payload.sibling;
    out["head_revision_id"] = payload.head_revision_id;
    out["detected_at_unix"] = payload.detected_at_unix;
}

void to_json(json::Value& out, const DriveEditorPayload& payload) {
    out = json::Value::object();
    out["document_id"] = payload.document_id;
    out["path"] = optional_value(payload.path);
    out["user_id"] = payload.user_id;
    out["editing"] = payload.editing;
    out["seen_at_unix"] = payload.seen_at_unix;
}

void to_json(json::Value& out, const DriveStatusPayload& payload) {
    out = json::Value::object();
    out["verdict"] = payload.verdict;
    out["root"] = optional_value(payload.root);
    out["synced_at_unix"] = optional_value(payload.synced_at_unix);
    out["pending_uploads"] = payload.pending_uploads;
    // Sent as its own number beside the editors; this converter does not count the list.
    out["editing_count"] = payload.editing_count;
    out["conflicts"] = payload.conflicts;
    out["editors"] = payload.editors;
    out["last_error"] = optional_value(payload.last_error);
}

// ---- profile ----

void to_json(json::Value& out, const ProfileIdentity& payload) {
    out = json::Value::object();
    out["email"] = optional_value(payload.email);
    out["user_id"] = optional_value(payload.user_id);
    out["tenant_id"] = optional_value(payload.tenant_id);
    out["display_name"] = optional_value(payload.display_name);
    out["provider"] = optional_value(payload.provider);
    out["roles"] = payload.roles;
    out["exp_unix"] = optional_value(payload.exp_unix);
    // Can be null here, although VerifiedIdentityPayload writes the same key without an empty
    // case, so code that reads both must allow for it.
    out["verified_at_unix"] = optional_value(payload.verified_at_unix);
    out["token_length"] = optional_value(payload.token_length);
    out["token_ttl_seconds"] = optional_value(payload.token_ttl_seconds);
    // Stays under its own key and is not merged in, so nothing inside it can replace one of the
    // named fields.
    out["extra"] = payload.extra;
}

void to_json(json::Value& out, const ProfileView& payload) {
    out = json::Value::object();
    out["gateway"] = payload.gateway;
    out["identity"] = payload.identity;
    out["ostrel_profile"] = payload.ostrel_profile;
    out["usage"] = payload.usage;
}

// ---- first run ----

void to_json(json::Value& out, const FirstRunHostPayload& payload) {
    out = json::Value::object();
    out["host_id"] = models::host_kind::id(payload.host_id);
    out["display_name"] = payload.display_name;
    // Uses the table that json_read for FirstRunStatus reads, so a status written here can be read
    // back.
    out["status"] = word(payload.status);
    out["error"] = optional_value(payload.error);
}

void to_json(json::Value& out, const FirstRunPayload& payload) {
    out = json::Value::object();
    out["active"] = payload.active;
    out["done"] = payload.done;
    out["phase"] = word(payload.phase);
    out["sync"] = word(payload.sync);
    out["error"] = optional_value(payload.error);
    out["hosts"] = payload.hosts;
}

// ---- the snapshot ----

void to_json(json::Value& out, const StatePayload& p) {
    // Assigning a new object drops whatever `out` held, so each snapshot stands alone and no key
    // from an earlier one lingers.
    out = json::Value::object();
    out["gateway_url"] = p.gateway_url;
    out["gateway_configured"] = p.gateway_configured;
    out["config_file"] = p.config_file;
    out["pat_file"] = p.pat_file;
    out["config_present"] = p.config_present;
    out["pat_present"] = p.pat_present;
    out["plugins_dir"] = optional_value(p.plugins_dir);
    out["last_sync_summary"] = optional_value(p.last_sync_summary);
    out["last_sync_report"] = optional_value(p.last_sync_report);
    out["skill_count"] = optional_value(p.skill_count);
    out["agent_count"] = optional_value(p.agent_count);
    out["plugin_count"] = optional_value(p.plugin_count);
    out["malformed_plugin_count"] = optional_value(p.malformed_plugin_count);
    out["last_validation"] = optional_value(p.last_validation);
    out["last_validation_at_unix"] = optional_value(p.last_validation_at_unix);
    out["health"] = p.health;
    out["inference_catalog"] = p.inference_catalog;
    // The only key of the snapshot that disappears when empty; the other optional fields are sent
    // as null.
    if (p.credential_error) out["credential_error"] = *p.credential_error;
    out["startup_faults"] = p.startup_faults;
    out["elevated"] = p.elevated;
    out["sync_in_flight"] = p.sync_in_flight;
    out["cached_token"] = optional_value(p.cached_token);
    out["token"] = p.token;
    out["gateway_status"] = p.gateway_status;
    out["verified_identity"] = optional_value(p.verified_identity);
    out["identity"] = p.identity;
    // Like signed_in, hosts_gated and mcp_auth_tone, this is copied as given. Changing an input
    // such as gateway_status without working these out again would send the page a snapshot that
    // contradicts itself.
    out["cloud_tone"] = word(p.cloud_tone);
    out["overall"] = p.overall;
    out["signed_in"] = p.signed_in;
    out["last_probe_at_unix"] = optional_value(p.last_probe_at_unix);
    out["proxy_stats"] = p.proxy_stats;
    out["mcp_auth"] = p.mcp_auth;
    out["mcp_auth_probe_in_flight"] = p.mcp_auth_probe_in_flight;
    out["mcp_auth_tone"] = word(p.mcp_auth_tone);
    out["update"] = p.update;
    out["pending_device_action"] = optional_value(p.pending_device_action);
    out["app_name"] = p.app_name;
    out["sign_in_label"] = p.sign_in_label;
    out["sign_in_hint"] = p.sign_in_hint;
    out["docs_url"] = p.docs_url;
    out["contact_email"] = p.contact_email;
    out["pitch_head"] = p.pitch_head;
    out["pitch_body"] = p.pitch_body;
    out["demo_notice"] = optional_value(p.demo_notice);
    out["host_apps"] = p.host_apps;
    out["local_proxy"] = p.local_proxy;
    out["hosts_gated"] = p.hosts_gated;
    out["agent_fleet"] = p.agent_fleet;
    out["agents_onboarded"] = p.agents_onboarded;
    out["first_run"] = p.first_run;
}

}  // namespace ostrel::gui::payload
