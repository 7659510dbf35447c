/*
 * Runs one unattended update attempt: authenticate, look for a newer release and, when there is
 * one, announce it and stage it. start_auto_update puts the run ticket in shared ownership and
 * hands auto_update_task to start_job; a job that breaks off is reported through automatic_check
 * like an ordinary failed check. The task releases the ticket itself on each early return and
 * otherwise gives it up to the staging call.
 */
#include "gui/handlers/auto_update.hpp"

#include <utility>

#include "gui/app.hpp"
#include "gui/handlers/update.hpp"

namespace ostrel::gui::handlers::auto_update {

namespace {

namespace e = ui_event;
namespace up = ostrel::update;
namespace u = handlers::update;

UiEvent automatic_check(ValueOutcome result) {
    return UiEvent{e::UpdateCheckFinished{std::move(result), std::nullopt, true}};
}

}  // namespace

void start_auto_update(GuiApp& app, up::automatic::RunTicket ticket) {
    // The job's body is copyable; the ticket it holds is not.
    auto held = std::make_shared<up::automatic::RunTicket>(std::move(ticket));
    start_job(
        job_clones(app, std::nullopt),
        [held](JobClones clones) { return auto_update_task(std::move(clones), held); },
        [](std::string what, ReplyTo) { return automatic_check(std::unexpected(task_failed(what))); });
}

boost::asio::awaitable<UiEvent> auto_update_task(JobClones clones, std::shared_ptr<up::automatic::RunTicket> ticket) {
    // Named awaitables: g++ 12 mishandles temporaries with destructors inside a co_await.
    auto authenticating = u::authenticate(clones.context);
    auto signed_in = co_await std::move(authenticating);
    if (!signed_in) {
        // The job's callback keeps its own share of the ticket, so the end of this coroutine alone
        // need not free it.
        ticket->release();
        co_return automatic_check(std::unexpected(std::move(signed_in.error())));
    }
    auto checking = up::automatic::check(*ticket, signed_in->gateway, signed_in->bearer);
    auto release = co_await std::move(checking);
    // The outer level is a failed check, the inner one an empty answer: nothing newer.
    if (!release || !*release) {
        // The guard is free for the next attempt before anyone hears of this one's end.
        ticket->release();
        if (!release)
            co_return automatic_check(std::unexpected(GuiError{GuiError::Update{std::move(release.error())}}));
        co_return automatic_check(json::Value(u::UpdateUiState{u::Current{}}));
    }

    auto found = std::move(**release);
    // Copied because `found` is moved into the staging call, while the install result needs the
    // version afterwards.
    const auto version = found.version;
    emit::emit(clones.sink, automatic_check(json::Value(u::UpdateUiState{u::Available{version, found.notes_url}})));
    // The ticket's content moves out here, so nothing below may use *ticket.
    auto staging = up::automatic::stage(std::move(*ticket), std::move(found), signed_in->gateway, signed_in->bearer);
    auto staged = co_await std::move(staging);
    ValueOutcome result = staged ? ValueOutcome(json::Value(up::InstalledUpdate{version, staged->string()}))
                                 : std::unexpected(GuiError{GuiError::Update{std::move(staged.error())}});
    co_return UiEvent{e::UpdateInstallFinished{std::move(result), std::nullopt}};
}

}  // namespace ostrel::gui::handlers::auto_update
