/*
 * Routes GUI events to the handler modules and runs their background work as coroutines that
 * report back by event. An event goes through a chain of type tests; the matching handler consumes
 * it, and a handler with slow work calls job_clones and start_job. supervised_job then awaits the
 * body and posts one event to the sink, which comes back through handle_finished. No state is kept
 * here: what a job needs travels in JobClones, and what it learned travels in the event.
 */
#include "gui/handlers/frame.hpp"

#include <exception>

#include <fmt/format.h>

#include "gui/app.hpp"
#include "gui/handlers/auth/mod.hpp"
#include "gui/handlers/autostart.hpp"
#include "gui/handlers/diagnostics.hpp"
#include "gui/handlers/gateway_probe.hpp"
#include "gui/handlers/mcp_auth_probe.hpp"
#include "gui/handlers/profile.hpp"
#include "gui/handlers/purge.hpp"
#include "gui/handlers/settings.hpp"
#include "gui/handlers/sync/finished.hpp"
#include "gui/handlers/sync/request.hpp"
#include "gui/handlers/update.hpp"
#include "gui/handlers/validate.hpp"

namespace ostrel::gui::handlers {

namespace {

namespace e = ui_event;

// Takes its arguments by value so that they live in the coroutine frame: the body's captures must
// outlast the awaitable it returns. The two locals declared first carry the result out of the try
// block, so success and failure share one posting path at the end.
tasks::Job supervised_job(JobClones clones, JobBody body, JobFailed failed) {
    std::optional<UiEvent> finished;
    std::string failure;
    // The body alone holds the context: a body may let go of it while it waits, so that a job
    // still running at exit does not keep the context (and its blocking pool) past the program.
    const auto sink = emit::clone_sink(clones.sink);
    // Copied, like the sink, before clones is moved into the body; after that move the failure
    // path would have no reply target left to answer.
    const auto reply_to = clones.reply_to;
    try {
        // A named awaitable: g++ 12 mishandles temporaries with destructors inside a co_await.
        auto running = body(std::move(clones));
        // The optional is filled only when the body runs to its end. A throw while the awaitable
        // is being made and a throw while it is awaited both leave it empty.
        finished.emplace(co_await std::move(running));
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown exception";
    }
    // Emptiness, not the text, marks a failure, so an exception with an empty message still yields
    // a finished event.
    if (!finished) finished.emplace(failed(std::move(failure), reply_to));
    emit::emit(sink, std::move(*finished));
    // The supervisor gets success even when the body threw, because the failure has already been
    // turned into the posted event.
    co_return std::expected<void, std::string>{};
}

}  // namespace

// The event holds one alternative, so at most one branch runs and the order of the tests does not
// change the outcome. Handlers that take the whole request get it moved out through get_if; those
// that need only the reply target read it through a const pointer. A move happens only inside a
// matching branch, which is why the event can still be handed back whole at the end.
std::optional<UiEvent> handle_request(GuiApp& app, UiEvent event) {
    if (auto* request = std::get_if<e::ValidateRequested>(&event.value)) {
        validate::on_validate_requested(app, std::move(*request));
        return std::nullopt;
    }
    if (auto* request = std::get_if<e::GatewayProbeRequested>(&event.value)) {
        gateway_probe::on_gateway_probe_requested(app, std::move(*request));
        return std::nullopt;
    }
    if (auto* request = std::get_if<e::McpAuthProbeRequested>(&event.value)) {
        mcp_auth_probe::on_mcp_auth_probe_requested(app, std::move(*request));
        return std::nullopt;
    }
    if (auto* request = std::get_if<e::ProfileFetchRequested>(&event.value)) {
        profile::on_profile_fetch_requested(app, std::move(*request));
        return std::nullopt;
    }
    if (auto* request = std::get_if<e::SyncRequested>(&event.value)) {
        sync::on_sync_requested(app, std::move(*request));
        return std::nullopt;
    }
    if (const auto* read = event.as<e::SettingsReadRequested>()) {
        settings::on_settings_read_requested(app, read->reply_to);
        return std::nullopt;
    }
    if (event.as<e::AutostartToggleRequested>()) {
        autostart::on_autostart_toggle_requested(app);
        return std::nullopt;
    }
    // These two modules test for their own event types and answer true when they took one. The
    // purge module is asked only after the auth module declined.
    if (auth::take_request(app, event) || purge::take_request(app, event)) return std::nullopt;
    if (const auto* open = event.as<e::OpenLogDirectory>()) {
        diagnostics::on_open_log_directory(app, open->reply_to);
        return std::nullopt;
    }
    if (const auto* reset = event.as<e::ProxySecretResetRequested>()) {
        diagnostics::on_reset_proxy_secret(app, reset->reply_to);
        return std::nullopt;
    }
    if (const auto* repair = event.as<e::ConfigDirRepairRequested>()) {
        diagnostics::on_config_dir_repair_requested(app, repair->reply_to);
        return std::nullopt;
    }
    if (const auto* bundle = event.as<e::ExportDiagnosticBundle>()) {
        diagnostics::on_export_diagnostic_bundle(app, bundle->reply_to);
        return std::nullopt;
    }
    if (auto* check = std::get_if<e::UpdateCheckRequested>(&event.value)) {
        update::on_update_check_requested(app, std::move(*check));
        return std::nullopt;
    }
    if (auto* install = std::get_if<e::UpdateInstallRequested>(&event.value)) {
        update::on_update_install_requested(app, std::move(*install), update::program_options());
        return std::nullopt;
    }
    if (event.as<e::UpdateRestartRequested>()) {
        update::on_update_restart_requested(app, update::program_options());
        return std::nullopt;
    }
    // No branch matched: the caller gets the event back and can offer it elsewhere, whereas
    // nullopt means it was consumed.
    return event;
}

// Same contract as handle_request, for what jobs post back. UpdateProgress is taken here as well,
// so this half also sees events that report on work under way.
std::optional<UiEvent> handle_finished(GuiApp& app, UiEvent event) {
    if (const auto* opened = event.as<e::OpenExternalUrlFinished>()) {
        // Starts out as success and is replaced only on failure. An error text of "no browser"
        // becomes the internal error "open url failed: no browser".
        std::expected<void, ipc_runtime::OstrelError> outcome;
        if (!opened->opened)
            outcome = std::unexpected(ipc_runtime::OstrelError::internal("open url failed: " + opened->opened.error()));
        finish_unit_request(app, std::move(outcome), opened->reply_to);
        return std::nullopt;
    }
    if (auto* finished = std::get_if<e::SyncFinished>(&event.value)) {
        sync::finished::on_sync_finished(app, std::move(*finished));
        return std::nullopt;
    }
    if (auto* repaired = std::get_if<e::ConfigDirRepairFinished>(&event.value)) {
        diagnostics::on_config_dir_repair_finished(app, std::move(*repaired));
        return std::nullopt;
    }
    if (auto* bundle = std::get_if<e::ExportDiagnosticBundleFinished>(&event.value)) {
        diagnostics::on_export_diagnostic_bundle_finished(app, std::move(*bundle));
        return std::nullopt;
    }
    if (auto* finished = std::get_if<e::ValidateFinished>(&event.value)) {
        validate::on_validate_finished(app, std::move(*finished));
        return std::nullopt;
    }
    if (auth::take_finished(app, event) || purge::take_finished(app, event)) return std::nullopt;
    if (auto* finished = std::get_if<e::GatewayProbeFinished>(&event.value)) {
        gateway_probe::on_gateway_probe_finished(app, std::move(*finished));
        return std::nullopt;
    }
    if (auto* finished = std::get_if<e::McpAuthProbeFinished>(&event.value)) {
        mcp_auth_probe::on_mcp_auth_probe_finished(app, std::move(*finished));
        return std::nullopt;
    }
    if (auto* finished = std::get_if<e::ProfileFetchFinished>(&event.value)) {
        profile::on_profile_fetch_finished(app, std::move(*finished));
        return std::nullopt;
    }
    if (auto* finished = std::get_if<e::UpdateCheckFinished>(&event.value)) {
        update::on_update_check_finished(app, std::move(*finished));
        return std::nullopt;
    }
    if (auto* finished = std::get_if<e::UpdateInstallFinished>(&event.value)) {
        update::on_update_install_finished(app, std::move(*finished));
        return std::nullopt;
    }
    if (auto* progress = std::get_if<e::UpdateProgress>(&event.value)) {
        update::on_update_progress(app, std::move(*progress));
        return std::nullopt;
    }
    return event;
}

// Must name the same types as the chain in handle_request. A type added there but not here would
// be reported as not carried out, and a caller that asks first would hold it back.
bool takes_request(const UiEvent& event) {
    return event.as<e::ValidateRequested>() != nullptr || event.as<e::GatewayProbeRequested>() != nullptr ||
           event.as<e::McpAuthProbeRequested>() != nullptr || event.as<e::AutostartToggleRequested>() != nullptr ||
           event.as<e::SettingsReadRequested>() != nullptr || event.as<e::ProfileFetchRequested>() != nullptr ||
           event.as<e::SyncRequested>() != nullptr || auth::takes(event) || purge::takes(event) ||
           event.as<e::OpenLogDirectory>() != nullptr || event.as<e::ProxySecretResetRequested>() != nullptr ||
           event.as<e::ExportDiagnosticBundle>() != nullptr || event.as<e::ConfigDirRepairRequested>() != nullptr ||
           event.as<e::UpdateCheckRequested>() != nullptr || event.as<e::UpdateInstallRequested>() != nullptr ||
           event.as<e::UpdateRestartRequested>() != nullptr;
}

// Call it on the application's side, before the job starts: the job then reaches the context
// through its own shared pointer and needs no reference to app.
JobClones job_clones(const GuiApp& app, ReplyTo reply_to, std::shared_ptr<tasks::CancelToken> token) {
    return JobClones{emit::clone_sink(app.sink()), app.context(), std::move(token), reply_to};
}

void start_job(JobClones clones, JobBody body, JobFailed failed, std::source_location where) {
    // Keeps the context alive and reachable for the spawn call, since clones is moved away in the
    // same expression. The default for where is evaluated at the call site, so it names the
    // handler that started the job and not this function.
    const auto context = clones.context;
    context->task_owner().spawn(supervised_job(std::move(clones), std::move(body), std::move(failed)), where);
}

GuiError task_failed(std::string_view what) {
    return GuiError{GuiError::Io{io::other(fmt::format("task failed: {}", what))}};
}

void finish_unit_request(const GuiApp& app, std::expected<void, ipc_runtime::OstrelError> outcome,
                         const ReplyTo& reply_to) {
    // Success is sent as an empty JSON object, so the page can tell a finished request from one
    // still waiting. The error is moved out of outcome, which this function owns.
    if (outcome) return app.finish_request_value(json::Value::object(), reply_to);
    app.finish_request_value(std::unexpected(std::move(outcome.error())), reply_to);
}

std::string reply_to_debug(const ReplyTo& reply_to) {
    if (!reply_to) return "None";
    // Doubled braces are fmt's escape for literal ones; only the two single pairs are filled in.
    return fmt::format("Some(ReplyTarget {{ mount: {}, id: {} }})", reply_to->mount, reply_to->id);
}

}  // namespace ostrel::gui::handlers
