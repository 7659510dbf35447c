// Runs coroutines of the code under test from a test body: an io_context for the runtime,
// a one-thread pool for blocking work, and run() to wait for one coroutine's result.
// IoRuntime is the io_context and run() alone and starts no thread: for a forked child of a
// test process, where a new thread could wait for ever on an allocator lock that another
// thread of the parent held at the fork.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace ostrel::testing {

class IoRuntime {
public:
    IoRuntime() = default;
    ~IoRuntime() { finish_left_work(); }
    IoRuntime(const IoRuntime&) = delete;
    IoRuntime& operator=(const IoRuntime&) = delete;

    // Runs `task` on the io_context until it completes and returns its result; throws
    // std::runtime_error when it has not completed after `limit`. The result type needs no
    // default value.
    template <class T>
    T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::optional<T> result;
        std::exception_ptr failure;
        // co_spawn hands a result over through a default-constructed value: an optional has one.
        auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
        };
        boost::asio::co_spawn(io, wrapped(std::move(task)), [&](std::exception_ptr e, std::optional<T> value) {
            failure = e;
            if (!e) result = std::move(value);
            io.stop();
        });
        io.restart();
        io.run_for(limit);
        if (failure) std::rethrow_exception(failure);
        if (!result) throw std::runtime_error("the coroutine did not complete in time");
        return std::move(*result);
    }

    boost::asio::any_io_executor executor() { return io.get_executor(); }

    boost::asio::io_context io;

protected:
    // Lets work the test left behind (abandoned transfers, closing connections) finish, so
    // nothing is torn down half way.
    void finish_left_work() {
        io.restart();
        while (io.poll() > 0) {
        }
    }
};

class AsyncRuntime : public IoRuntime {
public:
    AsyncRuntime() = default;
    // The left work may still hand jobs to the blocking pool: it finishes while the pool lives.
    ~AsyncRuntime() { finish_left_work(); }

    boost::asio::any_io_executor blocking_executor() { return blocking.get_executor(); }

    boost::asio::thread_pool blocking{1};
};

}  // namespace ostrel::testing
