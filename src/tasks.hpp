// Supervised background jobs.
//
// Every long-running or background job of the program is started through a `TaskOwner`, so
// that no job ends unnoticed: a job that cannot be started, that fails or that panics (an
// exception escaping it) leaves an error line in the activity log naming the place in the
// source that started it. Jobs are coroutines on the runtime's executor; starting one never
// blocks and never makes a thread.
//
//     owner.spawn(heartbeat(ctx));   // the call's file, line and column are recorded
//
// Activity lines (level error):
//   "background task at {file:line:col} was not started: task supervisor stopped"
//   "background task at {file:line:col} panicked; operation did not complete"
//   "background task failed: {the job's error}"
//   "background task at {file:line:col} was cancelled"   (cancel_all ended it with an exception)
// A panic also runs the panic hook (a crash report). The supervisor stops when the runtime
// shuts down; jobs still running when the last owner copy goes away run on, and their ends
// are no longer reported.
#pragma once

#include <expected>
#include <memory>
#include <source_location>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <fmt/format.h>

#include "feedback/activity_log.hpp"

namespace ostrel::tasks {

// A background job; an error result is reported as "background task failed: {error}".
using Job = boost::asio::awaitable<std::expected<void, std::string>>;

// "file:line:col"
std::string location_text(const std::source_location& location);

class TaskOwner {
public:
    // Starts the supervisor for jobs on `executor`, reporting to `activity`.
    TaskOwner(boost::asio::any_io_executor executor, feedback::ActivityLog activity);

    // Starts `job` with the caller's location. Callable from any thread.
    void spawn(Job job, std::source_location where = std::source_location::current()) const;

    // True once the runtime has shut down; nothing starts any more.
    bool stopped() const;

    // Jobs started and not yet ended.
    std::size_t running() const;

    // Waits until no job is running, at most `limit`: true when they all ended in time.
    boost::asio::awaitable<bool> drain(std::chrono::steady_clock::duration limit) const;

    // Asks every running job to stop (terminal cancellation, delivered on the job's own
    // strand); a job that ends by an exception after this is reported as cancelled.
    void cancel_all() const;

private:
    struct State;
    struct Handle;
    std::shared_ptr<Handle> handle_;
};

}  // namespace ostrel::tasks

// The debug form: "TaskOwner { stopped: false, .. }".
template <>
struct fmt::formatter<ostrel::tasks::TaskOwner> : fmt::formatter<std::string_view> {
    auto format(const ostrel::tasks::TaskOwner& owner, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "TaskOwner {{ stopped: {}, .. }}", owner.stopped());
    }
};
