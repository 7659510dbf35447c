#include "tasks/blocking.hpp"

#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace ostrel::tasks {
namespace {

namespace asio = boost::asio;

// A caller cancelled while its blocking call runs gets the call's result, and the cancellation
// leaves nothing behind on the pool: each round cancels at once, while the pool's threads are
// finishing the call and freeing what a forwarded cancellation would touch.
TEST(RunBlocking, ACancelledCallerStillGetsTheResult) {
    asio::thread_pool pool(4);
    for (int round = 0; round < 2000; ++round) {
        asio::io_context io;
        asio::cancellation_signal cancel;
        std::optional<int> got;
        asio::co_spawn(io, run_blocking(pool.get_executor(), [round] { return round; }),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr failure, int value) {
                           if (!failure) got = value;
                       }));
        io.run_one();  // the caller awaits the call
        cancel.emit(asio::cancellation_type::terminal);
        io.run();
        ASSERT_EQ(got, round);
    }
    pool.join();
}

}  // namespace
}  // namespace ostrel::tasks
