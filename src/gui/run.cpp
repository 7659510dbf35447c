/*
 * Runs the window from toolkit load to shutdown and returns the exit code: 1 when the toolkit
 * cannot be loaded or initialised, 0 once its loop ends. Toolkit callbacks drive the app directly,
 * while quit signals and activity entries arrive as events through one shared sink whose wake
 * calls back into the toolkit. Order matters: the toolkit exists before the sink, the sink before
 * the app, and on the way out the app pointer is cleared before the app is destroyed and the sink
 * disconnected.
 */
#include "gui/run.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brand.hpp"
#include "gui/hosts/resolve.hpp"
#include "gui/toolkit/module.hpp"
#include "obs/span.hpp"
#include "stdio.hpp"

namespace ostrel::gui {

namespace {

// Only compared and printed in this file; the port really served comes from the proxy role.
constexpr std::uint16_t kPreferredProxyPort = 48217;

using QuitSignals = boost::asio::signal_set;

// One Quit per SIGINT or SIGTERM, re-armed after each, until the set is cancelled.
boost::asio::awaitable<void> post_quit_per_signal(std::shared_ptr<QuitSignals> signals, emit::UiSink sink) {
    for (;;) {
        // as_tuple hands a cancelled wait back as an error value instead of an exception, so the
        // coroutine can end with a plain return.
        auto [failed, signal] = co_await signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (failed) co_return;
        emit::emit(sink, UiEvent{ui_event::Quit{}});
    }
}

// The watcher's set, on a strand of its own so that the loop's thread can cancel it.
std::shared_ptr<QuitSignals> watch_quit_signals(const context::OstrelContext& context, const emit::UiSink& sink) {
    // The strand keeps the pending wait and the later cancel from touching the set at the same
    // time, since a signal_set is not safe for concurrent use.
    auto signals = std::make_shared<QuitSignals>(boost::asio::make_strand(context.executor()));
    boost::system::error_code failed;
    signals->add(SIGINT, failed);
    // If either signal cannot be added the result is null; destroying the set also drops a SIGINT
    // registration already made.
    if (!failed) signals->add(SIGTERM, failed);
    if (failed) {
        stdio::warn_to_log("ctrl-c handler not installed; quit signal unavailable");
        return nullptr;
    }
    // The coroutine holds its own reference to the set, so the set outlives the wait even if the
    // caller lets go.
    boost::asio::co_spawn(signals->get_executor(), post_quit_per_signal(signals, emit::clone_sink(sink)),
                          boost::asio::detached);
    return signals;
}

void stop_watching(const std::shared_ptr<QuitSignals>& signals) {
    if (!signals) return;
    // Posted rather than called here, so that it runs on the set's strand; the captured pointer
    // keeps the set alive until then.
    boost::asio::post(signals->get_executor(), [signals] {
        boost::system::error_code ignored;
        signals->cancel(ignored);
        // Cancel only ends the pending wait; clear is what removes the signal registrations.
        signals->clear(ignored);
    });
}

std::expected<std::unique_ptr<toolkit::Toolkit>, std::string> carried_toolkit(const context::OstrelContext& context) {
    return toolkit::load(toolkit::registered_module(), toolkit::LoadOptions{true, context.environment()});
}

}  // namespace

// Logs one note by proxy role. The last branch takes every remaining role and reads its error, so
// a new role without that member fails to compile.
void record_proxy_note(const context::OstrelContext& context) {
    namespace h = proxy::handle;
    const auto& activity = context.activity();
    std::visit(
        [&](const auto& role) {
            using R = std::decay_t<decltype(role)>;
            if constexpr (std::is_same_v<R, h::Serving>) {
                const auto port = role.proxy.port();
                activity.info(fmt::format("local proxy listening on 127.0.0.1:{}", port));
                // Serving on 48218, for example, logs the listening line and then this warning
                // about 48217.
                if (port != kPreferredProxyPort)
                    activity.info(fmt::format("port {} was taken by another listener — host profiles written for it "
                                              "will be rejected until you re-apply them",
                                              kPreferredProxyPort));
            } else if constexpr (std::is_same_v<R, h::Attached>) {
                activity.error("internal error: the GUI was started without owning the proxy");
            } else if constexpr (std::is_same_v<R, h::AlreadyRunning>) {
                activity.info(fmt::format("another {} ostrel from {} is already serving 127.0.0.1:{}; this window will use it",
                                          brand::current().display_name, role.config_dir, role.port));
            } else {
                activity.info("local proxy FAILED to start — host requests will be refused: " + role.error.text());
            }
        },
        context.proxy().role);
}

int run(std::shared_ptr<context::OstrelContext> context, RunOptions options) {
    obs::Span span("nimbrel_ostrel::gui", "run");
    // 1. The loop: the toolkit, initialised; its callbacks reach the app once it exists.
    auto loaded = options.load_toolkit ? options.load_toolkit() : carried_toolkit(*context);
    // Captured by reference, so the callbacks see later assignments; while it is null they return
    // at once.
    GuiApp* app = nullptr;
    if (loaded) {
        if (auto initialised = (*loaded)->initialise(toolkit::Callbacks{
                .woken =
                    [&app] {
                        if (!app) return;
                        app->new_events(StartCause::Woken);
                        app->proxy_wake_up();
                        app->about_to_wait();
                    },
                .timer =
                    [&app] {
                        if (!app) return;
                        app->new_events(StartCause::Timer);
                        app->about_to_wait();
                    },
                .app_name = std::string(brand::current().display_name),
            });
            !initialised)
            loaded = std::unexpected(initialised.error());
    }
    // Catches load and initialise failures alike, before there is a watcher or subscription to
    // undo.
    if (!loaded) {
        stdio::warn_to_log("gui: failed to build event loop: " + loaded.error());
        return 1;
    }
    auto& toolkit = **loaded;

    // 2. The sink; 3. the quit signals; 4. the page's activity feed.
    auto wake = std::make_shared<emit::LoopWake>([&toolkit] { toolkit.wake(); });
    const emit::UiSink sink(wake);
    const auto signals = watch_quit_signals(*context, sink);
    // Subscribed before the proxy note is recorded, so that the note also goes to the page.
    context->activity().subscribe([sink = emit::clone_sink(sink)](const feedback::LogEntry& entry) {
        nlohmann::ordered_json line = entry;
        emit::emit(sink, UiEvent{ui_event::IpcEmit{"log", std::move(line)}});
    });

    // 6. The proxy note; 5 and 7. GuiApp with its state store, then the loop.
    record_proxy_note(*context);
    {
        GuiApp built(GuiParts{
            .context = context,
            .toolkit = &toolkit,
            .sink = sink,
            .handlers = std::move(options.handlers),
            .adapters = options.adapters ? std::move(*options.adapters) : hosts::resolve::registered_adapters(),
            .clocks = system_clocks(),
            .update_gate = {},
        });
        // From here the callbacks reach the app, and the first pass below is made by hand before
        // the loop runs.
        app = &built;
        app->new_events(StartCause::Init);
        app->can_create_surfaces();
        app->about_to_wait();
        toolkit.start_timer();
        toolkit.run();
        // Cleared while the app still exists, so a callback arriving during its destruction does
        // nothing.
        app = nullptr;
    }
    // Events still queued are dropped with the sink; later posts wake nothing.
    wake->disconnect();
    stop_watching(signals);
    span.close({});
    return 0;
}

}  // namespace ostrel::gui
