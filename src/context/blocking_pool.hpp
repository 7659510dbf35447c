// The runtime's pool for blocking work. Its threads start on first use: most commands never
// block, and starting a pool's worth of threads is a large share of a short command's start.
//
// `BlockingExecutor` is a standard executor (it converts to any_io_executor); handing work to
// it starts the threads once. Work handed over after `stop` is kept, never run, and dropped with
// the pool, as a stopped thread pool does.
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
    // Starts the threads on the first call; NoThreads when none could be started.
    State ensure_started();

    boost::asio::io_context io_;
    const std::size_t size_;
    // Set once the threads run; the fast path of every hand-over reads only this.
    std::atomic<bool> running_{false};
    mutable std::mutex mutex_;
    bool tried_ = false;
    bool stopped_ = false;
    std::vector<std::thread> threads_;
};

template <class F>
void BlockingExecutor::execute(F&& work) const {
    if (pool_->ensure_started() == BlockingPool::State::NoThreads) {
        // The system refused every thread: doing the work here is slower but never hangs the caller.
        std::forward<F>(work)();
        return;
    }
    boost::asio::require(pool_->io_.get_executor(), boost::asio::execution::blocking.never)
        .execute(std::forward<F>(work));
}

}  // namespace ostrel::context
