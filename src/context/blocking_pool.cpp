#include "context/blocking_pool.hpp"

#include <algorithm>
#include <system_error>

#include "context/runtime.hpp"

namespace ostrel::context {

boost::asio::execution_context& BlockingExecutor::query(boost::asio::execution::context_t) const noexcept {
    // Asked by whatever builds an I/O object (a timer, a socket) on this executor; that object's
    // completions need the threads, though no work may ever be handed over directly.
    pool_->ensure_threads(1);
    return pool_->io_;
}

BlockingPool::State BlockingPool::ensure_threads(std::size_t wanted) {
    wanted = std::min(wanted, size_);
    if (running_.load(std::memory_order_acquire) >= wanted) return State::Running;
    const std::lock_guard lock(mutex_);
    if (stopped_) return State::Stopped;
    while (!refused_ && threads_.size() < wanted) {
        try {
            threads_.emplace_back([this] { run_until_stopped(io_); });
        } catch (const std::system_error&) {
            refused_ = true;  // fewer threads than asked still do the work
        }
    }
    running_.store(threads_.size(), std::memory_order_release);
    return threads_.empty() ? State::NoThreads : State::Running;
}

void BlockingPool::stop() {
    std::vector<std::thread> threads;
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        threads.swap(threads_);
    }
    io_.stop();
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

std::size_t BlockingPool::started() const {
    const std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace ostrel::context
