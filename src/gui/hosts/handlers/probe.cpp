/*
 * Checks host apps and the local proxy and acts on what it learns. A probe request marks the probe
 * as begun in the shared state and gets a generation number, a job takes the snapshot on the
 * blocking pool, and the finished handler goes on only if the state still accepts that number. It
 * then updates tray and page, may ask for a sync, start a repair or move first use on, and answers
 * last. The proxy probe follows the same path of request, job and finished event, without a
 * generation.
 */
#include "gui/hosts/handlers/probe.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gui/app.hpp"
#include "gui/handlers/frame.hpp"
#include "gui/hosts/handlers/repair.hpp"
#include "gui/hosts/resolve.hpp"
#include "gui/hosts/rows.hpp"
#include "gui/onboarding/flow.hpp"
#include "integration/cowork_plugins/session.hpp"
#include "obs/event.hpp"
#include "overloaded.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::gui::hosts::handlers {

namespace {

namespace he = host_event;
using integration::HostRunning;
using integration::ProfileState;
using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;

constexpr std::string_view kProbeLogTarget = "nimbrel_ostrel::gui::hosts::handlers::probe";
constexpr std::string_view kInferenceBaseUrlKey = "inferenceGatewayBaseUrl";

std::string stale_cause_text(integration::StaleReason reason, std::uint16_t proxy_port) {
    using R = integration::StaleReason;
    switch (reason) {
        case R::LoopbackSecret: return "profile secret out of date (re-apply required)";
        case R::ProxyPort:
            return fmt::format("profile points at the wrong proxy port — this proxy is on {} (re-apply required)",
                               proxy_port);
        case R::ManagedServers: return "profile's managed MCP server list is behind the gateway (update required)";
        case R::ModelList: return "profile's model list is behind the gateway (update required)";
        case R::Settings: return "profile's settings are behind this release (update required)";
    }
    return {};
}

// The profile half of the summary. A stale profile names cause and differing keys: ModelList with
// keys a and b reads "profile's model list is behind the gateway (update required); differs: a,
// b".
std::string profile_part(const ProfileState& profile, std::uint16_t proxy_port) {
    return std::visit(
        Overloaded{
            [](const ProfileState::Absent&) { return std::string("profile not installed"); },
            [](const ProfileState::Partial& p) {
                return fmt::format("profile partial (missing: {})", fmt::join(p.missing_required, ", "));
            },
            [](const ProfileState::Installed&) { return std::string("profile installed"); },
            [](const ProfileState::Unverifiable& p) { return fmt::format("profile unverifiable ({})", p.reason); },
            [&](const ProfileState::Stale& p) {
                return fmt::format("{}; differs: {}", stale_cause_text(p.reason, proxy_port), fmt::join(p.keys, ", "));
            },
        },
        profile.value);
}

std::string_view process_part(HostRunning running) {
    switch (running) {
        case HostRunning::Running: return "process running";
        case HostRunning::NotRunning: return "process not running";
        case HostRunning::Unknown: break;
    }
    return "process state unknown (enumeration failed)";
}

UiEvent host_event_of(HostEvent event) { return UiEvent{ui_event::Host{std::move(event)}}; }

// The adapter is a raw pointer that the job does not own, so it must outlive the probe.
boost::asio::awaitable<UiEvent> host_probe_task(gui::handlers::JobClones clones, const integration::HostApp* adapter,
                                                integration::ProfileFacts facts, std::uint64_t seq, ProbeCause cause) {
    // The context goes before the wait, so a probe still running at exit ends with the context's
    // pool, before the registered adapters go.
    const auto blocking = clones.context->blocking_executor();
    clones.context.reset();
    // A named awaitable: g++ 12 mishandles temporaries with destructors inside a co_await.
    auto probing =
        tasks::run_blocking(blocking, [adapter, facts = std::move(facts)] { return adapter->probe(facts); });
    auto snapshot = co_await std::move(probing);
    co_return host_event_of(HostEvent{he::ProbeFinished{adapter->kind(), seq, cause, std::move(snapshot), clones.reply_to}});
}

boost::asio::awaitable<UiEvent> proxy_probe_task(gui::handlers::JobClones clones, std::optional<std::string> url) {
    auto probing = tasks::run_blocking(clones.context->blocking_executor(),
                                       [url = std::move(url)] { return proxy_probe::http::probe_health(url); });
    auto health = co_await std::move(probing);
    co_return host_event_of(HostEvent{he::ProxyProbeFinished{std::move(health), clones.reply_to}});
}

// Answers the asker and nobody else: it bypasses finish_request_value, which also pushes a failure
// to the page as the event "error". Without a reply target it does nothing.
void reply_only(const GuiApp& app, const ReplyTo& reply_to, OstrelError error) {
    if (reply_to) app.send_reply(reply_to->mount, reply_to->id, emit::reply_payload(std::unexpected(std::move(error))));
}

// Claude Desktop's last sync could not enable the org plugins for want of a Cowork session,
// and one exists now.
bool cowork_session_appeared(const GuiApp& app, const state::AppState& state) {
    if (state.sync_in_flight || !state.last_sync_report) return false;
    const auto desktop = host_sync::PluginTarget::host(HostKind::ClaudeDesktop);
    const auto& warnings = state.last_sync_report->host_warnings;
    if (std::none_of(warnings.begin(), warnings.end(), [&](const host_sync::HostWarning& warning) {
            return warning.kind() == host_sync::HostWarningKind::CoworkSessionMissing && warning.host_id() == desktop;
        }))
        return false;
    // Looked up only once such a warning is found. A lookup that fails and one that finds nothing
    // both count as no session.
    const auto session = integration::cowork_plugins::session_dir(app.context()->environment());
    return session && session->has_value();
}

// A first-use host waiting for its probe: on to profile generation, or skipped when its app is
// not installed here.
void move_first_use_on(GuiApp& app, const state::FirstRunBlock& run, HostKind host,
                       const integration::HostAppSnapshot& snapshot) {
    const auto entry = std::find_if(run.hosts.begin(), run.hosts.end(),
                                    [&](const state::FirstRunHost& each) { return each.kind == host; });
    // Only Probing lets the host move on; once it is Skipped or Generating, later probes leave it
    // alone, so generation is not requested twice from here.
    if (entry == run.hosts.end() || entry->status != payload::FirstRunStatus::Probing) return;
    // Only a definite NotInstalled skips the host; any other install state goes on to generation.
    if (snapshot.app_installed == integration::InstalledState::NotInstalled) {
        state::set_first_run_host(app.state(), host, payload::FirstRunStatus::Skipped, std::nullopt);
        app.log_info(fmt::format("[{}] not installed on this machine — skipped", models::host_kind::id(host)));
        onboarding::settle_first_use(app);
        return;
    }
    // Status and phase are set before the progress is emitted, and the generate request follows
    // last.
    state::set_first_run_host(app.state(), host, payload::FirstRunStatus::Generating, std::nullopt);
    state::set_first_run_phase(app.state(), payload::FirstRunPhase::Installing);
    onboarding::emit_setup_progress(app);
    emit::emit(app.sink(), host_event_of(HostEvent{he::ProfileGenerateRequested{host, std::nullopt}}));
}

}  // namespace

