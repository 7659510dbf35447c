/*
 * Checks a thread pool for blocking work: threads start on demand up to a limit, results go back
 * to a coroutine elsewhere, timers built on it fire, and work given after stop is not run. Each
 * test makes its own pool and reaches it through pool.executor(), a plain Asio executor.
 */
#include "context/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "tasks/blocking.hpp"

namespace asio = boost::asio;
using ostrel::context::BlockingPool;

TEST(BlockingPool, StartsAThreadOnlyWhenWorkFindsEveryStartedOneBusy) {
    BlockingPool pool(4);
    const asio::any_io_executor executor = pool.executor();
    EXPECT_EQ(pool.started(), 0u);

    // Pieces held running at once: one thread each, up to the pool's size; all still run.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran = 0;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 6; ++i) {
        // Shared, so that the promise lives as long as the piece that fulfils it.
        auto finished = std::make_shared<std::promise<void>>();
        done.push_back(finished->get_future());
        asio::post(executor, [released, finished, &ran] {
            released.wait();
            // Counted before the promise is set, so that a test thread that has seen all six
            // futures ready reads 6.
            ++ran;
            finished->set_value();
        });
        // Pieces 1 to 4 each start a thread; 5 and 6 wait for a free one, so the count stays at 4.
        EXPECT_EQ(pool.started(), std::min<std::size_t>(i + 1, 4));
    }
    release.set_value();
    for (auto& finished : done) ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(ran.load(), 6);
    EXPECT_EQ(pool.started(), 4u);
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
    // Returns only when the coroutine is done, since the spawned coroutine counts as work of io;
    // get below then does not block.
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
        // The inner block destroys the pool before the count is read, so the check also covers its
        // destructor.
        BlockingPool pool(1);
        pool.stop();
        asio::post(pool.executor(), [&runs] { ++runs; });
        EXPECT_EQ(pool.started(), 0u);
    }
    EXPECT_EQ(runs.load(), 0);
}
