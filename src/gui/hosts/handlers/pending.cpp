/*
 * Quits a host app in the request handler and leaves the reopening to a coroutine job. A failed
 * quit is reported to the page; a failed reopen is only logged, since the request is answered as
 * soon as the job is started. The job's result is a probe event even when it breaks off, which
 * brings the host's real state back through the probe handlers.
 */
#include "gui/hosts/handlers/pending.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "gui/app.hpp"
#include "gui/handlers/frame.hpp"
#include "gui/hosts/handlers/answer.hpp"
#include "gui/hosts/resolve.hpp"
#include "obs/event.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::gui::hosts::handlers {

namespace {

constexpr std::string_view kRestartLogTarget = "nimbrel_ostrel::gui::hosts::handlers::pending";

// Waits, reopens, and always ends in a Manual probe so the row shows where the app landed.
boost::asio::awaitable<UiEvent> reopen_after_quit(gui::handlers::JobClones clones, const integration::HostApp* adapter,
                                                  std::chrono::milliseconds delay) {
    const auto host = adapter->kind();
    // Not held while waiting: a reopen still pending at exit must not keep the context alive.
    const auto blocking = clones.context->blocking_executor();
    clones.context.reset();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    // Outside the try block: a wait that ends in an error throws out of the coroutine, and no
    // reopen is attempted.
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Two ways to fail: open_app returns an error, or the blocking task itself throws. Both are
    // logged and fall through to the probe.
    try {
        // A named awaitable: g++ 12 mishandles temporaries with destructors inside a co_await.
        auto opening = tasks::run_blocking(blocking, [adapter] { return adapter->open_app(); });
        if (const auto opened = co_await std::move(opening); !opened)
            LOG_WARN(kRestartLogTarget, "relaunch failed", {"host", models::host_kind::id(host)},
                     {"error", opened.error().text()});
    } catch (const std::exception& error) {
        LOG_WARN(kRestartLogTarget, "relaunch task failed", {"host", models::host_kind::id(host)}, {"error", error.what()});
    }
    co_return host_probe(host, ProbeCause::Manual);
}

}  // namespace

void on_restart_requested(GuiApp& app, host_event::RestartRequested request, std::chrono::milliseconds reopen_delay) {
    const auto* adapter = resolve::refresh_host(app, request.host_id, "restart", request.reply_to);
    if (!adapter) return;
    // A failed quit ends the request before any job exists, so no reopen follows it.
    if (auto quit = adapter->quit_app(); !quit) {
        return answer_host_failure(app,
                                   fmt::format("could not quit {}: {} — quit it yourself and open it again",
                                               adapter->display_name(), quit.error().text()),
                                   request.reply_to);
    }
    const auto host = request.host_id;
    app.log_info(fmt::format("[{}] quit {} to restart it", models::host_kind::id(host), adapter->display_name()));
    // The job gets no reply target because this handler answers the request itself below; handing
    // it over would invite a second answer.
    gui::handlers::start_job(
        gui::handlers::job_clones(app, std::nullopt),
        [adapter, reopen_delay](gui::handlers::JobClones clones) {
            return reopen_after_quit(std::move(clones), adapter, reopen_delay);
        },
        [host](std::string, ReplyTo) { return host_probe(host, ProbeCause::Manual); });
    app.finish_request_value(json::Value{{"restarted", true}}, request.reply_to);
}

}  // namespace ostrel::gui::hosts::handlers