const integration::HostApp* adapter_of(const GuiApp& app, HostKind kind) {
    for (const auto* adapter : app.adapters())
        if (adapter->kind() == kind) return adapter;
    return nullptr;
}

// Profile first, process second: an absent profile with a running app reads "profile not
// installed, process running".
std::string probe_summary(const integration::HostAppSnapshot& snapshot, std::uint16_t proxy_port) {
    return fmt::format("{}, {}", profile_part(snapshot.profile_state, proxy_port), process_part(snapshot.host_running));
}

// Packs a snapshot into small values: 0 not running, 1 running, 2 unknown, and whether a profile
// is there. Partial, stale and unverifiable profiles count as there, so Unknown with Stale gives
// {2, true}.
state::ProbeFacts marker_facts(const integration::HostAppSnapshot& snapshot) {
    std::uint8_t status = 0;
    if (snapshot.host_running == HostRunning::Running) status = 1;
    else if (snapshot.host_running == HostRunning::Unknown) status = 2;
    return state::ProbeFacts{status, !std::holds_alternative<ProfileState::Absent>(snapshot.profile_state.value)};
}

std::optional<std::string> proxy_probe_url(const proxy::handle::ProxyHandle& proxy, const state::AppState& state) {
    // A serving or confirmed proxy is asked at its own loopback address, whatever the profiles
    // say. Otherwise the first host in state.hosts whose snapshot has a non-empty base URL
    // decides; hosts without a snapshot are passed over, and if none has one there is no URL.
    if (proxy.serving() || proxy.loopback.confirmed) return integration::reapply::loopback_base_url(proxy.loopback);
    for (const auto& [kind, host] : state.hosts) {
        if (!host.snapshot) continue;
        for (const auto& [key, value] : host.snapshot->profile_keys)
            if (key == kInferenceBaseUrlKey && !value.empty()) return value;
    }
    return std::nullopt;
}

