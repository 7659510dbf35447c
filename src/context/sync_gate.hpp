// The in-process sync gate: one permit, so that two sync attempts of one process (or an
// attempt and the MCP registry refresh) never overlap. Waiters are admitted in arrival order;
// waiting occupies no thread. Across processes the sync lock file serialises attempts.
//
//     auto permit = co_await ctx.sync_gate().acquire();   // held until `permit` goes
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ostrel::context {

class SyncGate;

// The held permit; dropping it admits the next waiter. Move-only.
class SyncPermit {
public:
    SyncPermit(SyncPermit&&) noexcept = default;
    SyncPermit& operator=(SyncPermit&& other) noexcept;
    SyncPermit(const SyncPermit&) = delete;
    SyncPermit& operator=(const SyncPermit&) = delete;
    ~SyncPermit();

private:
    friend class SyncGate;
    struct Slots;
    explicit SyncPermit(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
    void release();

    std::shared_ptr<Slots> slots_;
};

class SyncGate {
public:
    // Free at start. Must be dropped before the runtime `executor` belongs to.
    explicit SyncGate(boost::asio::any_io_executor executor);

    // Waits for the permit. A waiter destroyed while waiting (its runtime shut down) never
    // takes it.
    boost::asio::awaitable<SyncPermit> acquire() const;

private:
    std::shared_ptr<SyncPermit::Slots> slots_;
};

}  // namespace ostrel::context
