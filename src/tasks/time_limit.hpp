// Work bounded in time: the caller gets the result, or none as soon as the limit passes,
// whatever the work is doing. The work then is cancelled (an HTTP exchange in it is
// abandoned) and finishes on its own; its late result is dropped. The work must not refer to
// the caller's frame.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace ostrel::tasks {

// The result of `work`, or none when it has not finished after `limit`. An exception of the
// work is rethrown here when it ends in time.
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit,
                                               boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    struct Run {
        explicit Run(const asio::any_io_executor& e) : strand(asio::make_strand(e)), landed(e, 1) {}
        // The work runs on its own strand, so the cancellation is emitted on the thread that
        // may touch the work's slots.
        asio::strand<asio::any_io_executor> strand;
        asio::cancellation_signal cancel;
        std::mutex mutex;
        std::optional<T> result;
        std::exception_ptr failure;
        asio::experimental::concurrent_channel<void(boost::system::error_code)> landed;
    };
    auto run = std::make_shared<Run>(executor);
    asio::co_spawn(run->strand, std::move(work),
                   asio::bind_cancellation_slot(run->cancel.slot(), [run](std::exception_ptr failure, T value) {
                       {
                           const std::lock_guard lock(run->mutex);
                           if (failure) run->failure = failure;
                           else run->result.emplace(std::move(value));
                       }
                       run->landed.try_send(boost::system::error_code{});
                   }));
    asio::steady_timer timer(executor, limit);
    const auto first = co_await (run->landed.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                 timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) {
        asio::post(run->strand, [run] { run->cancel.emit(asio::cancellation_type::all); });
        co_return std::nullopt;
    }
    const std::lock_guard lock(run->mutex);
    if (run->failure) std::rethrow_exception(run->failure);
    co_return std::move(run->result);
}

}  // namespace ostrel::tasks