void on_probe_requested(GuiApp& app, he::ProbeRequested request) {
    const auto* adapter = resolve::refresh_host(app, request.host_id, "re-verify", request.reply_to);
    if (!adapter) return;
    const auto host = request.host_id;
    const auto cause = request.cause;
    if (cause == ProbeCause::Manual)
        app.log_info(fmt::format("[{}] re-verifying profile and process", models::host_kind::id(host)));
    // Claims the probe before the job starts: when it is refused, the asker gets a Conflict and no
    // job runs. The generation travels with the job as seq and comes back in both the finished and
    // the failed event.
    const auto begun = state::begin_host_probe(app.state(), host, cause == ProbeCause::Tick);
    if (!begun.started)
        return reply_only(app, request.reply_to,
                          OstrelError::of(ErrorScope::Host, ErrorCode::Conflict, "probe already in flight"));
    const auto seq = begun.generation;
    gui::handlers::start_job(
        gui::handlers::job_clones(app, request.reply_to),
        [adapter, facts = app.probe_host_profiles(), seq, cause](gui::handlers::JobClones clones) {
            return host_probe_task(std::move(clones), adapter, facts, seq, cause);
        },
        [host, seq](std::string what, ReplyTo reply_to) {
            // ProbeFailed holds the host as a number, not a HostKind, because the proxy probe
            // reports its failure in the same event under a marker value.
            return host_event_of(HostEvent{he::ProbeFailed{static_cast<std::uint8_t>(host),
                                                           "host probe task failed: " + what, seq, reply_to}});
        });
}

// Ends a broken-off host or proxy probe: the state is told first, then come the log line, the
// answer and the tray.
void on_probe_failed(GuiApp& app, he::ProbeFailed failed) {
    state::fail_host_probe(app.state(), failed.host, failed.seq);
    app.log_error(failed.error);
    reply_only(app, failed.reply_to, OstrelError::of(ErrorScope::Internal, ErrorCode::Internal, failed.error));
    app.refresh_tray();
}

