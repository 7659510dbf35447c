// The request/finished frame with a test job on the real runtime: a sign-out request whose job
// succeeds, fails, waits for its cancellation or throws, started in the sign-in slot; its
// finished event is answered through finish_unit_request. Also the events the frame gives back.
#include "gui/handlers/frame.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "gui/support/page_harness.hpp"
#include "support/log_capture.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::gui {
namespace {

namespace e = ui_event;
using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;
using J = json::Value;

// Swaps the page harness's request and finished handlers for a pair that runs a scripted job on
// each logout request, then checks what the page is sent. A request goes from start() to the
// request handler, which takes the Login slot and starts the job; the job's event comes back to
// the finished handler, which empties the slot and answers. The test body and the handlers share
// next_end and tokens, so next_end has to be set before the request is delivered.
enum class JobEnd { Succeed, Fail, AwaitCancel, Throw, ThrowOnBlockingPool };

class HandlerFrame : public testing::PageHarness {
protected:
    HandlerFrame() {
        // Events other than a logout request go on to the real handler, so just this one kind is
        // replaced.
        handlers.handle_request = [this](GuiApp& app, UiEvent event) -> std::optional<UiEvent> {
            const auto* request = event.as<e::LogoutRequested>();
            if (!request) return handlers::handle_request(app, std::move(event));
            // The slot is taken before the job starts. A token already in it is cancelled by this
            // call, which the superseding test relies on.
            auto token = state::start_in_flight(app.state(), state::InFlightKind::Login);
            tokens.push_back(token);
            handlers::start_job(handlers::job_clones(app, request->reply_to, std::move(token)), test_job(next_end),
                                [](std::string what, ReplyTo reply_to) {
                                    // Used when the job throws and so has no event of its own to
                                    // return. The exception text goes through task_failed, so
                                    // "disk vanished" reaches the page as "io: task failed: disk
                                    // vanished", sent to the same reply target.
                                    return UiEvent{e::LogoutFinished{std::unexpected(handlers::task_failed(what)), reply_to}};
                                });
            // An empty return means the event was taken; an event that is returned counts as not
            // handled.
            return std::nullopt;
        };
        handlers.handle_finished = [](GuiApp& app, UiEvent event) -> std::optional<UiEvent> {
            const auto* finished = event.as<e::LogoutFinished>();
            if (!finished) return handlers::handle_finished(app, std::move(event));
            // Clears by kind, not by token, so a superseded job that finishes late also empties
            // the slot its successor took.
            state::clear_in_flight(app.state(), state::InFlightKind::Login);
            std::expected<void, OstrelError> outcome;
            if (!finished->result) {
                const auto& error = finished->result.error();
                // The code tells the two failures apart: a cancelled job answers Timeout with
                // "cancelled", a job that fails as not authenticated answers Internal with "not
                // authenticated".
                outcome = std::unexpected(OstrelError::of(ErrorScope::Identity,
                                                          error.is_cancelled() ? ErrorCode::Timeout : ErrorCode::Internal,
                                                          error.text()));
            }
            handlers::finish_unit_request(app, std::move(outcome), finished->reply_to);
            return std::nullopt;
        };
    }

    // The ending is captured by value, so a job still running does not notice when next_end
    // changes for the following request.
    static handlers::JobBody test_job(JobEnd end) {
        return [end](handlers::JobClones clones) -> boost::asio::awaitable<UiEvent> {
            UnitOutcome result;
            switch (end) {
                case JobEnd::Succeed: break;
                case JobEnd::Fail: result = std::unexpected(GuiError{GuiError::NotAuthenticated{}}); break;
                case JobEnd::AwaitCancel:
                    // Suspends until the token is cancelled, so a test using this ending has to
                    // cancel it through a newer request, a "cancel" command or the token itself
                    // before it can expect an answer.
                    co_await clones.token->cancelled();
                    result = std::unexpected(GuiError{GuiError::Cancelled{}});
                    break;
                case JobEnd::Throw: throw std::runtime_error("disk vanished");
                case JobEnd::ThrowOnBlockingPool: {
                    auto writing = tasks::run_blocking(clones.context->blocking_executor(), []() -> int {
                        throw std::runtime_error("blocking write failed");
                    });
                    // The exception thrown in the blocking work comes out at this co_await and
                    // leaves the job from here, so the frame reports it like a direct throw.
                    co_await std::move(writing);
                    break;
                }
            }
            co_return UiEvent{e::LogoutFinished{result, clones.reply_to}};
        };
    }

