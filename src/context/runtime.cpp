/*
 * Sizes, starts and joins the threads that share one io_context. The executor handed out carries
 * the runtime along, so that the first work can reach `start_workers`; each worker then stays in
 * `run_until_stopped` until `stop`. `mutex_` guards the worker list and `stopped_`, while the
 * atomic `started_` spares later calls the lock.
 */
#include "context/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <exception>
#include <latch>
#include <source_location>
#include <system_error>

#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>

#include "obs/panic.hpp"
#include "stdio.hpp"

namespace ostrel::context {

namespace asio = boost::asio;

std::size_t worker_count(std::optional<std::size_t> processors) {
    if (!processors) return 2;
    const auto half = *processors / 2;
    // The floor also covers a single processor, whose half is 0.
    return half >= 3 ? half : 2;
}

std::optional<std::size_t> available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    const auto count = CPU_COUNT(&set);
    if (count <= 0) return std::nullopt;
    return static_cast<std::size_t>(count);
}

void run_until_stopped(asio::io_context& io) {
    // Without the guard, `run` would return as soon as the queue was empty and the thread would
    // end.
    const auto work = asio::make_work_guard(io);
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
            // A handler let an exception out: report it and keep the thread.
            const auto where = std::source_location::current();
            // An exception does not stop the io_context, so `run` can be called again without a
            // `restart`.
            obs::report_panic({obs::panic_location(where), obs::panic_payload(std::current_exception())});
        }
    }
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads) : blocking_(blocking_threads), size_(workers) {}

std::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::start(std::size_t workers,
                                                                     std::size_t blocking_threads) {
    return std::unique_ptr<Runtime>(new Runtime(workers, blocking_threads));
}

asio::any_io_executor Runtime::executor() {
    return WorkerExecutor<asio::io_context::executor_type>(io_.get_executor(), this);
}

void Runtime::start_workers() {
    if (started_.load(std::memory_order_acquire)) return;
    const std::lock_guard lock(mutex_);
    // Checked again under the lock: another thread may have started the workers meanwhile, and
    // threads started after `stop` would never be joined.
    if (started_.load(std::memory_order_relaxed) || stopped_) return;
    // Every worker carries its name before any work reaches it.
    std::latch named(static_cast<std::ptrdiff_t>(size_));
    for (std::size_t i = 0; i < size_; ++i) {
        try {
            workers_.emplace_back([this, &named] {
                ::pthread_setname_np(::pthread_self(), kWorkerThreadName);
                named.count_down();
                run_until_stopped(io_);
            });
        } catch (const std::system_error& e) {
            // The missing threads are counted here, or the wait below would never end: with 4
            // wanted and the third refused (`i` is 2), this takes off 2 and the two running
            // workers the rest.
            named.count_down(static_cast<std::ptrdiff_t>(size_ - i));
            if (workers_.empty()) {
                // Nothing queued here could ever run: end as a runtime that never started.
                // Straight to standard error: the log writer would not get to run before the exit.
                stdio::err_line(fmt::format("runtime init failed: {}", e.what()));
                std::_Exit(70);
            }
            break;  // fewer workers than asked still do the work
        }
    }
    // The workers hold a reference to `named`, a local, so this must not return before they have
    // counted down.
    named.wait();
    started_.store(true, std::memory_order_release);
}

std::size_t Runtime::started_workers() const {
    const std::lock_guard lock(mutex_);
    return workers_.size();
}

void Runtime::stop() {
    std::vector<std::thread> workers;
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        // Swapped out so that the joins happen without the lock, which a handler still running may
        // need; a second call finds an empty list. A worker must not call this, as it would join
        // itself.
        workers.swap(workers_);
    }
    io_.stop();
    for (auto& worker : workers) {
        if (worker.joinable()) worker.join();
    }
    // Last, when no worker is left to hand the pool more work.
    blocking_.stop();
}

Runtime::~Runtime() { stop(); }

}  // namespace ostrel::context