void on_probe_finished(GuiApp& app, he::ProbeFinished finished) {
    const auto host = finished.host_id;
    const auto host_id = models::host_kind::id(host);
    const auto summary = probe_summary(finished.snapshot, app.context()->proxy().loopback.port);
    // Taken before the new snapshot is stored; afterwards the earlier one, needed to tell a
    // change, could no longer be read.
    const auto before = state::snapshot(app.state());
    std::optional<integration::HostAppSnapshot> previous;
    if (const auto entry = before.hosts.find(host); entry != before.hosts.end()) previous = entry->second.snapshot;
    // A copy, because the original is moved into the state in the same call that builds the marker
    // facts, and the rest of this handler still reads it.
    auto snapshot = finished.snapshot;
    if (!state::finish_host_probe(app.state(), host, finished.seq, std::move(finished.snapshot), marker_facts(snapshot))) {
        // The result came too late to count: the asker still gets an answer, but tray and page are
        // not touched.
        LOG_INFO(kProbeLogTarget, "superseded host probe result discarded", {"host", host_id}, {"seq", finished.seq});
        return app.finish_request_value(json::Value{{"superseded", true}}, finished.reply_to);
    }
    app.refresh_tray();
    app.emit_host_changed(host);

    // A manual probe always leaves a line. Others log only a change against the earlier snapshot,
    // so a host's first probe is silent.
    if (finished.cause == ProbeCause::Manual) {
        app.log_info(fmt::format("[{}] re-verify complete — {}", host_id, summary));
    } else if (previous && (previous->profile_state.state_text() != snapshot.profile_state.state_text() ||
                            previous->host_running != snapshot.host_running)) {
        app.log_info(fmt::format("[{}] state changed — {}", host_id, summary));
    }

    const auto now = state::snapshot(app.state());
    if (finished.cause == ProbeCause::Tick) {
        if (host == HostKind::ClaudeDesktop && cowork_session_appeared(app, now)) {
            app.log_info(fmt::format("[{}] Cowork session detected — syncing to enable the org plugins", host_id));
            emit::emit(app.sink(), UiEvent{ui_event::SyncRequested{}});
        }
        const auto* stale = std::get_if<ProfileState::Stale>(&snapshot.profile_state.value);
        const auto* adapter = adapter_of(app, host);
        // The insert must stay last in the chain: it runs only when the profile is stale, an
        // adapter exists, the user is signed in and no first run is active. A host is thus marked
        // only when a repair is about to start, and one already in the set is not repaired again
        // from here.
        if (stale && adapter && payload::signed_in(now.verified_identity.has_value(), now.gateway_status) &&
            !now.first_run.active && app.repaired_hosts().insert(host).second) {
            app.log_info(fmt::format("[{}] configuration profile is out of date — {}; re-applying it", host_id,
                                     repair_reason(stale->reason)));
            start_unattended_repair(app, *adapter, app.probe_host_profiles());
        }
    }

    if (now.first_run.active) move_first_use_on(app, now.first_run, host, snapshot);

    // Built last, so the answer shows what the steps above left in the state; a host without a row
    // answers null.
    const auto row = app_host_row(app, host);
    app.finish_request_value(json::Value{{"snapshot", row ? json::Value(*row) : json::Value(nullptr)}},
                             finished.reply_to);
}

void on_proxy_probe_requested(GuiApp& app, he::ProxyProbeRequested request) {
    // No address is not an error: the job runs all the same and hands probe_health an empty
    // optional.
    auto url = proxy_probe_url(app.context()->proxy(), state::snapshot(app.state()));
    if (!state::begin_proxy_probe(app.state()))
        return reply_only(app, request.reply_to,
                          OstrelError::of(ErrorScope::Proxy, ErrorCode::Conflict, "proxy probe already in flight"));
    gui::handlers::start_job(
        gui::handlers::job_clones(app, request.reply_to),
        [url = std::move(url)](gui::handlers::JobClones clones) { return proxy_probe_task(std::move(clones), url); },
        [](std::string what, ReplyTo reply_to) {
            // The marker stands where a host number would; seq is 0 because the proxy probe gets
            // no generation.
            return host_event_of(
                HostEvent{he::ProbeFailed{state::kProxyProbeMarker, "proxy probe task failed: " + what, 0, reply_to}});
        });
}

void on_proxy_probe_finished(GuiApp& app, he::ProxyProbeFinished finished) {
    // Built before the health is moved into the state; the event and the answer share it.
    const auto view = json::Value(proxy_health_view(finished.health));
    state::set_proxy_health(app.state(), std::move(finished.health));
    app.refresh_tray();
    app.emit_event("proxy.changed", view);
    app.finish_request_value(json::Value{{"health", view}}, finished.reply_to);
}

}  // namespace ostrel::gui::hosts::handlers
