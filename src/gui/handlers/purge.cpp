/*
 * Runs the two removals as background jobs and brings both back through one finished handler. A
 * request cancels the in-flight slots, logs that it is running and starts a coroutine that does
 * the removal on the blocking pool. The outcome is either an error or a list of leftovers, and
 * only an empty list counts as complete success. finish_removal then turns it into an activity
 * line, updates the app's state and answers the page. The two kinds differ in the removal they
 * call, the message ids and how their leftovers are built.
 */
#include "gui/handlers/purge.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gui/app.hpp"
#include "gui/handlers/frame.hpp"
#include "gui/handlers/gateway_probe.hpp"
#include "i18n.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::gui::handlers::purge {

namespace {

namespace asio = boost::asio;
using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;

// A blocking removal that did not run to its end: "{kind} task join: {what}".
GuiError removal_join_failed(std::string_view kind, std::string_view what) {
    return GuiError{GuiError::Io{io::other(fmt::format("{} task join: {}", kind, what))}};
}

// The uninstall's own error text is kept as the detail, which finish_removal later puts into the
// failure message.
GuiError uninstall_failed(const install::UninstallError& error) {
    return GuiError{GuiError::HostApp{"uninstall", error.text()}};
}

// Runs `work` (giving a RemovalOutcome) on the blocking pool; an exception out of it is the
// join failure of `kind`.
template <class F>
asio::awaitable<RemovalOutcome> removal_step(asio::any_io_executor blocking, std::string_view kind, F work) {
    try {
        // The executor and the work are moved into the running step, which is awaited inside the
        // try block so that an exception thrown by the work arrives here and becomes an error
        // value.
        auto running = tasks::run_blocking(std::move(blocking), std::move(work));
        co_return co_await std::move(running);
    } catch (const std::exception& error) {
        co_return std::unexpected(removal_join_failed(kind, error.what()));
    } catch (...) {
        co_return std::unexpected(removal_join_failed(kind, "unknown exception"));
    }
}

asio::awaitable<UiEvent> purge_task(JobClones clones) {
    const auto context = clones.context;
    // The closure holds its own copy of the context pointer, so the context stays alive for as
    // long as the blocking work uses it.
    auto purging = removal_step(context->blocking_executor(), "purge", [context]() -> RemovalOutcome {
        auto report = integration::uninstall::purge_device(*context);
        if (!report) return std::unexpected(uninstall_failed(report.error()));
        return purge_leftovers(*report);
    });
    auto outcome = co_await std::move(purging);
    co_return UiEvent{ui_event::PurgeFinished{std::move(outcome), clones.reply_to}};
}

asio::awaitable<UiEvent> disconnect_task(JobClones clones) {
    const auto context = clones.context;
    auto disconnecting = removal_step(context->blocking_executor(), "disconnect", [context]() -> RemovalOutcome {
        auto report = integration::uninstall::run_uninstall(false, *context);
        if (!report) return std::unexpected(uninstall_failed(report.error()));
        // The warnings are the whole leftovers list here; unlike a purge, nothing is added about
        // another account's instance.
        return std::move(report->warnings);
    });
    auto outcome = co_await std::move(disconnecting);
    co_return UiEvent{ui_event::DisconnectFinished{std::move(outcome), clones.reply_to}};
}

// Covers a purge job that breaks off outside removal_step. It gives the same error shape, so the
// finished handler needs no separate case.
UiEvent purge_broke_off(std::string what, ReplyTo reply_to) {
    return UiEvent{ui_event::PurgeFinished{std::unexpected(removal_join_failed("purge", what)), reply_to}};
}

UiEvent disconnect_broke_off(std::string what, ReplyTo reply_to) {
    return UiEvent{ui_event::DisconnectFinished{std::unexpected(removal_join_failed("disconnect", what)), reply_to}};
}

}  // namespace

