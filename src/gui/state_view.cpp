/*
 * Turns the GUI state and the drive status into what the page, the tray and the notifications
 * show. state_view works out the host verdicts and the last-sync flag once and passes them to both
 * health_verdict and overall_verdict, so the two judge the same facts. Those verdicts are ordered
 * or accumulated rules over their arguments and change no state. On the drive side, drive_report
 * derives the payload, tray line, conflicts and notices from a single status. The feed from
 * make_drive_feed calls it only when a new snapshot differs from the last one seen.
 */
#include "gui/state_view.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "context.hpp"
#include "gui/app.hpp"
#include "gui/drive_feed.hpp"
#include "gui/drive_notification.hpp"
#include "gui/hosts/resolve.hpp"
#include "i18n.hpp"

namespace ostrel::gui::command::general {

namespace {

using payload::Tone;
using payload::Verdict;
using agents::AgentAction;
using agents::AgentState;

// Floors instead of truncating, so fractions go to the earlier second also before 1970: 10.9 gives
// 10 and -0.5 gives -1.
std::int64_t view_unix_seconds(const rfc3339::Time& time) {
    return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t view_clamp_u32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// Looks at the verdict's action, whereas view_host_needs_care looks at its state. The two feed
// different verdicts, overall and health, so a change to one list does not carry over to the
// other.
bool view_asks_approval(const agents::AgentVerdict& verdict) {
    if (!verdict.action) return false;
    const auto action = *verdict.action;
    return action == AgentAction::UpdateAdmin || action == AgentAction::OpenDeviceManagement ||
           action == AgentAction::OfferAgain;
}

bool view_host_needs_care(const agents::AgentVerdict& verdict) {
    switch (verdict.state) {
        case AgentState::Attention:
        case AgentState::NeedsApproval:
        case AgentState::ApprovalExpired:
        case AgentState::NeedsAdminApproval:
        case AgentState::NeedsReapply:
        case AgentState::RestartNeeded: return true;
        // A state not listed above counts as needing no care, so a new AgentState stays out of the
        // health verdict until it is added here.
        default: return false;
    }
}

payload::HealthCode view_health_code(Tone tone) {
    switch (tone) {
        case Tone::Warn: return payload::HealthCode::Attention;
        case Tone::Err: return payload::HealthCode::Failing;
        // Ok, Probing and Unknown all end up here as Healthy. health_verdict therefore returns
        // NotChecked itself, before calling this, when it has nothing to judge.
        default: return payload::HealthCode::Healthy;
    }
}

}  // namespace

payload::ProxyStatsPayload proxy_stats(const context::OstrelContext& context) {
    const auto* served = context.proxy().served();
    // With no proxy being served the payload is value-initialised. Otherwise the values are filled
    // by position, so their order must follow the payload's fields. Each counter is loaded
    // separately, so the set is not a single-moment snapshot.
    if (!served) return {};
    const auto& stats = served->stats();
    return payload::ProxyStatsPayload{
        stats.forwarded_total.load(),   stats.messages_total.load(),  stats.tokens_in_total.load(),
        stats.tokens_out_total.load(),  stats.last_status.load(),     stats.last_latency_ms.load(),
        stats.last_forwarded_at_unix.load(),
    };
}

// Only a reachable gateway can confirm or reject a sign-in, so an identity kept from before is
// ignored while the gateway is unreachable. In the remaining gateway states a token file means
// verification is pending, and no token file means signed out.
Verdict<payload::IdentityCode> identity_verdict(const state::AppState& state) {
    using payload::IdentityCode;
    const auto& gateway = state.gateway_status.value;
    if (std::holds_alternative<payload::GatewayStatus::Reachable>(gateway)) {
        const auto& identity = state.verified_identity;
        // An identity that carries neither an email nor a user id does not count as signed in and
        // falls through to the checks below.
        if (identity && (identity->email || identity->user_id)) return {Tone::Ok, IdentityCode::SignedIn};
        if (state.credential_error || state.pat_present) return {Tone::Err, IdentityCode::TokenRejected};
        return {Tone::Warn, IdentityCode::SignedOut};
    }
    if (std::holds_alternative<payload::GatewayStatus::Unreachable>(gateway))
        return {Tone::Unknown, IdentityCode::GatewayUnreachable};
    if (state.pat_present) return {Tone::Probing, IdentityCode::Verifying};
    return {Tone::Warn, IdentityCode::SignedOut};
}

// The first matching rule wins, so the order is the priority. A running sync hides even an
// unreachable gateway, and a missing sign-in hides hosts waiting for approval.
Verdict<payload::OverallCode> overall_verdict(const state::AppState& state,
                                              const std::vector<agents::AgentVerdict>& verdicts,
                                              bool last_sync_needs_attention) {
    using payload::OverallCode;
    if (state.sync_in_flight) return {Tone::Probing, OverallCode::Syncing};
    const auto& gateway = state.gateway_status.value;
    if (std::holds_alternative<payload::GatewayStatus::Unreachable>(gateway)) return {Tone::Err, OverallCode::Offline};
    // Unreachable was handled above, so a gateway that is not reachable here has no settled answer
    // yet. It is shown as needing sign-in, the same as a reachable gateway without a verified
    // identity.
    if (!state.gateway_status.reachable() || !state.verified_identity) return {Tone::Warn, OverallCode::NeedsSignIn};
    if (std::any_of(verdicts.begin(), verdicts.end(), view_asks_approval))
        return {Tone::Warn, OverallCode::NeedsApproval};
    if (last_sync_needs_attention) return {Tone::Warn, OverallCode::Degraded};
    return {Tone::Ok, state.last_sync_summary ? OverallCode::Synced : OverallCode::Ready};
}

std::pair<payload::ValidationCode, Tone> severity_tone(const std::vector<payload::CheckLinePayload>& lines) {
    // Starting from Ok means an empty list of lines counts as passed.
    Tone tone = Tone::Ok;
    for (const auto& line : lines) tone = payload::worst(tone, line.tone);
    return {payload::code_for_tone(tone), tone};
}

Verdict<payload::HealthCode> health_verdict(const state::AppState& state,
                                            const std::vector<agents::AgentVerdict>& verdicts,
                                            bool last_sync_needs_attention) {
    // Empty means no source had anything to say, which is different from Ok. Only the last
    // validation can contribute a good tone; the other sources collect Warn or Err or nothing. So
    // a state without problems but also without a validation ends as NotChecked, not Healthy.
    std::optional<Tone> collected;
    const auto collect = [&](Tone tone) { collected = collected ? payload::worst(*collected, tone) : tone; };

    if (state.last_validation) {
        std::vector<payload::CheckLinePayload> lines;
        for (const auto& line : state.last_validation->lines) lines.push_back(payload::check_line_payload(line));
        collect(severity_tone(lines).second);
    }
    const auto& catalog = state.catalog;
    // A stale catalog already collects Warn, so its providers are not examined as well; an
    // unconfigured provider would add only the same tone.
    if (std::holds_alternative<state::GatewayProbeRecord::Stale>(catalog.freshness))
        collect(Tone::Warn);
    else if (std::any_of(catalog.providers.begin(), catalog.providers.end(),
                         [](const auto& provider) { return !provider.configured; }))
        collect(Tone::Warn);
    if (!state.startup_faults.empty() || state.credential_error) collect(Tone::Err);
    // An absent count, as after a failed folder listing, is treated as zero and raises nothing
    // here.
    if (state.malformed_plugin_count.value_or(0) != 0) collect(Tone::Err);
    if (last_sync_needs_attention) collect(Tone::Err);
    if (std::any_of(verdicts.begin(), verdicts.end(), view_host_needs_care)) collect(Tone::Warn);
    if (state.last_sync_report &&
        (!state.last_sync_report->host_warnings.empty() || !state.last_sync_report->diagnostics.empty()))
        collect(Tone::Warn);

    if (!collected) return {Tone::Unknown, payload::HealthCode::NotChecked};
    return {*collected, view_health_code(*collected)};
}

payload::InferenceCatalogPayload inference_catalog_payload(const state::GatewayProbeRecord& record) {
    payload::InferenceCatalogPayload out;
    // Two sets because the two lists remove duplicates independently. `seen` gives a model to the
    // first provider row that lists it, while `desktop_seen` guards the flat desktop list.
    std::set<std::string> seen;
    std::set<std::string> desktop_seen;
    for (const auto& provider : record.providers) {
        // Skipped before its models are marked as seen, so a provider without clients cannot take
        // a model away from a later row.
        if (provider.clients.empty()) continue;
        payload::CatalogProviderPayload row{provider.name, {}, provider.configured, {}, provider.config_issue};
        bool speaks_claude = false;
        for (const auto client : provider.clients) {
            row.clients.emplace_back(models::model_protocol::name(client));
            speaks_claude = speaks_claude || client == models::ModelProtocol::Claude;
        }
        for (const auto& model : provider.models)
            if (seen.insert(model).second) row.models.push_back(model);
        if (row.configured) {
            out.total += row.models.size();
            if (speaks_claude)
                for (const auto& model : provider.models)
                    if (desktop_seen.insert(model).second) out.desktop_models.push_back(model);
        }
        out.providers.push_back(std::move(row));
    }
    using State = payload::CatalogFreshnessPayload::State;
    if (const auto* stale = std::get_if<state::GatewayProbeRecord::Stale>(&record.freshness))
        out.freshness = {State::Stale, stale->since, stale->error};
    else if (std::holds_alternative<state::GatewayProbeRecord::Fresh>(record.freshness))
        out.freshness.state = State::Fresh;
    // Needs the final freshness and total, so it must follow both the provider loop and the
    // freshness branch. A record neither stale nor fresh keeps the payload's default freshness
    // state.
    out.verdict = payload::catalog_verdict(out.freshness, out.total);
    if (record.has_result) out.fetched_at_unix = record.fetched_at_unix;
    return out;
}

payload::StatePayload state_view(const state::AppState& state, const ViewSources& sources) {
    const auto& brand = sources.brand ? *sources.brand : brand::current();
    const auto host_verdicts = hosts::all_host_verdicts(state, sources.rows);
    // `verdicts` covers every host returned and feeds health and overall; `enabled_verdicts` keeps
    // only hosts that has_host accepts and feeds the agent fleet. A host that is not enabled can
    // therefore still affect the health tone.
    std::vector<agents::AgentVerdict> verdicts;
    std::vector<agents::AgentVerdict> enabled_verdicts;
    for (const auto& [kind, verdict] : host_verdicts) {
        verdicts.push_back(verdict);
        if (state::has_host(state, kind)) enabled_verdicts.push_back(verdict);
    }
    const bool needs_attention = hosts::last_sync_needs_attention(state, sources.rows.adapters);

    payload::StatePayload out;
    out.gateway_url = state.gateway_url;
    out.gateway_configured = state.gateway_configured;
    out.config_file = state.config_file;
    out.pat_file = state.pat_file;
    out.config_present = state.config_present;
    out.pat_present = state.pat_present;
    out.plugins_dir = state.plugins_dir;
    out.last_sync_summary = state.last_sync_summary;
    out.last_sync_report = state.last_sync_report;
    out.skill_count = state.skill_count;
    out.agent_count = state.agent_count;
    out.plugin_count = state.plugin_count;
    out.malformed_plugin_count = state.malformed_plugin_count;
    if (state.last_validation) out.last_validation = payload::validation_payload(*state.last_validation);
    out.last_validation_at_unix = state.last_validation_at_unix;
    out.health = health_verdict(state, verdicts, needs_attention);
    out.inference_catalog = inference_catalog_payload(state.catalog);
    out.credential_error = state.credential_error;
    out.startup_faults = state.startup_faults;
    out.elevated = state.elevated;
    out.sync_in_flight = state.sync_in_flight;
    out.cached_token = state.cached_token;
    out.token = payload::token_verdict(state.cached_token);
    out.gateway_status = payload::gateway_status_payload(state.gateway_status);
    out.verified_identity = state::verified_identity_view(state);
    out.identity = identity_verdict(state);
    // Reads the gateway_status and identity verdicts from `out`, so both must be assigned before
    // this line.
    out.cloud_tone = payload::cloud_tone(out.gateway_status.verdict.tone, out.identity.tone);
    out.overall = overall_verdict(state, verdicts, needs_attention);
    out.signed_in = payload::signed_in(state.verified_identity.has_value(), state.gateway_status);
    out.last_probe_at_unix = state.last_probe_at_unix;
    out.proxy_stats = sources.proxy_stats;
    // Only the server list is moved out; the probing flag and tone are separate members and stay
    // readable afterwards.
    auto mcp = state::mcp_view(state);
    out.mcp_auth = std::move(mcp.servers);
    out.mcp_auth_probe_in_flight = mcp.probing;
    out.mcp_auth_tone = mcp.tone;
    out.update = payload::update_payload(state.update);
    out.pending_device_action = state.pending_device_action;
    out.app_name = brand.display_name;
    out.sign_in_label = brand.sign_in_label;
    out.sign_in_hint = brand.sign_in_hint;
    out.docs_url = brand.docs_url;
    out.contact_email = brand.contact_email;
    out.pitch_head = brand.pitch_head;
    out.pitch_body = brand.pitch_body;
    if (brand.demo_notice) out.demo_notice = std::string(*brand.demo_notice);
    // Adapter rows come first and governed rows after them, each group in its source's order. Both
    // are limited to hosts that has_host accepts, and a governed host for which no row can be
    // built is left out.
    for (const auto* adapter : sources.rows.adapters)
        if (state::has_host(state, adapter->kind()))
            out.host_apps.push_back(hosts::adapter_row(state, *adapter, sources.rows));
    for (const auto* descriptor : hosts::resolve::governed_descriptors()) {
        if (!state::has_host(state, descriptor->kind)) continue;
        if (auto row = hosts::governed_row(state, descriptor->kind, sources.rows))
            out.host_apps.push_back(std::move(*row));
    }
    out.local_proxy = hosts::proxy_health_view(state.proxy_health);
    out.hosts_gated = payload::hosts_gated(state.last_sync_summary);
    out.agent_fleet = json::Value(agents::fleets(enabled_verdicts));
    out.agents_onboarded = state.agents_onboarded;
    out.first_run = state::first_run_payload(state);
    return out;
}

// Gathers the live sources, host rows and proxy counters, for the overload above. The null brand
// makes that overload use brand::current(). The app must already hold a context, since it is
// dereferenced here.
payload::StatePayload state_view(GuiApp& app, const state::AppState& state) {
    return state_view(state, ViewSources{hosts::row_sources(app), proxy_stats(*app.context()), nullptr});
}

payload::DriveStatusPayload drive_status_payload(const drive::status::DriveStatus& status) {
    using payload::DriveCode;
    payload::DriveStatusPayload out;
    // The first match wins: a disabled drive reads Off even with an error recorded, and an error
    // hides conflicts. The error text itself is still copied below in every case.
    if (!status.enabled)
        out.verdict = {Tone::Unknown, DriveCode::Off};
    else if (status.last_error)
        out.verdict = {Tone::Err, DriveCode::Error};
    else if (!status.conflicts.empty())
        out.verdict = {Tone::Warn, DriveCode::Conflicts};
    else if (status.pending_uploads > 0 || !status.synced_at)
        out.verdict = {Tone::Probing, DriveCode::Pending};
    else
        out.verdict = {Tone::Ok, DriveCode::Synced};
    if (status.root) out.root = payload::display_path(*status.root);
    if (status.synced_at) out.synced_at_unix = view_unix_seconds(*status.synced_at);
    out.pending_uploads = view_clamp_u32(status.pending_uploads);
    out.editing_count = view_clamp_u32(state::sum_entry_counts(status));
    for (const auto& conflict : status.conflicts)
        out.conflicts.push_back({conflict.path, conflict.sibling, conflict.head_revision_id.str(),
                                 view_unix_seconds(conflict.detected_at)});
    // Lists every editor entry and marks the editing ones with a flag, so this list can be longer
    // than editing_count.
    for (const auto& editor : status.editors)
        out.editors.push_back({editor.document_id, editor.path, editor.user_id,
                               editor.state == proxy::drive_signal::PresenceState::Editing,
                               view_unix_seconds(editor.seen_at)});
    out.last_error = status.last_error;
    return out;
}

}  // namespace ostrel::gui::command::general

// ---- the drive card's notices and the feed the event loop reads ----

namespace ostrel::gui {

namespace {

// Tries the path of the first matching proposal, then that of the first matching editor, and
// finally falls back to the id. A match without a path does not end the search; it moves on to the
// next source.
std::string drive_document_label(const drive::status::DriveStatus& status, const std::string& document_id) {
    const auto proposal = std::find_if(status.proposals.begin(), status.proposals.end(), [&](const auto& open) {
        return open.document_id.str() == document_id;
    });
    if (proposal != status.proposals.end() && proposal->path) return *proposal->path;
    const auto editor = std::find_if(status.editors.begin(), status.editors.end(),
                                     [&](const auto& seen) { return seen.document_id == document_id; });
    if (editor != status.editors.end() && editor->path) return *editor->path;
    return document_id;
}

}  // namespace

// Returns message ids and arguments, not finished text; drive_report turns them into words through
// drive_notice_fill. Any kind other than Proposal gets the shared wording, with an empty level
// when the entry has no detail.
DriveNotificationText drive_notification_text(const drive::status::DriveStatus& status,
                                              const drive::status::DriveActivity& entry) {
    auto document = drive_document_label(status, entry.document_id);
    if (entry.kind == drive::status::ActivityKind::Proposal)
        return {"drive-proposal-title", "drive-proposal-body", {{"from", entry.sender}, {"document", std::move(document)}}};
    return {"drive-shared-title",
            "drive-shared-body",
            {{"from", entry.sender}, {"document", std::move(document)}, {"level", entry.detail.value_or("")}}};
}

}  // namespace ostrel::gui

namespace ostrel::gui::state {

// Counts the editor entries in the Editing state; despite the name nothing is summed. The payload,
// tray line and report all use it, so they agree on the number, apart from the payload's 32-bit
// clamp. Someone editing two documents counts twice if listed twice.
std::uint64_t sum_entry_counts(const drive::status::DriveStatus& status) {
    return static_cast<std::uint64_t>(std::count_if(status.editors.begin(), status.editors.end(), [](const auto& editor) {
        return editor.state == proxy::drive_signal::PresenceState::Editing;
    }));
}

}  // namespace ostrel::gui::state

namespace ostrel::gui {

namespace {

// Compares snapshots rather than awaiting the watch: the timer step asks from the loop's
// thread and must never wait.
class WatchedDriveFeed final : public DriveFeed {
public:
    // The snapshot is taken through status_ because the parameter has been moved from by then, so
    // status_ must stay declared before seen_. The handle must not be null, which make_drive_feed
    // ensures. The starting status counts as already seen, so it is never reported by itself.
    explicit WatchedDriveFeed(std::shared_ptr<drive::status::DriveStatusHandle> status)
        : status_(std::move(status)), seen_(status_->snapshot()) {}

