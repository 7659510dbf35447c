/*
 * Starts a GUI sync and carries it out as a job. on_sync_requested chooses between starting,
 * refusing and queueing by the sync_in_flight mark; when it starts, it sets the mark, installs the
 * progress forwarder and launches sync_task. The task looks up the trust state, builds its options
 * from it and awaits the attempt. Either the task or, when the job breaks off, sync_broke_off
 * empties the progress slot and yields the SyncFinished that ends the run.
 */
#include "gui/handlers/sync/request.hpp"

#include <variant>

#include "config/store/store.hpp"
#include "config/trust.hpp"
#include "gui/app.hpp"
#include "obs/span.hpp"
#include "sync/stale_retry.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::gui::handlers::sync {

namespace {

constexpr std::string_view kSyncRequestTarget = "nimbrel_ostrel::gui::handlers::sync";

// A sync job always ends through the finished handler, with the progress slot emptied.
UiEvent sync_broke_off(const std::shared_ptr<context::OstrelContext>& context, std::string what, ReplyTo reply_to) {
    context->sync_progress().install({});
    return UiEvent{ui_event::SyncFinished{std::unexpected(task_failed(what)), reply_to}};
}

}  // namespace

void on_sync_requested(GuiApp& app, ui_event::SyncRequested request) {
    const obs::Span span(kSyncRequestTarget, "on_sync_requested");
    // Reads request by reference when it is called, so request.reply_to must not be moved from
    // before the span closes, on the early return as well as at the end.
    const auto close_span = [&] { span.close({{"reply_to", reply_to_debug(request.reply_to)}}); };
    if (state::snapshot(app.state()).sync_in_flight) {
        if (request.reply_to) {
            const auto refused = ipc_runtime::OstrelError::of(ipc_runtime::ErrorScope::Marketplace,
                                                              ipc_runtime::ErrorCode::Conflict, "sync already in flight");
            app.send_reply(request.reply_to->mount, request.reply_to->id, emit::reply_payload(std::unexpected(refused)));
        } else {
            // A flag, not a counter: several requests arriving during the run leave it set once,
            // and the finished handler starts one sync for them.
            state::set_sync_queued(app.state(), true);
        }
        return close_span();
    }
    app.take_automatic_sync();
    state::set_sync_in_flight(app.state(), true);
    app.log_info("Sync started…");
    app.refresh_tray();
    app.emit_sync_terminal("started", std::nullopt);

    auto token = state::start_in_flight(app.state(), state::InFlightKind::Sync);
    // The callback holds its own clone of the sink because it is still in use after this function
    // has returned.
    app.context()->sync_progress().install(
        [sink = emit::clone_sink(app.sink())](const ostrel::sync::SyncProgress& step) { post_sync_step(sink, step); });
    const auto context = app.context();
    start_job(job_clones(app, request.reply_to, std::move(token)), sync_task,
              [context](std::string what, ReplyTo reply_to) { return sync_broke_off(context, std::move(what), reply_to); });
    close_span();
}

ostrel::sync::SyncOptions attempt_options(std::shared_ptr<tasks::CancelToken> token, bool trust_recorded,
                                          bool page_asked) {
    ostrel::sync::SyncOptions options;
    options.cancel = std::move(token);
    options.allow_unsigned = false;
    options.force_replay = false;
    options.allow_tofu = !trust_recorded;
    using ostrel::gateway::conditional::Freshness;
    options.freshness = page_asked ? Freshness::Fresh : Freshness::Memo;
    return options;
}

boost::asio::awaitable<UiEvent> sync_task(JobClones clones) {
    // Named awaitables: g++ 12 mishandles temporaries with destructors inside a co_await.
    auto& context = *clones.context;
    // Looked up on the blocking executor and awaited before the options are built, since
    // allow_tofu depends on the answer.
    auto deciding = tasks::run_blocking(context.blocking_executor(), [env = context.environment()] {
        // A trust decision that cannot be read counts as recorded: no key is fetched on trust.
        const auto trust = ostrel::config::trust::effective_trust(env, ostrel::config::store::default_layout(env));
        return !trust || !std::holds_alternative<ostrel::config::trust::SigningTrust::Unpinned>(trust->state);
    });
    const bool trust_recorded = co_await std::move(deciding);
    // Gives the options a token even when the job came without one.
    auto token = clones.token ? clones.token : std::make_shared<tasks::CancelToken>();
    auto attempt = ostrel::sync::stale_retry::run_with_stale_retry(
        context, attempt_options(std::move(token), trust_recorded, clones.reply_to.has_value()));
    auto result = co_await std::move(attempt);
    std::expected<ostrel::sync::summary::SyncSummary, GuiError> outcome;
    // Only the engine's Cancelled becomes GuiError::Cancelled; other errors, Superseded among
    // them, stay wrapped as Sync for the finished handler to sort.
    if (result) outcome = std::move(*result);
    else if (result.error().as<ostrel::sync::SyncError::Cancelled>()) outcome = std::unexpected(GuiError{GuiError::Cancelled{}});
    else outcome = std::unexpected(GuiError{GuiError::Sync{std::move(result.error())}});
    // Done before the return, so the slot is already empty when SyncFinished is handled and a
    // following run can install its own forwarder.
    context.sync_progress().install({});
    co_return UiEvent{ui_event::SyncFinished{std::move(outcome), clones.reply_to}};
}

void post_sync_step(const emit::UiSink& sink, const ostrel::sync::SyncProgress& step) {
    emit::emit(sink, UiEvent{ui_event::SyncStep{step}});
}

}  // namespace ostrel::gui::handlers::sync
