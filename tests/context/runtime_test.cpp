/*
 * Checks when a Runtime starts its workers and what becomes of work handed over before and after
 * stop. The started count stays at 0 until something is posted to the executor, then covers the
 * whole pool. Results come back through futures waited on for at most 30 seconds, so stalled work
 * shows up as a failed wait.
 */
#include "context/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace ostrel::context {
namespace {

namespace asio = boost::asio;

// A failed start is recorded as a test failure and gives null, so callers must check the pointer
// before using it.
std::unique_ptr<Runtime> runtime(std::size_t workers) {
    auto started = Runtime::start(workers, 1);
    if (!started) ADD_FAILURE() << started.error().text;
    return started ? std::move(*started) : nullptr;
}

TEST(Runtime, StartsItsWorkersWithTheFirstWorkAndKeepsTheContextsDispatch) {
    const auto rt = runtime(3);
    ASSERT_TRUE(rt);
    const auto executor = rt->executor();
    asio::steady_timer timer(executor, std::chrono::milliseconds(1));
    EXPECT_EQ(rt->started_workers(), 0u) << "building an I/O object hands over no work";

    // Work dispatched from a worker runs at once, as on the io_context's own executor.
    std::promise<bool> ran_inline;
    asio::post(executor, [&] {
        bool ran = false;
        // dispatch may call the function in place or queue it. The flag is read straight
        // afterwards, so true means it ran inside the call.
        asio::dispatch(executor, [&ran] { ran = true; });
        ran_inline.set_value(ran);
    });
    auto answer = ran_inline.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(answer.get());
    // A single posted function was enough to start all three workers.
    EXPECT_EQ(rt->started_workers(), 3u);

    // A coroutine on the runtime waits on the timer built before the workers ran.
    auto fired = asio::co_spawn(
        executor, [&]() -> asio::awaitable<void> { co_await timer.async_wait(asio::use_awaitable); }, asio::use_future);
    ASSERT_EQ(fired.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NO_THROW(fired.get());
}

TEST(Runtime, WorkHandedOverAfterStopStartsNothingAndNeverRuns) {
    // Declared outside the block so that it outlives the runtime. It is read after the runtime is
    // destroyed, which also catches a handler run during destruction.
    std::atomic<int> runs = 0;
    {
        const auto rt = runtime(2);
        ASSERT_TRUE(rt);
        rt->stop();
        asio::post(rt->executor(), [&runs] { ++runs; });
        EXPECT_EQ(rt->started_workers(), 0u);
    }
    EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace ostrel::context
