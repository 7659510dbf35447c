// Blocking work (file I/O, the credential store) run from a coroutine without holding a runtime
// worker: the call runs on the blocking pool and the coroutine resumes on its own executor.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel::tasks {

namespace detail {
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call(F work) {
    co_return work();
}
}  // namespace detail

// `work()` run on `blocking`; its result once it returns. `work` is moved to the pool, so what
// it refers to must outlive the call. A cancelled caller waits for the work to return (it cannot
// be interrupted) and is cancelled at its next step: a cancellation handed to the pool's side
// could reach it after the work ended and its signal was freed.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor blocking, F work) {
    co_return co_await boost::asio::co_spawn(
        std::move(blocking), detail::call(std::move(work)),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace ostrel::tasks
