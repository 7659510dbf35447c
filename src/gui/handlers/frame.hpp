// The frame every GUI handler shares. A request event (from the page, the tray, a timer or a
// follow-up) is taken by `handle_request`: its handler does the short synchronous part on the
// event-loop thread and starts at most one supervised job. The job works on clones (sink,
// context, cancellation token, reply target), never on references into the application, and
// ends by posting its finished event, which `handle_finished` takes: marks cleared, activity
// line, page events, the answer to the page, follow-up events.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "context.hpp"
#include "gui/emit/sink.hpp"
#include "gui/error.hpp"
#include "gui/events.hpp"
#include "gui/ipc_runtime.hpp"
#include "tasks/cancel.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::handlers {

// Both entry points give back an event that is not theirs, unchanged.
std::optional<UiEvent> handle_request(GuiApp& app, UiEvent event);
std::optional<UiEvent> handle_finished(GuiApp& app, UiEvent event);

// Whether `handle_request` carries out `event`'s work: the timer pass posts only requests
// someone carries out.
bool takes_request(const UiEvent& event);

// What a job owns: clones, shared by reference count, never the application.
struct JobClones {
    emit::UiSink sink;
    std::shared_ptr<context::OstrelContext> context;
    std::shared_ptr<tasks::CancelToken> token;  // null for a job that cannot be cancelled
    ReplyTo reply_to;
};
JobClones job_clones(const GuiApp& app, ReplyTo reply_to, std::shared_ptr<tasks::CancelToken> token = nullptr);

// The work of a job: its finished event. Blocking parts go to the context's blocking pool
// (tasks::run_blocking with `context->blocking_executor()`); the body is kept alive until it ends.
using JobBody = std::function<boost::asio::awaitable<UiEvent>(JobClones)>;
// The finished event of a job whose body threw, from the failure's text.
using JobFailed = std::function<UiEvent(std::string what, ReplyTo reply_to)>;

// Starts the job on the context's task supervisor at `where`. Whatever the body does, one
// finished event is posted: its own, or `failed(what)` when something escaped it. Only a job
// the stopped supervisor never starts posts nothing (the supervisor reports it).
void start_job(JobClones clones, JobBody body, JobFailed failed,
               std::source_location where = std::source_location::current());

// The failure of a job whose body threw, where its handler names no text of its own:
// GuiError::Io "io: task failed: {what}".
GuiError task_failed(std::string_view what);

// Answers an outcome without a value: with a reply target, {} on success; an error always
// goes out as the page event "error" and, with a reply target, as the reply.
void finish_unit_request(const GuiApp& app, std::expected<void, ipc_runtime::OstrelError> outcome,
                         const ReplyTo& reply_to);

// The debug form of a reply target, as spans record it: "Some(ReplyTarget { mount: 7, id: 3 })"
// or "None".
std::string reply_to_debug(const ReplyTo& reply_to);

}  // namespace ostrel::gui::handlers
