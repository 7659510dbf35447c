// The in-process sync gate: one permit, so that two sync attempts of one process (or an
// attempt and the MCP registry refresh) never overlap. Waiters are admitted in arrival order;
// waiting occupies no thread. Across processes the sync lock file serialises attempts.
//
//     auto permit = co_await ctx.sync_gate().acquire();   // held until `permit` goes
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tasks/mutex.hpp"

namespace ostrel::context {

// The held permit; dropping it admits the next waiter. Move-only.
using SyncPermit = tasks::MutexGuard;

class SyncGate {
public:
    // Free at start. Must be dropped before the runtime `executor` belongs to.
    explicit SyncGate(boost::asio::any_io_executor executor) : mutex_(std::move(executor)) {}

    // Waits for the permit. A waiter destroyed while waiting (its runtime shut down) never
    // takes it.
    boost::asio::awaitable<SyncPermit> acquire() const { return mutex_.lock(); }

private:
    tasks::Mutex mutex_;
};

}  // namespace ostrel::context
