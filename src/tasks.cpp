#include "tasks.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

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

    void finished(const std::source_location& where, std::exception_ptr panic,
                  const std::expected<void, std::string>& result) {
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
        std::lock_guard lock(raw->mutex);
        raw->stopped = true;
    });
    handle_ = std::make_shared<Handle>(std::move(state));
}

void TaskOwner::spawn(Job job, std::source_location where) const {
    auto state = handle_->state;
    std::unique_lock lock(state->mutex);
    if (state->stopped) {
        lock.unlock();
        state->activity.error(fmt::format("background task at {} was not started: task supervisor stopped",
                                          location_text(where)));
        return;
    }
    // Posted under the lock, so a shutdown either sees it queued (and destroys it) or has
    // marked the supervisor stopped before.
    asio::post(state->executor, [state, where, job = std::move(job)]() mutable {
        asio::co_spawn(state->executor, std::move(job),
                       [state, where](std::exception_ptr panic, std::expected<void, std::string> result) {
                           state->finished(where, panic, result);
                       });
    });
}

bool TaskOwner::stopped() const {
    std::lock_guard lock(handle_->state->mutex);
    return handle_->state->stopped;
}

}  // namespace ostrel::tasks
