// A wake-up with one stored permit: `notify` (from any thread) completes the waiting
// `async_wait`, or keeps a permit for the next one when nobody waits; notifications before
// that wait collapse into one. One wait at a time.
//
// Made for waits that race something else (`wait || timer`): cancelling the wait while
// another thread notifies is safe. The cancellation handler refers only to the shared state,
// never to the pending operation, so whichever of the two comes second finds the waiter
// already taken and does nothing. (The library's channels keep a pointer to the operation in
// the cancellation slot, which a concurrent completion can free first.)
// A cancelled wait completes with operation_aborted and leaves a later permit in place.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include "asio_shutdown.hpp"

namespace ostrel::tasks {

class Wake {
public:
    explicit Wake(boost::asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {
        // The runtime destroys what is queued in it when it shuts down; a waiter parked here
        // is not queued there, so it is let go of here (it holds the waiting coroutine).
        auto& context = boost::asio::query(state_->executor, boost::asio::execution::context);
        asio_shutdown::on_shutdown(context, state_, [raw = state_.get()] { const auto dropped = raw->take(); });
    }
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    void notify() {
        if (auto waiter = state_->take_or_store_permit()) waiter(boost::system::error_code{});
    }

    // Takes the stored permit without waiting; false when there is none.
    bool try_take() {
        const std::lock_guard lock(state_->mutex);
        return std::exchange(state_->permit, false);
    }

    // Completes with no error once notified (at once, through the executor, with a stored
    // permit), or with operation_aborted when cancelled first.
    template <boost::asio::completion_token_for<void(boost::system::error_code)> Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(Initiate{state_}, token);
    }

private:
    using Waiter = std::move_only_function<void(boost::system::error_code)>;

    struct State {
        explicit State(boost::asio::any_io_executor e) : executor(std::move(e)) {}

        // The parked waiter, if any, taken out to be completed or dropped by the caller.
        Waiter take() {
            const std::lock_guard lock(mutex);
            return std::exchange(waiter, nullptr);
        }
        Waiter take_or_store_permit() {
            const std::lock_guard lock(mutex);
            if (!waiter) permit = true;
            return std::exchange(waiter, nullptr);
        }

        boost::asio::any_io_executor executor;
        std::mutex mutex;
        bool permit = false;
        Waiter waiter;
    };

    struct Initiate {
        std::shared_ptr<State> state;

        template <class Handler>
        void operator()(Handler&& handler) const {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            // Tracked, as any pending operation keeps its executor's context running.
            auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler, state->executor),
                                                boost::asio::execution::outstanding_work.tracked);
            Waiter complete = [handler = std::move(handler), executor](boost::system::error_code error) mutable {
                boost::asio::post(executor, [handler = std::move(handler), error]() mutable {
                    // Done: a later cancellation of the waiting side must not reach this wait.
                    if (auto done = boost::asio::get_associated_cancellation_slot(handler); done.is_connected())
                        done.clear();
                    std::move(handler)(error);
                });
            };
            {
                std::unique_lock lock(state->mutex);
                if (!std::exchange(state->permit, false)) {
                    state->waiter = std::move(complete);
                    complete = nullptr;
                }
            }
            if (complete) {
                complete(boost::system::error_code{});
                return;
            }
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<State>(state)](boost::asio::cancellation_type) {
                    if (auto alive = weak.lock())
                        if (auto waiter = alive->take()) waiter(boost::asio::error::operation_aborted);
                });
            }
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace ostrel::tasks