    // Changes between two calls merge into one report, and a change that is undone before the next
    // call gives none. seen_ is updated first, so the report describes exactly the status that
    // later calls compare against.
    std::optional<DriveReport> changed() override {
        auto now = status_->snapshot();
        if (now == seen_) return std::nullopt;
        seen_ = std::move(now);
        return drive_report(seen_);
    }

private:
    std::shared_ptr<drive::status::DriveStatusHandle> status_;
    drive::status::DriveStatus seen_;
};

class SilentDriveFeed final : public DriveFeed {
public:
    std::optional<DriveReport> changed() override { return std::nullopt; }
};

std::string drive_notice_fill(std::string_view id, const std::vector<std::pair<std::string_view, std::string>>& args) {
    std::vector<i18n::Arg> filled;
    for (const auto& [name, value] : args) filled.push_back({name, value});
    return i18n::fill(i18n::t(id), filled);
}

}  // namespace

std::string drive_tray_line(const drive::status::DriveStatus& status) {
    const auto code = command::general::drive_status_payload(status).verdict.code;
    // The message id is built from the verdict's word, so each DriveCode needs its own
    // "tray-drive-" message. Taking the code from drive_status_payload keeps the tray and the card
    // on the same priority order.
    auto line = i18n::t(fmt::format("tray-drive-{}", payload::word(code)));
    const auto editing = state::sum_entry_counts(status);
    if (editing == 0) return line;
    const auto count = std::to_string(editing);
    // The finished status line becomes an argument of a second message, so a translation decides
    // where the count stands.
    return i18n::t_args("tray-editing-count", {{"line", line}, {"count", count}});
}

DriveReport drive_report(const drive::status::DriveStatus& status) {
    DriveReport report;
    report.payload = json::Value(command::general::drive_status_payload(status));
    report.tray_line = drive_tray_line(status);
    for (const auto& conflict : status.conflicts) report.conflicts.push_back({conflict.path, conflict.sibling});
    report.editing = state::sum_entry_counts(status);
    // Every activity entry in the status gives a notice in each report, not just entries added
    // since the last one. An entry still listed at the next change comes again with its
    // sequence_id.
    for (const auto& entry : status.activity) {
        const auto text = drive_notification_text(status, entry);
        report.notices.push_back(
            {entry.sequence_id, drive_notice_fill(text.title_id, {}), drive_notice_fill(text.body_id, text.args)});
    }
    return report;
}

std::unique_ptr<DriveFeed> make_drive_feed(std::shared_ptr<drive::status::DriveStatusHandle> status) {
    // Without a status handle the caller still gets a usable feed, one that never reports a
    // change, so it need not test for null.
    if (!status) return std::make_unique<SilentDriveFeed>();
    return std::make_unique<WatchedDriveFeed>(std::move(status));
}

}  // namespace ostrel::gui
