/*
 * Builds what the page shows for each host from a state snapshot plus the RowSources gathered
 * outside it. A row starts in host_row, which picks the adapter path or the descriptor path; each
 * path collects its facts, fills a verdict input and lets the agents code judge it. The adapter
 * path also draws on the model catalog and, for Claude Desktop, on the Cowork session. The
 * functions that take a state only read it, so rows and verdicts made from the same snapshot agree
 * on the state they saw.
 */
#include "gui/hosts/rows.hpp"

#include <algorithm>
#include <set>

#include "gui/app.hpp"
#include "gui/hosts/resolve.hpp"
#include "install/managed_mcp.hpp"
#include "integration/cowork_plugins/session.hpp"
#include "integration/reapply/host.hpp"
#include "integration/reapply/profile_inputs.hpp"

namespace ostrel::gui::hosts {

namespace {

namespace agents = command::agents;
using integration::HostRunning;
using integration::InstalledState;
using integration::ProfileState;
using payload::Tone;
using proxy_probe::http::HealthState;

// The variant index is cast straight to the enum, so the alternatives of ProfileState and the
// values of ProfilePresence must stay in the same order. Reordering one alone would still compile
// and mislabel profiles.
payload::ProfilePresence row_profile_presence(const ProfileState& profile) {
    return static_cast<payload::ProfilePresence>(profile.value.index());
}

Tone row_profile_tone(payload::ProfilePresence presence) {
    using P = payload::ProfilePresence;
    switch (presence) {
        case P::Absent: return Tone::Err;
        case P::Installed: return Tone::Ok;
        // A profile that exists but is incomplete, outdated or uncheckable leaves the switch for
        // the warning tone; only a missing one is an error.
        case P::Partial:
        case P::Stale:
        case P::Unverifiable: break;
    }
    return Tone::Warn;
}

payload::Verdict<payload::AppPresence> row_app_verdict(InstalledState installed) {
    using A = payload::AppPresence;
    switch (installed) {
        case InstalledState::Installed: return {Tone::Ok, A::Installed};
        // A missing app gets the neutral tone, not an error, since a user need not have every host
        // installed. A failed detection is what warns.
        case InstalledState::NotInstalled: return {Tone::Unknown, A::NotInstalled};
        case InstalledState::Unknown: break;
    }
    return {Tone::Warn, A::Unknown};
}

// What the row and the verdict of Claude Desktop learn from its Cowork session.
struct RowCoworkLookup {
    std::optional<payload::CoworkSessionPayload> session;
    bool ambiguous = false;
};

// For other hosts the lookup returns empty without touching the session directories. For Claude
// Desktop there are three outcomes: an error, which gives no session and sets the flag only for
// the Ambiguous kind; success without a session, which gives an empty result; and a session, whose
// payload carries the directory name, its full path and the source it was chosen by.
RowCoworkLookup row_cowork_lookup(HostKind kind, const platform::Environment& env) {
    if (kind != HostKind::ClaudeDesktop) return {};
    namespace cowork = integration::cowork_plugins;
    const auto resolved = cowork::session_dir(env);
    if (!resolved)
        return {std::nullopt, std::holds_alternative<cowork::CoworkSessionError::Ambiguous>(resolved.error().value)};
    // The result is an optional inside an expected: the first dereference passes the error check,
    // the second reaches the session.
    if (!*resolved) return {};
    const auto& chosen = **resolved;
    return {payload::CoworkSessionPayload{payload::display_path(chosen.session.path.filename()),
                                          payload::display_path(chosen.session.path),
                                          std::string(cowork::text(chosen.source))},
            false};
}

std::vector<sync::HostFailure> row_host_failures(const state::AppState& state, HostKind kind) {
    std::vector<sync::HostFailure> failures;
    if (!state.last_sync_report) return failures;
    for (const auto& failure : state.last_sync_report->host_failures)
        if (failure.host_id == kind) failures.push_back(failure);
    return failures;
}

bool row_synced(const state::AppState& state) {
    return state.last_sync_summary.has_value() || state.last_sync_report.has_value();
}

// The pointer leads into the state passed in, so it must not outlive that state. Null means the
// state holds no entry for the host, and callers then leave the fields that depend on it at their
// defaults.
const state::HostState* row_host_entry(const state::AppState& state, HostKind kind) {
    const auto found = state.hosts.find(kind);
    return found == state.hosts.end() ? nullptr : &found->second;
}

agents::AgentVerdict row_adapter_verdict(const state::AppState& state, const integration::HostApp& adapter,
                                         const RowModels& models, bool cowork_ambiguous) {
    const auto kind = adapter.kind();
    agents::AgentVerdictInput input;
    if (const auto* entry = row_host_entry(state, kind)) {
        input.snapshot = entry->snapshot;
        // The mark is a small code with a detail. Code 1 means handed to the OS, and its detail is
        // the Unix time of that; code 2 counts only for adapters that keep a second pending state
        // and is otherwise dropped, leaving no marker.
        if (entry->mark.code == 1) {
            input.marker = agents::Marker::HandedToOs;
            input.marker_at_unix = entry->mark.detail;
        } else if (entry->mark.code == 2 && adapter.keeps_second_pending_state()) {
            input.marker = agents::Marker::RestartPending;
        }
    }
    input.unconfigured_providers = models.unconfigured_providers;
    input.personal_key_providers = models.personal_key_providers;
    input.compatible_models = models.compatible_models;
    input.models_checked = models.models_checked;
    input.compatible_models_available = models.compatible_models_available;
    input.host_failures = row_host_failures(state, kind);
    input.proxy = state.proxy_health;
    // An empty download URL is how an adapter says that it has none.
    input.has_download = !adapter.download_url().empty();
    input.synced = row_synced(state);
    // Hosts with an adapter are taken as routed without a check; row_routed is consulted only on
    // the sync-only path.
    input.routed = true;
    input.can_open = adapter.can_open();
    input.cowork_session_ambiguous = cowork_ambiguous;
    return agents::agent_verdict(input);
}

// Claude Code is routed when its settings files name this installation's helper and proxy.
bool row_routed(HostKind kind, const RowSources& sources) {
    if (kind != HostKind::ClaudeCode) return true;
    // Only Current counts as routed, so any other enrolment result, such as settings that name a
    // different proxy, reads as not routed.
    return integration::reapply::claude_code_enrolment(sources.claude, sources.proxy_base_url) ==
           integration::enrol::claude_code::ClaudeCodeEnrolment::Current;
}

payload::AppKind row_app_kind(integration::AppKind kind) {
    return kind == integration::AppKind::CliTool ? payload::AppKind::CliTool : payload::AppKind::DesktopApp;
}

}  // namespace

// Gathers everything that comes from outside the state, so the row builders need no GuiApp and can
// run over any snapshot. The environment is stored twice because the Claude Code check takes its
// own surroundings.
RowSources row_sources(const GuiApp& app) {
    const auto& context = *app.context();
    RowSources sources;
    sources.adapters = app.adapters();
    sources.env = context.environment();
    sources.claude.env = context.environment();
    sources.claude.managed_dir = install::managed_mcp::managed_settings_dir(context.environment());
    sources.proxy_base_url = integration::reapply::loopback_base_url(context.proxy().loopback);
    return sources;
}

// Goes once through the catalog and splits the providers that share a protocol with the host into
// configured ones, which contribute models, and unconfigured ones, which contribute names. If
// provider A lists m1 and m2 and provider B lists m2 and m3, both configured and matching, the
// result is m1, m2, m3.
RowModels row_models(const state::AppState& state, HostKind kind) {
    const auto protocols = integration::reapply::model_protocols_for(kind, state.model_filters);
    RowModels out;
    out.model_protocols = integration::reapply::model_protocol_names(protocols.protocols);
    out.model_protocols_overridden = protocols.overridden;
    const auto& providers = state.catalog.providers;
    // Set from the whole catalog before any matching, so a host with no matching provider still
    // counts as checked. That separates "no compatible models" from "catalog not loaded or empty".
    out.models_checked = !providers.empty();
    std::set<std::string, std::less<>> seen_models;
    std::set<std::string, std::less<>> seen_credentials;
    for (const auto& provider : providers) {
        const bool matches =
            std::any_of(provider.clients.begin(), provider.clients.end(), [&](models::ModelProtocol p) {
                return std::find(protocols.protocols.begin(), protocols.protocols.end(), p) !=
                       protocols.protocols.end();
            });
        if (!matches) continue;
        if (provider.configured) {
            if (!provider.models.empty()) out.compatible_models_available = true;
            // The set only remembers what was seen; the vector keeps the catalog order that a set
            // alone would lose.
            for (const auto& model : provider.models)
                if (seen_models.insert(model).second) out.compatible_models.push_back(model);
            continue;
        }
        out.unconfigured_providers.push_back(provider.name);
        // The credential is recorded only when the provider takes a personal key, because && stops
        // early. A provider without one therefore cannot use up a credential that a later provider
        // would be listed under; among those sharing a credential, the first gives the name.
        if (provider.personal_key && seen_credentials.insert(provider.credential).second)
            out.personal_key_providers.push_back(provider.display_name.value_or(provider.credential));
    }
    return out;
}

payload::HostHealthPayload health_payload(const integration::HostAppSnapshot& snapshot) {
    payload::HostHealthPayload out;
    const auto presence = row_profile_presence(snapshot.profile_state);
    out.profile = {row_profile_tone(presence), presence};
    // The list of missing keys exists only in the Partial alternative; for the other states the
    // field stays empty.
    if (const auto* partial = std::get_if<ProfileState::Partial>(&snapshot.profile_state.value))
        out.missing_required = partial->missing_required;
    out.app = row_app_verdict(snapshot.app_installed);
    // An unknown running state leaves the field unset, so the page can tell "not running" from
    // "could not tell".
    if (snapshot.host_running != HostRunning::Unknown) out.host_running = snapshot.host_running == HostRunning::Running;
    out.probe_error = snapshot.probe_error;
    out.host_processes = snapshot.host_processes;
    // A profile without this key yields neither models nor an error; the error is set only when
    // the key is there and its value cannot be read.
    const auto models = std::find_if(snapshot.profile_keys.begin(), snapshot.profile_keys.end(),
                                     [](const auto& entry) { return entry.first == "inferenceModels"; });
    if (models != snapshot.profile_keys.end()) {
        auto listed = json::read_text<std::vector<std::string>>(models->second);
        if (listed)
            out.inference_models = std::move(*listed);
        else
            out.inference_models_error = "inferenceModels is not a JSON array: " + listed.error().text();
    }
    out.probed_at_unix = snapshot.probed_at_unix;
    return out;
}

payload::ProxyHealthPayload proxy_health_view(const proxy_probe::http::ProxyHealth& health) {
    // The error tone is the starting value, and the three failure states at the end of the switch
    // keep it.
    Tone tone = Tone::Err;
    switch (health.state) {
        case HealthState::Unknown: tone = Tone::Unknown; break;
        case HealthState::Unconfigured: tone = Tone::Warn; break;
        case HealthState::Listening: tone = Tone::Ok; break;
        case HealthState::Refused:
        case HealthState::Timeout:
        case HealthState::HttpError: break;
    }
    return payload::ProxyHealthPayload{health, {tone, health.state}, health.state == HealthState::Listening};
}

// Malformed plugins settle the question at once. Otherwise one failure is enough if its host has
// no adapter in the list, as with a sync-only host, or if its adapter does not accept it as
// pending. A report whose failures are all accepted as pending gives false, and so does having no
// report.
bool last_sync_needs_attention(const state::AppState& state, const std::vector<const integration::HostApp*>& adapters) {
    if (!state.last_sync_report) return false;
    const auto& report = *state.last_sync_report;
    if (!report.malformed.empty()) return true;
    for (const auto& failure : report.host_failures) {
        const auto adapter = std::find_if(adapters.begin(), adapters.end(), [&](const integration::HostApp* app) {
            return app->kind() == failure.host_id;
        });
        if (adapter == adapters.end() || !(*adapter)->matches_pending(failure.emitter, failure.needs_elevation))
            return true;
    }
    return false;
}

agents::AgentVerdict adapter_verdict(const state::AppState& state, const integration::HostApp& adapter,
                                     const RowSources& sources) {
    // Derives the models and the Cowork session afresh; adapter_row calls the inner function
    // instead, because it needs both results for the row as well.
    return row_adapter_verdict(state, adapter, row_models(state, adapter.kind()),
                               row_cowork_lookup(adapter.kind(), sources.env).ambiguous);
}

agents::AgentVerdict governed_verdict(const state::AppState& state, HostKind kind, const RowSources& sources) {
    agents::AgentVerdictInput input;
    // Only the fields a sync-only host can answer are filled in; the snapshot, marker and model
    // fields stay at their defaults.
    input.sync_only = true;
    input.host_failures = row_host_failures(state, kind);
    input.proxy = state.proxy_health;
    input.synced = row_synced(state);
    input.routed = row_routed(kind, sources);
    return agents::sync_only_verdict(input);
}

payload::HostEntryPayload adapter_row(const state::AppState& state, const integration::HostApp& adapter,
                                      const RowSources& sources) {
    const auto kind = adapter.kind();
    const auto* entry = row_host_entry(state, kind);
    auto models = row_models(state, kind);
    auto cowork = row_cowork_lookup(kind, sources.env);

    payload::HostEntryPayload row;
    row.id = kind;
    row.display_name = adapter.display_name();
    row.kind = row_app_kind(adapter.app_kind());
    row.description = adapter.description();
    row.icon = adapter.icon();
    // Another cast by value: the two ConfigFormat enums must number their formats alike.
    row.config_format = static_cast<payload::ConfigFormat>(adapter.config_format());
    row.download_url = adapter.download_url();
    row.install_action_label = adapter.install_action_label();
    row.can_open = adapter.can_open();
    row.can_verify = row.can_repair = row.can_open_config = row.can_remove = true;
    row.probe_in_flight = entry && entry->probe_in_flight;
    row.enabled = state::has_host(state, kind);
    // Without an entry the host has not been probed in this state, so health and the last profile
    // stay empty while the rest of the row is still built.
    if (entry) {
        row.last_generated_profile = entry->last_generated_profile;
        if (entry->snapshot) row.health = health_payload(*entry->snapshot);
    }
    // The verdict must be computed before the moves below, which empty the lists in models that it
    // reads.
    row.verdict = row_adapter_verdict(state, adapter, models, cowork.ambiguous);
    row.compatible_models = std::move(models.compatible_models);
    row.models_checked = models.models_checked;
    row.compatible_models_available = models.compatible_models_available;
    row.unconfigured_providers = std::move(models.unconfigured_providers);
    row.model_protocols = std::move(models.model_protocols);
    row.model_protocols_overridden = models.model_protocols_overridden;
    row.cowork_session = std::move(cowork.session);
    row.surface = payload::Surface::LocalProfile;
    return row;
}

std::optional<payload::HostEntryPayload> governed_row(const state::AppState& state, HostKind kind,
                                                      const RowSources& sources) {
    const auto* descriptor = resolve::governed_descriptor(kind);
    // Only a missing descriptor gives no row. Exclusion is not tested here, so a caller that must
    // hide excluded kinds has to do so itself.
    if (!descriptor) return std::nullopt;
    payload::HostEntryPayload row;
    row.id = kind;
    row.display_name = descriptor->display_name;
    const bool cli = kind == HostKind::ClaudeCode || kind == HostKind::CodexCli || kind == HostKind::OpenCodeCli ||
                     kind == HostKind::Hermes;
    row.kind = cli ? payload::AppKind::CliTool : payload::AppKind::DesktopApp;
    row.description = descriptor->description;
    row.icon = descriptor->icon;
    row.config_format = payload::ConfigFormat::Json;
    row.enabled = state::has_host(state, kind);
    row.surface = payload::Surface::SyncOnly;
    row.verdict = governed_verdict(state, kind, sources);
    return row;
}

std::optional<payload::HostEntryPayload> host_row(const state::AppState& state, HostKind kind,
                                                  const RowSources& sources) {
    // An adapter wins over a descriptor of the same kind.
    for (const auto* adapter : sources.adapters)
        if (adapter->kind() == kind) return adapter_row(state, *adapter, sources);
    return governed_row(state, kind, sources);
}

std::optional<payload::HostEntryPayload> app_host_row(GuiApp& app, HostKind kind) {
    // The row is built from a snapshot taken here, so state changes made during the build do not
    // show in it.
    return host_row(state::snapshot(app.state()), kind, row_sources(app));
}

std::vector<std::pair<HostKind, agents::AgentVerdict>> all_host_verdicts(const state::AppState& state,
                                                                         const RowSources& sources) {
    std::vector<std::pair<HostKind, agents::AgentVerdict>> out;
    for (const auto* adapter : sources.adapters)
        out.emplace_back(adapter->kind(), adapter_verdict(state, *adapter, sources));
    // Goes through governed_descriptors, which leaves out excluded kinds, rather than looking each
    // kind up as governed_row does.
    for (const auto* descriptor : resolve::governed_descriptors())
        out.emplace_back(descriptor->kind, governed_verdict(state, descriptor->kind, sources));
    return out;
}

}  // namespace ostrel::gui::hosts
