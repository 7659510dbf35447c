#include "context/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "tasks/blocking.hpp"

namespace asio = boost::asio;
using ostrel::context::BlockingPool;

TEST(BlockingPool, StartsItsThreadsOnlyWhenFirstHandedWork) {
    BlockingPool pool(3);
    const asio::any_io_executor executor = pool.executor();
    EXPECT_EQ(pool.started(), 0u);

    std::promise<std::thread::id> ran;
    asio::post(executor, [&ran] { ran.set_value(std::this_thread::get_id()); });
    auto where = ran.get_future();
    ASSERT_EQ(where.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(where.get(), std::this_thread::get_id());
    EXPECT_EQ(pool.started(), 3u);
}

TEST(BlockingPool, CarriesBlockingWorkForACoroutineOnAnotherExecutor) {
    BlockingPool pool(2);
    asio::io_context io;
    const auto caller = std::this_thread::get_id();
    auto result = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<bool> {
            co_return co_await ostrel::tasks::run_blocking(pool.executor(),
                                                           [caller] { return std::this_thread::get_id() != caller; });
        },
        asio::use_future);
    io.run();
    EXPECT_TRUE(result.get());
}

TEST(BlockingPool, ServesTimersCreatedOnIt) {
    // A timer is built on the executor and waited on without any work handed to the pool.
    BlockingPool pool(1);
    const asio::any_io_executor executor = pool.executor();
    asio::steady_timer timer(executor, std::chrono::milliseconds(1));
    auto fired = timer.async_wait(asio::use_future);
    ASSERT_EQ(fired.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NO_THROW(fired.get());
}

TEST(BlockingPool, KeepsWorkHandedOverAfterStopWithoutRunningIt) {
    std::atomic<int> runs = 0;
    {
        BlockingPool pool(1);
        pool.stop();
        asio::post(pool.executor(), [&runs] { ++runs; });
        EXPECT_EQ(pool.started(), 0u);
    }
    EXPECT_EQ(runs.load(), 0);
}
