// A watched value: the current value plus a wake-up for everyone subscribed whenever it
// changes. Readers take a copy; writers replace (or edit) the whole value under a short lock
// and wake the subscribers after releasing it. A subscriber that is slower than the changes
// sees the latest value, never a queue of old ones.
//
//     tasks::Watched<std::optional<std::string>> message;
//     auto sub = message.subscribe();
//     while (auto next = co_await sub.changed()) show(*next);   // ends once `message` goes
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "tasks/wake.hpp"

namespace ostrel::tasks {

namespace detail {
template <class T>
struct WatchState {
    using Wake = tasks::Wake;

    explicit WatchState(T initial) : value(std::move(initial)) {}

    // Called with `mutex` released.
    void wake(const std::vector<std::shared_ptr<Wake>>& wakes) {
        // Room for one: a wake-up already pending covers this change as well.
        for (const auto& w : wakes) w->notify();
    }
    // The live wake channels, dropping those of gone subscribers. Called with `mutex` held.
    std::vector<std::shared_ptr<Wake>> live() {
        std::vector<std::shared_ptr<Wake>> out;
        std::erase_if(subscribers, [&](const std::weak_ptr<Wake>& w) {
            auto strong = w.lock();
            if (!strong) return true;
            out.push_back(std::move(strong));
            return false;
        });
        return out;
    }

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<std::weak_ptr<Wake>> subscribers;
};
}  // namespace detail

template <class T>
class Subscription {
public:
    // The value now; does not count as seeing it.
    T current() const {
        const std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // Whether the value changed since this subscription last saw it.
    bool has_changed() const {
        const std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    // The value once it differs in version from the last one this subscription saw (at once
    // when it changed since), which then counts as seen; none once the watched value is gone.
    // One wait at a time per subscription; a cancelled wait throws operation_aborted.
    boost::asio::awaitable<std::optional<T>> changed() {
        const auto executor = co_await boost::asio::this_coro::executor;
        for (;;) {
            {
                const std::lock_guard lock(state_->mutex);
                if (state_->version != seen_) {
                    seen_ = state_->version;
                    co_return state_->value;
                }
                if (state_->closed) co_return std::nullopt;
                if (!wake_) {
                    // Registered under the lock the writers take, so no change slips between
                    // the look above and the wait below.
                    wake_ = std::make_shared<typename detail::WatchState<T>::Wake>(executor);
                    state_->subscribers.push_back(wake_);
                }
            }
            // An error is this wait being cancelled.
            const auto [error] = co_await wake_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (error) throw boost::system::system_error(error);
        }
    }

private:
    template <class>
    friend class Watched;
    explicit Subscription(std::shared_ptr<detail::WatchState<T>> state)
        : state_(std::move(state)), seen_(state_->version) {}

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
    std::shared_ptr<typename detail::WatchState<T>::Wake> wake_;
};

template <class T>
class Watched {
public:
    explicit Watched(T initial = T{}) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    // Subscribers waiting for a change get none.
    ~Watched() {
        std::vector<std::shared_ptr<typename detail::WatchState<T>::Wake>> wakes;
        {
            const std::lock_guard lock(state_->mutex);
            state_->closed = true;
            wakes = state_->live();
        }
        state_->wake(wakes);
    }

    T get() const {
        const std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // Replaces the value and wakes every subscriber, even when it is equal to the old one.
    void set(T value) {
        update([&](T& v) {
            v = std::move(value);
            return true;
        });
    }

    // `edit(value)` under the lock; it returns whether it changed the value, and only then are
    // the subscribers woken. Returns what `edit` returned.
    template <class F>
    bool update(F edit) {
        std::vector<std::shared_ptr<typename detail::WatchState<T>::Wake>> wakes;
        {
            const std::lock_guard lock(state_->mutex);
            if (!edit(state_->value)) return false;
            ++state_->version;
            wakes = state_->live();
        }
        state_->wake(wakes);
        return true;
    }

    // Starts at the current value as seen.
    Subscription<T> subscribe() const { return Subscription<T>(state_); }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace ostrel::tasks
