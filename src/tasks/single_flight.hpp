// One run at a time per key: a caller that finds a run for its key in flight waits for it and
// shares its result instead of doing the work again. Waiting occupies no thread; the map is
// locked only to look a key up, insert or erase it, never across a suspension.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace ostrel::tasks {

template <class T>
class SingleFlight {
public:
    // The result of `work` (not yet started) when no run for `key` is in flight; otherwise the
    // result of the run in flight, and `work` never starts. When the run in flight ends without
    // a result (its coroutine was destroyed), the next waiter runs its own work.
    boost::asio::awaitable<T> run(std::string key, boost::asio::awaitable<T> work) {
        const auto executor = co_await boost::asio::this_coro::executor;
        for (;;) {
            std::shared_ptr<Flight> flight;
            bool leader = false;
            {
                const std::lock_guard lock(mutex_);
                auto& slot = flights_[key];
                if (!slot) {
                    slot = std::make_shared<Flight>(executor);
                    leader = true;
                }
                flight = slot;
            }
            if (leader) {
                const Landing landing{this, key, flight};
                flight->result.emplace(co_await std::move(work));
                co_return *flight->result;
            }
            // Completes with "closed" when the run in flight lands.
            co_await flight->landed.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (flight->result) co_return *flight->result;
        }
    }

private:
    struct Flight {
        explicit Flight(const boost::asio::any_io_executor& executor) : landed(executor) {}
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> landed;
        // Written by the run before `landed` closes, read by waiters after.
        std::optional<T> result;
    };
    // Ends a run however its coroutine ends: the key is free again and the waiters wake.
    struct Landing {
        SingleFlight* owner;
        const std::string& key;
        std::shared_ptr<Flight> flight;
        ~Landing() {
            {
                const std::lock_guard lock(owner->mutex_);
                owner->flights_.erase(key);
            }
            flight->landed.close();
        }
    };

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace ostrel::tasks
