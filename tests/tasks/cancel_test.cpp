/*
 * Checks that cancelling a token wakes the coroutines already waiting on it, even from another
 * thread, and that a later wait finishes at once.
 */
#include "tasks/cancel.hpp"

#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace ostrel::tasks {
namespace {

namespace asio = boost::asio;

TEST(CancelToken, EveryWaiterWakesOnceCancelledFromAnotherThread) {
    asio::io_context io;
    auto token = std::make_shared<CancelToken>();
    int woken = 0;
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(io, [token, &woken]() -> asio::awaitable<void> {
            co_await token->cancelled();
            ++woken;
        }, asio::detached);
    // Runs each coroutine up to its wait and returns without blocking, so all three are parked
    // before the cancel.
    io.poll();
    EXPECT_EQ(woken, 0);
    EXPECT_FALSE(token->is_cancelled());

    std::thread([token] { token->cancel(); }).join();
    // A context that ran out of work stays stopped until restarted, and run would then return at
    // once.
    io.restart();
    io.run();
    EXPECT_EQ(woken, 3);
    EXPECT_TRUE(token->is_cancelled());
}

TEST(CancelToken, AWaitAfterCancellingCompletesAtOnce) {
    asio::io_context io;
    CancelToken token;
    token.cancel();
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await token.cancelled();
        done = true;
    }, asio::detached);
    io.run();
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace ostrel::tasks
