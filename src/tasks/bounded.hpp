// Runs a list of jobs with a bound on how many are in progress at once, taking results as
// they complete (not in list order). The first failure, or the cancellation token, ends the
// run (an exception of a job is rethrown here): the jobs still in progress are then asked to
// stop (terminal cancellation) and awaited, their results dropped, so no job outlives the call
// and jobs may refer to the caller's frame. Jobs run on one strand.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "tasks/cancel.hpp"

namespace ostrel::tasks {

enum class BoundedEnd { AllDone, Cancelled };

// Starts `start(i)` for i in [0, count), at most `limit` at a time; `done(i, value)` for each
// success as it lands. A failed job ends the run with its error; a fired `cancel` (when given)
// ends it with Cancelled.
template <class T, class E>
boost::asio::awaitable<std::expected<BoundedEnd, E>> run_bounded(
    std::size_t count, std::size_t limit, std::function<boost::asio::awaitable<std::expected<T, E>>(std::size_t)> start,
    std::function<void(std::size_t, T&)> done, std::shared_ptr<const CancelToken> cancel = nullptr) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;
    struct State {
        State(const asio::any_io_executor& e, std::size_t count)
            : strand(asio::make_strand(e)), landed(e, count), results(count), failures(count) {
            for (std::size_t i = 0; i < count; ++i) signals.push_back(std::make_unique<asio::cancellation_signal>());
        }
        asio::strand<asio::any_io_executor> strand;
        Channel landed;
        std::vector<std::optional<std::expected<T, E>>> results;
        std::vector<std::exception_ptr> failures;
        std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
        // Jobs that have ended, counted before their landing is sent: a receive cut short by a
        // cancellation may take a landing with it, so the count, not the landings received,
        // says when every job has ended.
        std::atomic<std::size_t> ended{0};
    };
    const auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<State>(executor, count);
    std::size_t next = 0;
    std::size_t in_flight = 0;
    const auto launch = [&](std::size_t index) {
        ++in_flight;
        auto job = start(index);
        asio::co_spawn(state->strand, std::move(job),
                       asio::bind_cancellation_slot(state->signals[index]->slot(),
                                                    [state, index](std::exception_ptr failure, std::expected<T, E> result) {
                                                        if (failure) state->failures[index] = failure;
                                                        else state->results[index] = std::move(result);
                                                        state->ended.fetch_add(1, std::memory_order_acq_rel);
                                                        state->landed.try_send(boost::system::error_code{}, index);
                                                    }));
    };
    // Also run when this run itself is cancelled: its jobs are stopped and awaited before the
    // cancellation goes on up.
    const auto stop_others = [&]() -> asio::awaitable<void> {
        asio::post(state->strand, [state] {
            for (auto& signal : state->signals) signal->emit(asio::cancellation_type::terminal);
        });
        while (state->ended.load(std::memory_order_acquire) < next)
            co_await state->landed.async_receive(asio::use_awaitable);
    };
    while (next < count && in_flight < limit) launch(next++);
    while (in_flight > 0) {
        std::size_t index = 0;
        bool token_fired = false;
        std::exception_ptr aborted;
        try {
            if (cancel) {
                auto receive = state->landed.async_receive(asio::use_awaitable);
                auto cancelled = cancel->cancelled();
                auto first = co_await (std::move(receive) || std::move(cancelled));
                if (first.index() == 1) token_fired = true;
                else index = std::get<0>(first);
            } else {
                index = co_await state->landed.async_receive(asio::use_awaitable);
            }
        } catch (...) {
            aborted = std::current_exception();
        }
        if (aborted) {
            // Cleared first, or every await from here on would throw at once.
            co_await asio::this_coro::reset_cancellation_state();
            co_await stop_others();
            std::rethrow_exception(aborted);
        }
        if (token_fired) {
            co_await stop_others();
            co_return BoundedEnd::Cancelled;
        }
        --in_flight;
        auto& result = state->results[index];
        if (!result) {
            co_await stop_others();
            std::rethrow_exception(state->failures[index]);
        }
        if (!*result) {
            co_await stop_others();
            co_return std::unexpected(std::move(result->error()));
        }
        done(index, **result);
        result.reset();
        if (next < count) launch(next++);
    }
    co_return BoundedEnd::AllDone;
}

}  // namespace ostrel::tasks
