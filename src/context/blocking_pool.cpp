#include "context/blocking_pool.hpp"

#include <system_error>

#include "context/runtime.hpp"

namespace ostrel::context {

boost::asio::execution_context& BlockingExecutor::query(boost::asio::execution::context_t) const noexcept {
    // Asked by whatever builds an I/O object (a timer, a socket) on this executor; that object's
    // completions need the threads, though no work may ever be handed over directly.
    pool_->ensure_started();
    return pool_->io_;
}

BlockingPool::State BlockingPool::ensure_started() {
    if (running_.load(std::memory_order_acquire)) return State::Running;
    const std::lock_guard lock(mutex_);
    if (stopped_) return State::Stopped;
    if (!tried_) {
        tried_ = true;
        for (std::size_t i = 0; i < size_; ++i) {
            try {
                threads_.emplace_back([this] { run_until_stopped(io_); });
            } catch (const std::system_error&) {
                break;  // fewer threads than asked still do the work
            }
        }
        if (!threads_.empty()) running_.store(true, std::memory_order_release);
    }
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
