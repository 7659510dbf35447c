// The runtime's pool for blocking work. Its threads start as work needs them, up to its size:
// most commands never block or block on one thing at a time, and starting a pool's worth of
// threads is a large share of a short command's time.
//
// `BlockingExecutor` is a standard executor (it converts to any_io_executor); work handed to it
// while every started thread has work of its own starts one more thread. Building an I/O object
// on it (a timer, a socket) starts the first. Work handed over after `stop` is kept, never run,
// and dropped with the pool, as a stopped thread pool does.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>

namespace ostrel::context {

class BlockingPool;

class BlockingExecutor {
public:
    explicit BlockingExecutor(BlockingPool* pool) noexcept : pool_(pool) {}

    template <class F>
    void execute(F&& work) const;

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept;
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    BlockingExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

    friend bool operator==(const BlockingExecutor& a, const BlockingExecutor& b) noexcept {
        return a.pool_ == b.pool_;
    }
    friend bool operator!=(const BlockingExecutor& a, const BlockingExecutor& b) noexcept { return !(a == b); }

private:
    BlockingPool* pool_;
};

class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads) : size_(threads) {}
    ~BlockingPool() { stop(); }
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    BlockingExecutor executor() noexcept { return BlockingExecutor(this); }

    // Stops the pool and joins its threads; idempotent.
    void stop();

    // Threads started so far (0 until the first work arrives).
    std::size_t started() const;

private:
    friend class BlockingExecutor;
    enum class State { Running, NoThreads, Stopped };
    // Starts threads until there are `wanted` (at most the pool's size); NoThreads when none
    // runs and none could be started.
    State ensure_threads(std::size_t wanted);

    // Counts a piece of work from its hand-over until it has run.
    class Outstanding {
    public:
        explicit Outstanding(BlockingPool* pool) noexcept : pool_(pool) {}
        Outstanding(Outstanding&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
        Outstanding& operator=(Outstanding&&) = delete;
        ~Outstanding() {
            if (pool_) pool_->outstanding_.fetch_sub(1, std::memory_order_relaxed);
        }

    private:
        BlockingPool* pool_;
    };

    const std::size_t size_;
    // Threads started so far; the fast path of every hand-over reads only this and the count below.
    std::atomic<std::size_t> running_{0};
    // Work handed over and not yet run to its end.
    std::atomic<std::size_t> outstanding_{0};
    mutable std::mutex mutex_;
    bool stopped_ = false;
    bool refused_ = false;
    std::vector<std::thread> threads_;
    // Last, so it goes first: work dropped with it still finds the counts above.
    boost::asio::io_context io_;
};

template <class F>
void BlockingExecutor::execute(F&& work) const {
    const auto wanted = pool_->outstanding_.fetch_add(1, std::memory_order_relaxed) + 1;
    BlockingPool::Outstanding counted(pool_);
    if (pool_->ensure_threads(wanted) == BlockingPool::State::NoThreads) {
        // The system refused every thread: doing the work here is slower but never hangs the caller.
        std::forward<F>(work)();
        return;
    }
    boost::asio::require(pool_->io_.get_executor(), boost::asio::execution::blocking.never)
        .execute([counted = std::move(counted), work = std::forward<F>(work)]() mutable { std::move(work)(); });
}

}  // namespace ostrel::context
