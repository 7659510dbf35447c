#include "tasks/bounded.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace ostrel::tasks {
namespace {

namespace asio = boost::asio;

// The run is cancelled from outside just after one job's landing reached its pending receive
// and before the run resumed: that landing is lost with the cut-short receive, and the run
// must still see every job end rather than wait for a landing that never comes.
TEST(RunBounded, ACancelThatCutsShortAReceivedLandingStillEndsTheRun) {
    asio::io_context io;
    asio::cancellation_signal outer;
    bool slow_stopped = false;
    const auto start = [&](std::size_t i) -> asio::awaitable<std::expected<int, std::string>> {
        if (i == 0) {
            // Queued ahead of this job's landing, so it runs between the landing and the resume.
            asio::post(io, [&outer] { outer.emit(asio::cancellation_type::terminal); });
            co_return 0;
        }
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        try {
            co_await forever.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            slow_stopped = true;
        }
        co_return 1;
    };
    std::optional<std::exception_ptr> ended;
    asio::co_spawn(io, run_bounded<int, std::string>(2, 2, start, [](std::size_t, int&) {}),
                   asio::bind_cancellation_slot(outer.slot(), [&](std::exception_ptr e, std::expected<BoundedEnd, std::string>) {
                       ended = e;
                   }));
    io.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(ended.has_value()) << "the run never ended";
    EXPECT_NE(*ended, nullptr) << "the run ends by the cancellation";
    EXPECT_TRUE(slow_stopped);
}

}  // namespace
}  // namespace ostrel::tasks
