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

// Awaits a coroutine spawned on another executor without passing the caller's cancellation to
// it. A forwarded cancellation reaches the spawned coroutine from another thread while it may be
// finishing: it can make the runtime throw "Operation canceled" on a pool thread (which ends the
// process) or touch the coroutine's state after it is freed. Blocking calls cannot be
// interrupted anyway; the caller sees its own cancellation at its next await.
inline auto uncancelled_awaitable() {
    return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
}

// `work()` run on `blocking`; its result once it returns, even when the caller is cancelled
// meanwhile. `work` is moved to the pool, so what it refers to must outlive the call.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor blocking, F work) {
    co_return co_await boost::asio::co_spawn(std::move(blocking), detail::call(std::move(work)),
                                             uncancelled_awaitable());
}

}  // namespace ostrel::tasks