    // Sends "logout" with the job ending as `end` and hands the request to its handler.
    void start(std::uint64_t id, JobEnd end, std::uint64_t mount = kPageMount) {
        // The handler reads this on delivery, so it must be set before deliver() below.
        next_end = end;
        send(id, "logout", J::object(), mount);
        // Hands over the request without waiting for the job's answer; tests wait for that with
        // answered().
        deliver();
    }
    bool answered(std::uint64_t id, std::uint64_t mount = kPageMount) {
        return deliver_until([&] { return reply(id, mount).has_value(); });
    }
    // Tells whether the slot holds a token, not whether a job runs: a superseded or cleared job
    // can still be waiting while this is false.
    bool slot_busy() { return state::in_flight_busy(app().state(), state::InFlightKind::Login); }

    // Uses the same Identity scope as the finished handler above, so comparing whole payloads
    // checks scope, code and message together.
    static J error_reply(ErrorCode code, std::string message) {
        return emit::reply_payload(std::unexpected(OstrelError::of(ErrorScope::Identity, code, std::move(message))));
    }

    JobEnd next_end = JobEnd::Succeed;
    // One token for each logout request, in order of arrival. Kept here so a test can still
    // inspect or cancel a token that has left its slot.
    std::vector<std::shared_ptr<tasks::CancelToken>> tokens;
};

TEST_F(HandlerFrame, AJobsOutcomeIsAnsweredOnceAndItsSlotCleared) {
    start(1, JobEnd::Succeed);
    // The job may already be done, but the slot stays taken until its finished event is delivered.
    EXPECT_TRUE(slot_busy());
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(reply(1), (J{{"ok", true}, {"value", J::object()}}));
    EXPECT_FALSE(slot_busy());
    EXPECT_TRUE(page_events("error").empty());

    start(2, JobEnd::Fail);
    ASSERT_TRUE(answered(2));
    const auto failed = error_reply(ErrorCode::Internal, "not authenticated");
    EXPECT_EQ(reply(2), failed);
    ASSERT_EQ(page_events("error").size(), 1u);
    // A failure reaches the page twice, as the reply and as an error event, and both carry the
    // same error object.
    EXPECT_EQ(page_events("error")[0].payload, failed.at("error"));
    EXPECT_FALSE(slot_busy());
}

// Only the finished event clears the slot and answers the page, so a throw that posted none would
// leave the slot busy and the request unanswered.
TEST_F(HandlerFrame, AThrowingJobStillPostsItsFinishedEventWithTheFailure) {
    start(1, JobEnd::Throw);
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(reply(1), error_reply(ErrorCode::Internal, "io: task failed: disk vanished"));
    EXPECT_FALSE(slot_busy());

    start(2, JobEnd::ThrowOnBlockingPool);
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(reply(2), error_reply(ErrorCode::Internal, "io: task failed: blocking write failed"));
    EXPECT_FALSE(slot_busy());

    // A later request of the same kind runs as usual.
    start(3, JobEnd::Succeed);
    ASSERT_TRUE(answered(3));
    EXPECT_EQ(reply(3), (J{{"ok", true}, {"value", J::object()}}));
}

TEST_F(HandlerFrame, SlotsSupersedeClearWithoutCancellingAndCancelTakesTheToken) {
    start(1, JobEnd::AwaitCancel);
    start(2, JobEnd::AwaitCancel);
    ASSERT_EQ(tokens.size(), 2u);
    // Starting the second cancelled the first, which still answers, as cancelled.
    EXPECT_TRUE(tokens[0]->is_cancelled());
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(reply(1), error_reply(ErrorCode::Timeout, "cancelled"));
    // Its finished handler emptied the slot without cancelling the newer job.
    EXPECT_FALSE(tokens[1]->is_cancelled());
    EXPECT_FALSE(slot_busy());
    // The second job still waits, but its token is no longer in the slot, so this cancel finds
    // nothing to cancel and answers false.
    send(3, "cancel", J{{"scope", "login"}});
    deliver();
    EXPECT_EQ(reply(3), (J{{"ok", true}, {"value", {{"cancelled", false}}}}));

    // A cancel takes the token out of its slot and cancels it.
    start(4, JobEnd::AwaitCancel);
    send(5, "cancel", J{{"scope", "login"}});
    deliver();
    EXPECT_EQ(reply(5), (J{{"ok", true}, {"value", {{"cancelled", true}}}}));
    // Requests 3 and 5 were cancels and started no job, so request 4 owns the third token, index
    // 2.
    EXPECT_TRUE(tokens[2]->is_cancelled());
    ASSERT_TRUE(answered(4));
    EXPECT_EQ(reply(4), error_reply(ErrorCode::Timeout, "cancelled"));

    // The second job's token left the slot long ago and no "cancel" command can reach it, so it is
    // ended directly here.
    tokens[1]->cancel();
    EXPECT_TRUE(answered(2));
}

TEST_F(HandlerFrame, AnAnswerForAReplacedMountIsDroppedButItsErrorStillShows) {
    const testing::LogCapture capture;
    start(1, JobEnd::Fail);
    // The id is 1 again, so only the mount, 8 instead of 7, separates this request from the one
    // whose job is running.
    send(1, "no.such.command", J::object(), 8);  // the page reloaded
    // Waits for the error event because the first request will get no reply to wait for.
    ASSERT_TRUE(deliver_until([&] { return !page_events("error").empty(); }));
    EXPECT_FALSE(reply(1, kPageMount));
    const auto dropped = capture.with_message("reply dropped: webview mount replaced");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, obs::Level::Debug);
    EXPECT_EQ(dropped[0].field("mount"), "7");
    EXPECT_EQ(page_events("error")[0].payload.at("message"), "not authenticated");
}