bool take_request(GuiApp& app, UiEvent& event) {
    // Gives false without touching the event when it is neither request, so the caller can offer
    // it to other handlers.
    if (const auto* purge = event.as<ui_event::PurgeRequested>()) on_purge_requested(app, *purge);
    else if (const auto* disconnect = event.as<ui_event::DisconnectRequested>()) on_disconnect_requested(app, *disconnect);
    else return false;
    return true;
}

bool take_finished(GuiApp& app, UiEvent& event) {
    // The event is taken mutably because its result is moved out; after a true return its outcome
    // is spent and should not be read again.
    if (auto* purged = std::get_if<ui_event::PurgeFinished>(&event.value))
        finish_removal(app, purged->reply_to, std::move(purged->result), "purge-success", "purge-failure");
    else if (auto* disconnected = std::get_if<ui_event::DisconnectFinished>(&event.value))
        finish_removal(app, disconnected->reply_to, std::move(disconnected->result), "disconnect-success",
                       "disconnect-failure");
    else return false;
    return true;
}

// Must name the same request types as take_request, or the two would disagree about what belongs
// here.
bool takes(const UiEvent& event) {
    return event.as<ui_event::PurgeRequested>() || event.as<ui_event::DisconnectRequested>();
}

std::vector<std::string> purge_leftovers(const integration::uninstall::PurgeReport& report) {
    // Works on a copy, leaving the report unchanged. Two warnings and another account's instance
    // give three entries, with the instance last.
    auto leftovers = report.uninstall.warnings;
    if (const auto& other = report.other_install) {
        leftovers.push_back(fmt::format(
            "another account on this computer is running the ostrel from {}; it was not touched, and it keeps port {} "
            "until it is quit",
            other->config_dir, other->port));
    }
    return leftovers;
}

void on_purge_requested(GuiApp& app, ui_event::PurgeRequested request) {
    // Cancelling comes before the new job starts, so work already in flight is told to stop before
    // the removal begins.
    state::cancel_all_in_flight(app.state());
    app.log_info(i18n::t("purge-running"));
    start_job(job_clones(app, request.reply_to), purge_task, purge_broke_off);
}

void on_disconnect_requested(GuiApp& app, ui_event::DisconnectRequested request) {
    state::cancel_all_in_flight(app.state());
    app.log_info(i18n::t("disconnect-running"));
    start_job(job_clones(app, request.reply_to), disconnect_task, disconnect_broke_off);
}

void finish_removal(GuiApp& app, const ReplyTo& reply_to, RemovalOutcome outcome, std::string_view success_id,
                    std::string_view failure_id) {
    // Starts as success and becomes an error only when a failure text exists.
    std::expected<void, OstrelError> answer;
    std::optional<std::string> failure;
    // Three cases: an error gives the failure message, leftovers such as "a" and "b" give one
    // message holding "a; b", and an empty list leaves failure unset.
    if (!outcome) failure = i18n::t_args(failure_id, {{"error", outcome.error().text()}});
    else if (!outcome->empty())
        failure = i18n::t_args("removal-incomplete", {{"error", fmt::format("{}", fmt::join(*outcome, "; "))}});
    if (failure) {
        app.log_error(*failure);
        answer = std::unexpected(OstrelError::of(ErrorScope::Identity, ErrorCode::Internal, *failure));
    } else {
        app.log_info(i18n::t(success_id));
    }
    // The removal's own line is already logged by now, so it is kept even when this step fails and
    // the rest is skipped.
    if (!apply_runtime_config(app, reply_to)) return;
    state::refresh_from_disk(app.state());
    // Cleared even after a failed or partial removal, whereas the pending device action below
    // survives unless nothing was left behind.
    state::set_setup_complete(app.state(), false);
    if (!failure) state::set_pending_device_action(app.state(), std::nullopt);
    app.refresh_tray();
    // Published after every state change above and before the answer, so the published state
    // already reflects the removal.
    app.publish_state();
    finish_unit_request(app, std::move(answer), reply_to);
}

}  // namespace ostrel::gui::handlers::purge
