/*
 * Exercises the coroutine mutex and the value wrapper built on it: the order of waiters, the
 * lifetime of a guard, and cancelled waits. The tests take the lock first with try_lock or lock,
 * then drive the event loop by hand to decide when waiters queue and when they wake.
 */
#include "tasks/mutex.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/run_coroutine.hpp"

namespace ostrel::tasks {
namespace {

namespace asio = boost::asio;

TEST(Mutex, AdmitsWaitersOneAtATimeInArrivalOrder) {
    testing::AsyncRuntime runtime;
    const Locked<std::vector<std::string>> trace(runtime.executor());
    // The test holds the lock itself, so all three coroutines must queue.
    std::optional<LockedGuard<std::vector<std::string>>> first = trace.try_lock();
    ASSERT_TRUE(first);
    EXPECT_FALSE(trace.try_lock());
    for (const auto* name : {"a", "b", "c"}) {
        asio::co_spawn(
            runtime.io,
            [&trace, name]() -> asio::awaitable<void> {
                auto held = co_await trace.lock();
                held->push_back(std::string(name) + " in");
                // Yield while holding: a second holder would slip in here.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                held->push_back(std::string(name) + " out");
            },
            asio::detached);
    }
    // Parks a, b and c in that order before the release; "first out" is logged while the lock is
    // still held.
    runtime.io.poll();
    (*first)->push_back("first out");
    first.reset();
    runtime.io.run();
    // Succeeds only if the last waiter has let go.
    const auto held = trace.try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(**held, (std::vector<std::string>{"first out", "a in", "a out", "b in", "b out", "c in", "c out"}));
}

TEST(Mutex, AGuardOutlivesItsMutex) {
    testing::AsyncRuntime runtime;
    // Optional, so that the mutex can be destroyed while the guard is still held.
    std::optional<Locked<int>> value(std::in_place, runtime.executor(), 1);
    auto held = runtime.run([&]() -> asio::awaitable<std::optional<LockedGuard<int>>> {
        co_return co_await value->lock();
    }());
    ASSERT_TRUE(held);
    value.reset();
    **held = 2;  // the value lives as long as the guard
    EXPECT_EQ(**held, 2);
}

TEST(Mutex, ACancelledWaiterNeverTakesTheLock) {
    using namespace asio::experimental::awaitable_operators;
    testing::AsyncRuntime runtime;
    const Mutex mutex(runtime.executor());
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    const auto waited = runtime.run([&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        // The operator cancels whichever side loses. Index 0 would be the lock and 1 the timer,
        // whose error as_tuple turns into a value instead of an exception.
        const auto first = co_await (mutex.lock() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        co_return first.index();
    }());
    EXPECT_EQ(waited, 1u);  // the time ran out first
    held.reset();
    runtime.io.restart();
    // Lets any leftover handoff run; a waiter still queued could take the lock here and make
    // try_lock fail.
    runtime.io.poll();
    EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace ostrel::tasks
