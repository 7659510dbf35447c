#include "tasks/wake.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace ostrel::tasks {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

TEST(Wake, APermitIsKeptForTheNextWaitAndNotificationsCollapse) {
    asio::io_context io;
    Wake wake(io.get_executor());
    EXPECT_FALSE(wake.try_take());
    for (int i = 0; i < 3; ++i) wake.notify();
    std::optional<error_code> got;
    wake.async_wait([&](error_code e) { got = e; });
    EXPECT_FALSE(got) << "completes through the executor, never inline";
    io.run();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_FALSE(wake.try_take()) << "three notifications were one permit";
}

TEST(Wake, ACancelledWaitEndsAbortedAndALaterNotificationIsKept) {
    asio::io_context io;
    Wake wake(io.get_executor());
    asio::cancellation_signal cancel;
    std::optional<error_code> got;
    wake.async_wait(asio::bind_cancellation_slot(cancel.slot(), [&](error_code e) { got = e; }));
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, asio::error::operation_aborted);
    cancel.emit(asio::cancellation_type::terminal);  // a late cancellation reaches nothing
    wake.notify();
    EXPECT_TRUE(wake.try_take());
}

// The race the type exists for: a wait that loses to an expired timer while another thread
// notifies at that very moment. Every notification is delivered exactly once, either to the
// wait (which completed even though it lost) or as the permit left behind, and nothing is
// touched after it is freed (the sanitizers watch).
TEST(Wake, RacingANotificationFromAnotherThreadAgainstCancellationLosesNothing) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    Wake wake(io.get_executor());
    for (int round = 0; round < 3000; ++round) {
        std::atomic<bool> waiting{false};
        std::promise<bool> woke;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::now());
                auto wait = wake.async_wait(asio::deferred);
                waiting = true;
                auto [order, slept, notified] =
                    co_await asio::experimental::make_parallel_group(timer.async_wait(asio::deferred), std::move(wait))
                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
                woke.set_value(!notified);
            },
            asio::detached);
        while (!waiting) std::this_thread::yield();
        wake.notify();
        const bool by_wait = woke.get_future().get();
        std::promise<bool> permit;
        asio::post(io, [&] { permit.set_value(wake.try_take()); });
        const bool by_permit = permit.get_future().get();
        ASSERT_NE(by_wait, by_permit) << "round " << round;
    }
    work.reset();
    runner.join();
}

// A coroutine still parked on a wait when its runtime goes away is destroyed with it, even
// though the wait and the coroutine keep each other alive.
TEST(Wake, AWaitStillParkedAtShutdownIsReleased) {
    auto frame_alive = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = frame_alive;
    {
        asio::io_context io;
        auto wake = std::make_shared<Wake>(io.get_executor());
        asio::co_spawn(
            io,
            [wake, held = std::move(frame_alive)]() -> asio::awaitable<void> {
                co_await wake->async_wait(asio::use_awaitable);
            },
            asio::detached);
        io.run_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(watch.expired()) << "the coroutine waits";
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ostrel::tasks