TEST_F(HandlerFrame, EventsNoHandlerTakesComeBackUnchanged) {
    // Events that are no request or finished variant come back unchanged.
    for (auto event : {UiEvent{e::IpcEmit{"log", J{{"line", "x"}}}}, UiEvent{e::StateRefreshed{}},
                       UiEvent{e::CancelInFlight{1, ReplyTarget{7, 9}}}}) {
        const auto name = std::string(event.name());
        auto back = handlers::handle_request(app(), event);
        ASSERT_TRUE(back) << name;
        // The event handed back by the first handler goes into the second, so the checks below
        // cover both.
        back = handlers::handle_finished(app(), std::move(*back));
        ASSERT_TRUE(back) << name;
        EXPECT_EQ(back->name(), name);
        if (const auto* cancel = back->as<e::CancelInFlight>()) {
            EXPECT_EQ(cancel->scope, 1);
            EXPECT_EQ(cancel->reply_to, (ReplyTarget{7, 9}));
        }
    }
    // takes_request gets no app and can decide only from the event, so default-built events are
    // enough.
    EXPECT_TRUE(handlers::takes_request(UiEvent{e::ValidateRequested{}}));
    EXPECT_TRUE(handlers::takes_request(UiEvent{e::GatewayProbeRequested{}}));
    EXPECT_TRUE(handlers::takes_request(UiEvent{e::SettingsReadRequested{}}));
    EXPECT_TRUE(handlers::takes_request(UiEvent{e::AutostartToggleRequested{}}));
    EXPECT_TRUE(handlers::takes_request(UiEvent{e::ProfileFetchRequested{}}));
    EXPECT_TRUE(handlers::takes_request(UiEvent{e::SyncRequested{}}));
    EXPECT_TRUE(handlers::takes_request(UiEvent{e::UpdateCheckRequested{}}));
    EXPECT_FALSE(handlers::takes_request(UiEvent{e::IpcEmit{"log", J::object()}}));
}

TEST_F(HandlerFrame, FinishUnitRequestAnswersByOutcomeAndTarget) {
    const auto error = OstrelError::of(ErrorScope::Gateway, ErrorCode::InvalidArgs, "gateway url is empty");
    // Without this the replies below would not belong to the current mount, and such replies are
    // dropped.
    app().note_mount(kPageMount);
    handlers::finish_unit_request(app(), {}, ReplyTarget{kPageMount, 1});
    handlers::finish_unit_request(app(), std::unexpected(error), ReplyTarget{kPageMount, 2});
    handlers::finish_unit_request(app(), {}, std::nullopt);
    handlers::finish_unit_request(app(), std::unexpected(error), std::nullopt);
    // The four calls send one, two, no and one script: a failure emits its error event before the
    // reply, and without a reply target only the error event remains.
    EXPECT_EQ(scripts, (std::vector<std::string>{
                           emit::reply_script(kPageMount, 1, emit::reply_payload(J::object())),
                           emit::emit_script("error", J(error)),
                           emit::reply_script(kPageMount, 2, emit::reply_payload(std::unexpected(error))),
                           emit::emit_script("error", J(error)),
                       }));
    EXPECT_EQ(handlers::reply_to_debug(ReplyTarget{7, 3}), "Some(ReplyTarget { mount: 7, id: 3 })");
    EXPECT_EQ(handlers::reply_to_debug(std::nullopt), "None");
}

}  // namespace
}  // namespace ostrel::gui
