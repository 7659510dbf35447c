/*
 * Turns the result of one sync into everything that follows from it. on_sync_finished first clears
 * the in-flight marks, then sorts the result into success, cancelled, superseded or failed; each
 * branch logs its outcome, sends the terminal progress and leaves an answer, an end kind and
 * perhaps a summary to store. A shared tail then works from those values: state refresh, first-use
 * step, follow-up events, reply and queued sync. failure_error words a failure for the page, and
 * the first-use helpers move the setup run's hosts on from Pending.
 */
#include "gui/handlers/sync/finished.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brand.hpp"
#include "gui/app.hpp"
#include "gui/dispatch.hpp"
#include "gui/handlers/host_probes.hpp"
#include "gui/hosts/resolve.hpp"
#include "gui/onboarding/flow.hpp"
#include "gui/state/first_run.hpp"
#include "i18n.hpp"
#include "obs/event.hpp"
#include "sync/first_line.hpp"

namespace ostrel::gui::handlers::sync::finished {

namespace {

constexpr std::string_view kSyncFinishedTarget = "nimbrel_ostrel::gui::handlers::sync::finished";

using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;
using ostrel::sync::SyncError;
using ostrel::sync::summary::SyncSummary;

// How a sync ended, for the steps after its outcome line.
enum class SyncEnd : std::uint8_t { Succeeded, Cancelled, Superseded, Failed };

// Gives null for a GuiError of another kind, so callers can chain their checks on it. The pointer
// aims into the error passed in and is valid only as long as that error lives.
const SyncError* sync_error_of(const GuiError& error) {
    const auto* wrapped = std::get_if<GuiError::Sync>(&error.kind);
    return wrapped ? &wrapped->source : nullptr;
}

std::string host_display_name(HostKind kind, const std::vector<const integration::HostApp*>& adapters) {
    const auto resolved = hosts::resolve::resolve_host(kind, adapters, {});
    if (const auto* app = std::get_if<const integration::HostApp*>(&resolved)) return std::string((*app)->display_name());
    if (const auto* row = std::get_if<const hosts::resolve::HostDescriptor*>(&resolved))
        return std::string((*row)->display_name);
    return std::string(models::host_kind::id(kind));
}

// "{name}: {first line of the error}" for each host that did not update.
std::vector<std::string> failed_host_entries(const SyncSummary& summary,
                                             const std::vector<const integration::HostApp*>& adapters) {
    std::vector<std::string> entries;
    for (const auto& failure : summary.host_failures)
        entries.push_back(fmt::format("{}: {}", host_display_name(failure.host_id, adapters),
                                      ostrel::sync::first_line(failure.error)));
    return entries;
}

std::string warning_line(const host_sync::HostWarning& warning) {
    return fmt::format("[{}] {}", host_sync::plugin_scope_name(warning.host_id()), warning.message());
}

// One host that needs elevation sets the code and wording of the whole error, while count and
// hosts still cover every failure. With two failed hosts, one of them needing elevation, the code
// is ElevationRequired, count is "2" and hosts holds both names joined by a comma.
OstrelError partial_error(const SyncSummary& summary, const std::vector<const integration::HostApp*>& adapters) {
    std::vector<std::string> names;
    for (const auto& failure : summary.host_failures) names.push_back(host_display_name(failure.host_id, adapters));
    const auto count = std::to_string(summary.host_failures.size());
    const auto hosts = fmt::format("{}", fmt::join(names, ", "));
    const bool elevation = std::ranges::any_of(summary.host_failures, [](const auto& f) { return f.needs_elevation; });
    auto error = OstrelError::of(
        ErrorScope::Marketplace, elevation ? ErrorCode::ElevationRequired : ErrorCode::Partial,
        i18n::t_args(elevation ? "sync-elevation-required" : "sync-partial", {{"count", count}, {"hosts", hosts}}));
    // The message carries only the count and names; the failures themselves and the warnings reach
    // the page through this detail.
    error.detail = json::Value{{"host_failures", summary.host_failures}, {"host_warnings", summary.host_warnings}};
    return error;
}

// The stored result, notification and warn lines of a sync that applied only in part.
void report_partial(GuiApp& app, const SyncSummary& summary) {
    const auto entries = failed_host_entries(summary, app.adapters());
    app.notify(fmt::format("{} synced with failures", brand::current().display_name),
               fmt::format("These agents did not update — {}", fmt::join(entries, "; ")));
    for (const auto& entry : entries) app.log_warn("did not update — " + entry);
    for (const auto& warning : summary.host_warnings) app.log_warn(warning_line(warning));
}

// Covers the same two errors that failure_error reports as Unauthorized, so a change to one list
// needs the other checked too.
bool is_sign_in_failure(const GuiError& error) {
    const auto* sync_error = sync_error_of(error);
    return sync_error && (sync_error->as<SyncError::NoCredential>() || sync_error->as<SyncError::GatewayUnauthorized>());
}

// The hosts of the first-use run after its sync: not enabled ones skipped, Claude Code enrolled
// at once, every other enabled one probed.
void set_up_first_use_hosts(GuiApp& app, bool succeeded) {
    // Stays empty when the sync did not succeed, when the list cannot be read and when the read
    // yields no list; the loop below then marks every host Skipped.
    std::vector<HostKind> enabled;
    if (succeeded) {
        auto listed = ostrel::sync::summary::last_synced_enabled_hosts(app.context()->environment());
        if (!listed)
            app.log_error(fmt::format("First use: the synced host list could not be read ({}); no agent is set up",
                                      listed.error().text()));
        else if (*listed)
            enabled = std::move(**listed);
    }
    state::set_first_run_phase(app.state(), payload::FirstRunPhase::Probing);
    bool probing = false;
    // Traced with three hosts, Claude Code and one other enabled: Claude Code ends as Done or
    // Failed within this pass, the other is left at Probing, and the third is Skipped.
    for (const auto& host : state::snapshot(app.state()).first_run.hosts) {
        const auto id = models::host_kind::id(host.kind);
        if (std::ranges::find(enabled, host.kind) == enabled.end()) {
            state::set_first_run_host(app.state(), host.kind, payload::FirstRunStatus::Skipped,
                                      "not enabled on this instance");
            app.log_info(fmt::format("[{}] not enabled on this instance — skipped", id));
        } else if (host.kind == HostKind::ClaudeCode) {
            if (auto enrolled = dispatch::enrol_claude_code(app)) {
                state::set_first_run_host(app.state(), host.kind, payload::FirstRunStatus::Done, std::nullopt);
            } else {
                app.log_error(fmt::format("[{}] gateway routing not written: {}", id, enrolled.error().error));
                state::set_first_run_host(app.state(), host.kind, payload::FirstRunStatus::Failed,
                                          enrolled.error().error);
            }
        } else {
            state::set_first_run_host(app.state(), host.kind, payload::FirstRunStatus::Probing, std::nullopt);
            probing = true;
        }
    }
    onboarding::emit_setup_progress(app);
    // Sent once after the loop and with all adapters, not just those of the hosts marked Probing.
    if (probing) request_host_probes(app.sink(), app.adapters());
}

void first_use_step(GuiApp& app, SyncEnd end) {
    // A cancelled sync goes back to Pending and returns before the run is settled, so the hosts
    // keep their status for a retry. Superseded does not come this way: it is recorded as not
    // succeeded, like a failure.
    if (end == SyncEnd::Cancelled) {
        state::set_first_run_sync(app.state(), payload::FirstRunStatus::Pending);
        app.log_info("First use: sync cancelled — retry when you are ready.");
        onboarding::emit_setup_progress(app);
        app.publish_state();
        return;
    }
    const bool succeeded = end == SyncEnd::Succeeded;
    state::record_first_run_sync(app.state(), succeeded);
    const auto hosts = state::snapshot(app.state()).first_run.hosts;
    // Once no host is Pending, a repeated sync in the same run leaves their statuses alone.
    if (std::ranges::any_of(hosts, [](const auto& h) { return h.status == payload::FirstRunStatus::Pending; }))
        set_up_first_use_hosts(app, succeeded);
    onboarding::settle_first_use(app);
}

}  // namespace

// Tests the known errors in turn and lets the rest drop to the Internal answer at the end. A
// Partial without a summary lands there as well, since it has no hosts to name. The caller sorts
// out cancelled and superseded results beforehand.
OstrelError failure_error(const GuiError& error, const std::vector<const integration::HostApp*>& adapters) {
    const auto failed = [](ErrorCode code, std::string message) {
        return OstrelError::of(ErrorScope::Marketplace, code, std::move(message));
    };
    if (const auto* sync_error = sync_error_of(error)) {
        if (const auto* partial = sync_error->as<SyncError::Partial>(); partial && partial->summary)
            return partial_error(*partial->summary, adapters);
        if (sync_error->as<SyncError::NoCredential>())
            return failed(ErrorCode::Unauthorized, i18n::t("sync-no-credentials"));
        if (const auto* refused = sync_error->as<SyncError::GatewayUnauthorized>()) {
            const auto& rejection = refused->rejection;
            return failed(ErrorCode::Unauthorized,
                          i18n::t_args("sync-gateway-unauthorized", {{"gateway", rejection.gateway},
                                                                     {"status", std::to_string(rejection.status)},
                                                                     {"endpoint", rejection.endpoint}}));
        }
        if (const auto* too_old = sync_error->as<SyncError::OstrelTooOld>())
            return failed(ErrorCode::Conflict,
                          i18n::t_args("sync-ostrel-too-old", {{"local", too_old->local}, {"required", too_old->required}}));
    }
    return failed(ErrorCode::Internal, i18n::t_args("sync-failure", {{"error", error.text()}}));
}

void on_sync_finished(GuiApp& app, ui_event::SyncFinished finished) {
    // Cleared before anything else: while sync_in_flight holds, on_sync_requested refuses or
    // queues each request, including the follow-up posted at the end of this function.
    state::set_sync_in_flight(app.state(), false);
    state::clear_in_flight(app.state(), state::InFlightKind::Sync);

    // Filled by a success and by a Partial that has a summary. Otherwise it stays empty and no new
    // report is stored.
    std::optional<SyncSummary> kept;
    std::expected<json::Value, OstrelError> answer;
    SyncEnd end = SyncEnd::Failed;
    bool sign_in_failure = false;
    auto& result = finished.result;
    if (result) {
        const auto line = result->summary_line();
        LOG_INFO(kSyncFinishedTarget, "sync completed", {"summary", line});
        app.log_info(line);
        for (const auto& warning : result->host_warnings) app.log_warn(warning_line(warning));
        app.emit_sync_terminal("completed", line);
        answer = json::Value{{"summary", line}};
        // The summary is moved out only after the line and the warnings above have been read from
        // it.
        kept = std::move(*result);
        end = SyncEnd::Succeeded;
    } else if (result.error().is_cancelled()) {
        const auto line = i18n::t("sync-cancelled");
        app.log_info(line);
        app.emit_sync_terminal("cancelled", line);
        answer = json::Value{{"cancelled", true}};
        end = SyncEnd::Cancelled;
    } else if (const auto* superseded = sync_error_of(result.error());
               superseded && superseded->as<SyncError::Superseded>()) {
        const auto line = superseded->text();
        LOG_INFO(kSyncFinishedTarget, "sync superseded", {"line", line});
        app.log_info(line);
        app.emit_sync_terminal("cancelled", line);
        answer = json::Value{{"superseded", true}};
        end = SyncEnd::Superseded;
    } else {
        const auto& error = result.error();
        LOG_ERROR(kSyncFinishedTarget, "sync failed", {"error", error.text()});
        if (const auto* sync_error = sync_error_of(error)) {
            if (const auto* partial = sync_error->as<SyncError::Partial>(); partial && partial->summary) {
                // Copied, because failure_error below still reads this summary for its names and
                // detail.
                kept = *partial->summary;
                report_partial(app, *partial->summary);
            }
        }
        auto page_error = failure_error(error, app.adapters());
        app.log_error(page_error.message);
        app.emit_sync_terminal("failed", page_error.message);
        sign_in_failure = is_sign_in_failure(error);
        answer = std::unexpected(std::move(page_error));
    }

    state::refresh_from_disk(app.state());
    if (kept) state::set_last_sync_report(app.state(), std::move(kept));
    app.refresh_tray();
    // The first-use run this sync belonged to, even when its outcome ends the run.
    const bool first_use = state::first_run_active(app.state());
    if (first_use) first_use_step(app, end);
    app.publish_state();
    emit::emit(app.sink(), UiEvent{ui_event::ValidateRequested{}});
    if (end == SyncEnd::Succeeded) emit::emit(app.sink(), UiEvent{ui_event::McpAuthProbeRequested{}});
    // Opens settings only for a page request that failed for sign-in outside the first-use run.
    // The same failure without a reply target is logged but brings up no window.
    if (finished.reply_to && sign_in_failure && !first_use)
        emit::emit(app.sink(), UiEvent{ui_event::OpenSettings{}});
    app.finish_request_value(std::move(answer), finished.reply_to);
    // However many requests were queued during the run, one follow-up starts. It has no reply
    // target, so attempt_options gives it Memo freshness, and the mark cleared at the top lets it
    // through the in-flight check unless another sync has started first.
    if (state::take_sync_queued(app.state())) {
        app.log_info("Sync requested during the previous run; starting it now…");
        emit::emit(app.sink(), UiEvent{ui_event::SyncRequested{}});
    }
}

}  // namespace ostrel::gui::handlers::sync::finished
