/*
 * Checks the time limit put around a coroutine: it yields the result if the work ends in time, an
 * empty optional if not, and lets the work's own exception through.
 */
#include "tasks/time_limit.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/run_coroutine.hpp"

namespace ostrel::tasks {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits `wait`, then answers 7; notes whether its wait was cancelled.
asio::awaitable<int> slow(std::chrono::milliseconds wait, std::shared_ptr<std::atomic<bool>> cancelled) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        // Set before rethrowing, so the test can see that the work was really cancelled and not
        // just abandoned.
        cancelled->store(true);
        throw;
    }
    co_return 7;
}

TEST(Within, AnswersInTime) {
    testing::AsyncRuntime runtime;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(runtime.run(within(1h, slow(1ms, cancelled))), 7);
    EXPECT_FALSE(cancelled->load());
}

TEST(Within, GivesUpAtTheLimitAndCancelsTheWork) {
    testing::AsyncRuntime runtime;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(runtime.run(within(20ms, slow(1h, cancelled)), 30s), std::nullopt);
    // The empty answer may arrive before the work has unwound, so the loop is driven on in 10 ms
    // slices, for ten seconds at most.
    runtime.io.restart();
    for (int i = 0; i < 1000 && !cancelled->load(); ++i) runtime.io.run_for(10ms);
    EXPECT_TRUE(cancelled->load());
}

TEST(Within, PassesTheWorksExceptionOn) {
    testing::AsyncRuntime runtime;
    auto failing = []() -> asio::awaitable<int> {
        throw std::runtime_error("broken");
        // Never reached, but it makes the lambda a coroutine, so the throw happens when awaited
        // and not at the call.
        co_return 0;
    };
    EXPECT_THROW(runtime.run(within(1h, failing())), std::runtime_error);
}

}  // namespace
}  // namespace ostrel::tasks
