/*
 * Carries an on/off change of a host from the page to the gateway and back. The request handler
 * logs and starts a job; the job's coroutine awaits the gateway call and wraps its outcome in
 * EnabledSetFinished, which the second handler turns into a log line and an answer. Host, flag and
 * reply target travel inside the events, so nothing is kept here between the two steps.
 */
#include "gui/hosts/handlers/enabled.hpp"

#include <fmt/format.h>

#include "gui/app.hpp"
#include "gui/handlers/frame.hpp"
#include "gui/hosts/handlers/answer.hpp"
#include "gui/hosts/handlers.hpp"

namespace ostrel::gui::hosts::handlers {

namespace {

boost::asio::awaitable<UiEvent> enabled_task(gui::handlers::JobClones clones, HostKind host, bool on) {
    // A reference into clones, which the coroutine frame owns, so it stays valid across the await.
    const auto& context = *clones.context;
    auto sending = enabled(context.http_client(), host, on, fresh_credential(context.environment()),
                           context.environment());
    auto result = co_await std::move(sending);
    co_return UiEvent{ui_event::Host{HostEvent{host_event::EnabledSetFinished{host, on, std::move(result), clones.reply_to}}}};
}

}  // namespace

void on_enabled_set_requested(GuiApp& app, host_event::EnabledSetRequested request) {
    const auto host = request.host_id;
    const bool on = request.enabled;
    app.log_info(fmt::format("[{}] {} for this account", models::host_kind::id(host), on ? "turning on" : "turning off"));
    gui::handlers::start_job(
        gui::handlers::job_clones(app, request.reply_to),
        [host, on](gui::handlers::JobClones clones) { return enabled_task(std::move(clones), host, on); },
        [host, on](std::string what, ReplyTo reply_to) {
            // A job that breaks off ends in the same event as a refused change, so the finished
            // handler answers both the same way.
            return UiEvent{ui_event::Host{HostEvent{
                host_event::EnabledSetFinished{host, on, std::unexpected(gui::handlers::task_failed(what)), reply_to}}}};
        });
}

void on_enabled_set_finished(GuiApp& app, host_event::EnabledSetFinished finished) {
    const auto host_id = models::host_kind::id(finished.host_id);
    if (!finished.result) {
        return answer_host_failure(
            app, fmt::format("[{}] enable preference update failed: {}", host_id, finished.result.error().text()),
            finished.reply_to);
    }
    answer_saved_and_resync(app, fmt::format("[{}] enable preference saved; re-syncing", host_id),
                            json::Value{{"host_id", host_id}, {"enabled", finished.enabled}}, finished.reply_to);
}

}  // namespace ostrel::gui::hosts::handlers
