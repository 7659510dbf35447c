// An asynchronous mutex: waiting for it occupies no thread, waiters are admitted in arrival
// order, and the guard owns its hold on the mutex, so it may be moved across suspensions and
// outlive the Mutex object it came from.
//
//     tasks::Mutex refresh(executor);
//     auto held = co_await refresh.lock();          // released when `held` goes
//
//     tasks::Locked<std::optional<Entry>> entry(executor);
//     auto e = co_await entry.lock();
//     e->reset();                                    // the value, reached only through a guard
//
// A waiter destroyed while waiting (its runtime shut down) never takes the lock; a waiter
// whose wait is cancelled gets operation_aborted thrown, as every cancelled wait does.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ostrel::tasks {

// The held lock; dropping it (or unlock) admits the next waiter. Move-only.
class MutexGuard {
public:
    MutexGuard(MutexGuard&&) noexcept = default;
    MutexGuard& operator=(MutexGuard&& other) noexcept;
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
    ~MutexGuard();

    // Releases early; the guard then holds nothing.
    void unlock();

private:
    friend class Mutex;
    struct Slot;
    explicit MutexGuard(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

    std::shared_ptr<Slot> slot_;
};

class Mutex {
public:
    // Free at start. Waits complete on the waiter's own executor; `executor` must outlive
    // every wait (the runtime's executor does).
    explicit Mutex(boost::asio::any_io_executor executor);

    // Waits for the lock.
    boost::asio::awaitable<MutexGuard> lock() const;
    // The lock when it is free now, else none.
    std::optional<MutexGuard> try_lock() const;

private:
    std::shared_ptr<MutexGuard::Slot> slot_;
};

// A value reached only while its lock is held.
template <class T>
class LockedGuard {
public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_.get(); }
    void unlock() { held_.unlock(); }

private:
    template <class>
    friend class Locked;
    LockedGuard(MutexGuard held, std::shared_ptr<T> value) : held_(std::move(held)), value_(std::move(value)) {}

    MutexGuard held_;
    std::shared_ptr<T> value_;  // keeps the value alive as long as the guard
};

template <class T>
class Locked {
public:
    explicit Locked(boost::asio::any_io_executor executor, T value = T{})
        : mutex_(std::move(executor)), value_(std::make_shared<T>(std::move(value))) {}

    boost::asio::awaitable<LockedGuard<T>> lock() const {
        auto held = co_await mutex_.lock();
        co_return LockedGuard<T>(std::move(held), value_);
    }
    std::optional<LockedGuard<T>> try_lock() const {
        auto held = mutex_.try_lock();
        if (!held) return std::nullopt;
        return LockedGuard<T>(std::move(*held), value_);
    }

private:
    Mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace ostrel::tasks
