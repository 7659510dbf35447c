/*
 * Runs each job as a coroutine on its own strand and keeps a table of those still running.
 * Spawning registers the job and queues its start; its completion handler takes it out of the
 * table, publishes the new count and decides which activity line, if any, is due. Draining waits
 * on that published count, while cancelling walks the table. One mutex guards the table and the
 * flags, and the state outlives the owners because pending jobs hold it too.
 */
#include "tasks.hpp"

#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tasks/watched.hpp"

#include "asio_shutdown.hpp"
#include "obs/panic.hpp"

namespace ostrel::tasks {

namespace asio = boost::asio;

struct TaskOwner::State {
    State(asio::any_io_executor e, feedback::ActivityLog a) : executor(std::move(e)), activity(std::move(a)) {}

    asio::any_io_executor executor;
    feedback::ActivityLog activity;
    std::mutex mutex;
    bool stopped = false;      // the runtime shut down: nothing starts any more
    bool owners_gone = false;  // the last owner went: job ends are not reported

    // One running job: its strand and the signal that cancels it there.
    struct Running {
        // A cancellation_signal is not thread-safe, so the slot is connected and the signal
        // emitted on this strand, whichever thread asks for the cancel.
        explicit Running(const asio::any_io_executor& e) : strand(asio::make_strand(e)) {}
        asio::strand<asio::any_io_executor> strand;
        asio::cancellation_signal cancel;
        bool cancelled = false;  // under State::mutex
    };
    // Grows by one per started job and is not reused, so a late completion cannot remove another
    // job's entry.
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::shared_ptr<Running>> jobs;  // under mutex
    Watched<std::size_t> count{0};

    // Completion of one job, with `panic` set when an exception escaped it. The entry goes first,
    // whatever is reported afterwards, so the count drops even for a job that failed.
    void finished(std::uint64_t id, const std::source_location& where, std::exception_ptr panic,
                  const std::expected<void, std::string>& result) {
        bool cancelled = false;
        {
            std::lock_guard lock(mutex);
            if (auto found = jobs.find(id); found != jobs.end()) {
                cancelled = found->second->cancelled;
                jobs.erase(found);
            }
            // Under the lock, so the counts published keep the order of the changes.
            count.set(jobs.size());
        }
        // Only an exception after cancel_all counts as cancelled, and it skips the panic hook. A
        // cancelled job that returns normally goes on below, where an error result is still
        // reported as a failure.
        if (panic && cancelled) {
            std::lock_guard lock(mutex);
            if (!owners_gone)
                activity.error(fmt::format("background task at {} was cancelled", location_text(where)));
            return;
        }
        // Comes before the owners check, so a panic reaches the hook even when no owner is left to
        // want an activity line.
        if (panic) obs::report_panic({obs::panic_location(where), obs::panic_payload(panic)});
        {
            std::lock_guard lock(mutex);
            if (owners_gone) return;
        }
        if (panic)
            activity.error(
                fmt::format("background task at {} panicked; operation did not complete", location_text(where)));
        else if (!result) activity.error(fmt::format("background task failed: {}", result.error()));
    }
};

// Shared by all copies of a TaskOwner, so the destructor runs when the last copy goes. Jobs hold
// the State and not this handle; otherwise a running job would keep the owners looking alive.
struct TaskOwner::Handle {
    explicit Handle(std::shared_ptr<State> s) : state(std::move(s)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        std::lock_guard lock(state->mutex);
        state->owners_gone = true;
    }

    std::shared_ptr<State> state;
};

std::string location_text(const std::source_location& location) {
    return fmt::format("{}:{}:{}", location.file_name(), location.line(), location.column());
}

TaskOwner::TaskOwner(asio::any_io_executor executor, feedback::ActivityLog activity) {
    auto& context = asio::query(executor, asio::execution::context);
    auto state = std::make_shared<State>(std::move(executor), std::move(activity));
    // Stopped before the runtime destroys the jobs still queued or suspended in it.
    asio_shutdown::on_shutdown(context, state, [raw = state.get()] {
        // The strands of jobs that will never end go while their service still exists.
        std::map<std::uint64_t, std::shared_ptr<State::Running>> gone;
        // Locals are destroyed in reverse order, so this lock is released before `gone` drops its
        // jobs, and their destructors run without the mutex held.
        std::lock_guard lock(raw->mutex);
        raw->stopped = true;
        gone.swap(raw->jobs);
    });
    handle_ = std::make_shared<Handle>(std::move(state));
}

void TaskOwner::spawn(Job job, std::source_location where) const {
    auto state = handle_->state;
    std::unique_lock lock(state->mutex);
    if (state->stopped) {
        // Released first so that the activity log is not called with the mutex held.
        lock.unlock();
        state->activity.error(fmt::format("background task at {} was not started: task supervisor stopped",
                                          location_text(where)));
        return;
    }
    const auto id = state->next_id++;
    auto running = std::make_shared<State::Running>(state->executor);
    // Entered before the start is queued, so that even a job that ends at once finds its entry to
    // remove, and a cancel_all arriving before the first step sees it.
    state->jobs.emplace(id, running);
    state->count.set(state->jobs.size());
    // Posted under the lock, so a shutdown either sees it queued (and destroys it) or has
    // marked the supervisor stopped before.
    asio::post(running->strand, [state, id, running, where, job = std::move(job)]() mutable {
        // The table's reference keeps the signal alive while the job runs, since the completion
        // handler captures only the id. cancel_all needs the mutex held during the post, so its
        // emit is queued on the strand behind this start and finds the slot connected.
        asio::co_spawn(running->strand, std::move(job),
                       asio::bind_cancellation_slot(
                           running->cancel.slot(),
                           [state, id, where](std::exception_ptr panic, std::expected<void, std::string> result) {
                               state->finished(id, where, panic, result);
                           }));
    });
}

std::size_t TaskOwner::running() const {
    std::lock_guard lock(handle_->state->mutex);
    return handle_->state->jobs.size();
}

asio::awaitable<bool> TaskOwner::drain(std::chrono::steady_clock::duration limit) const {
    using namespace asio::experimental::awaitable_operators;
    auto state = handle_->state;
    auto changes = state->count.subscribe();
    // Created once outside the loop, so jobs ending along the way do not extend the limit.
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    for (;;) {
        if (changes.current() == 0) co_return true;
        // Whichever finishes first cancels the other: index 0 is a change of the count, 1 the
        // deadline. as_tuple hands the timer's error code back as a value instead of throwing it.
        const auto first = co_await (changes.changed() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        // The count is read afresh, because the last job may end just as the deadline passes; that
        // still yields true.
        if (first.index() == 1) co_return state->count.get() == 0;
    }
}

void TaskOwner::cancel_all() const {
    std::lock_guard lock(handle_->state->mutex);
    for (auto& [id, running] : handle_->state->jobs) {
        running->cancelled = true;
        // The handler holds its own reference, as the job may end and leave the table before the
        // emit runs. The entry itself stays until the job really ends, so a drain afterwards waits
        // for the cancelled jobs too.
        asio::post(running->strand, [running] { running->cancel.emit(asio::cancellation_type::terminal); });
    }
}

bool TaskOwner::stopped() const {
    std::lock_guard lock(handle_->state->mutex);
    return handle_->state->stopped;
}

}  // namespace ostrel::tasks
