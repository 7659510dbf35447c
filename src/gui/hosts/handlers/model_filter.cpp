/*
 * Sends a host's choice of model protocols to the gateway and reports how it went. The request
 * handler first has the host resolved, then logs the choice and starts a job; the job's coroutine
 * awaits the gateway call and returns ModelFilterSetFinished, whose handler logs and answers. A
 * gateway failure and a broken-off job both arrive as an error in that event's result.
 */
#include "gui/hosts/handlers/model_filter.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gui/app.hpp"
#include "gui/handlers/frame.hpp"
#include "gui/hosts/handlers/answer.hpp"
#include "gui/hosts/handlers.hpp"
#include "gui/hosts/resolve.hpp"

namespace ostrel::gui::hosts::handlers {

namespace {

boost::asio::awaitable<UiEvent> model_filter_task(gui::handlers::JobClones clones, HostKind host,
                                                  std::optional<std::vector<models::ModelProtocol>> protocols) {
    const auto& context = *clones.context;
    auto sending = model_filter(context.http_client(), host, std::move(protocols),
                                fresh_credential(context.environment()), context.environment());
    auto result = co_await std::move(sending);
    co_return UiEvent{ui_event::Host{HostEvent{host_event::ModelFilterSetFinished{host, std::move(result), clones.reply_to}}}};
}

// Keeps two cases apart that look alike: no list means the host's default, an empty list means all
// models. Two protocols named a and b give "[id] model filter → a, b".
std::string model_filter_line(std::string_view host_id, const std::optional<std::vector<models::ModelProtocol>>& protocols) {
    if (!protocols) return fmt::format("[{}] model filter cleared (host default)", host_id);
    if (protocols->empty()) return fmt::format("[{}] model filter → all models", host_id);
    std::vector<std::string_view> names;
    for (const auto protocol : *protocols) names.push_back(models::model_protocol::name(protocol));
    return fmt::format("[{}] model filter → {}", host_id, fmt::join(names, ", "));
}

}  // namespace

void on_model_filter_set_requested(GuiApp& app, host_event::ModelFilterSetRequested request) {
    // Without an adapter the request ends here; refresh_host was given the reply target, so this
    // handler sends no answer itself.
    if (!resolve::refresh_host(app, request.host_id, "model filter", request.reply_to)) return;
    // Written before the job is built, because the capture below moves the protocol list out of
    // the request.
    app.log_info(model_filter_line(models::host_kind::id(request.host_id), request.protocols));
    const auto host = request.host_id;
    gui::handlers::start_job(
        gui::handlers::job_clones(app, request.reply_to),
        [host, protocols = std::move(request.protocols)](gui::handlers::JobClones clones) {
            // Copies the list: the lambda is not mutable, so its capture is const and the
            // coroutine gets a list of its own.
            return model_filter_task(std::move(clones), host, protocols);
        },
        [host](std::string what, ReplyTo reply_to) {
            return UiEvent{ui_event::Host{HostEvent{host_event::ModelFilterSetFinished{
                host, std::unexpected(gui::handlers::task_failed(what)), reply_to}}}};
        });
}

void on_model_filter_set_finished(GuiApp& app, host_event::ModelFilterSetFinished finished) {
    const auto host_id = models::host_kind::id(finished.host_id);
    if (!finished.result) {
        return answer_host_failure(
            app, fmt::format("[{}] model filter update failed: {}", host_id, finished.result.error().text()),
            finished.reply_to);
    }
    answer_saved_and_resync(app, fmt::format("[{}] model filter saved; re-syncing", host_id),
                            json::Value{{"host_id", host_id}}, finished.reply_to);
}

}  // namespace ostrel::gui::hosts::handlers
