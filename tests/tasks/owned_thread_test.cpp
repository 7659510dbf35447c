/*
 * Checks how a thread with an owner is shut down: stop raises a flag the body polls and may call a
 * request function, and its result reports a failed request or an exception from the body.
 * Destroying the object without a stop logs the error instead of returning it.
 */
#include "tasks/owned_thread.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <latch>

#include "support/log_capture.hpp"

namespace ostrel::tasks::owned_thread {
namespace {

void until_stopped(const std::atomic<bool>& stop) {
    while (!stop.load()) std::this_thread::yield();
}

TEST(OwnedThread, StopsOnceAndASecondStopSucceedsAtOnce) {
    std::string name;
    int requests = 0;
    // Linux keeps 15 bytes of a thread name, so this one of 19 reads back as "ostrel-focus-se".
    OwnedThread thread(
        "ostrel-focus-server",
        [&](const std::atomic<bool>& stop) {
            char buffer[32] = {};
            ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
            name = buffer;
            until_stopped(stop);
        },
        [&]() -> std::expected<void, std::string> {
            ++requests;
            return {};
        });
    ASSERT_TRUE(thread.stop());
    auto after_first = requests;
    // Zero or one request is accepted; the point is that the second stop adds none.
    EXPECT_LE(after_first, 1);
    EXPECT_TRUE(thread.stop());
    EXPECT_EQ(requests, after_first);
    EXPECT_EQ(name, "ostrel-focus-se");
}

TEST(OwnedThread, AFailedShutdownRequestReturnsAtOnceWithoutJoining) {
    // Holds the body back after it sees the stop flag. A stop that joined would hang, as the latch
    // opens only later.
    std::latch release(1);
    std::atomic<bool> finished{false};
    OwnedThread thread(
        "blocked",
        [&](const std::atomic<bool>& stop) {
            until_stopped(stop);
            release.wait();
            finished = true;
        },
        []() -> std::expected<void, std::string> { return std::unexpected("socket already closed"); });

    auto stopped = thread.stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "socket already closed");
    EXPECT_EQ(stopped.error().debug(), "Request(\"socket already closed\")");
    EXPECT_FALSE(finished);
    // Succeeds although the body is still blocked: the failed request is reported once.
    EXPECT_TRUE(thread.stop());
    // The body uses locals of this test, so it must be let go and finish with them before they are
    // destroyed.
    release.count_down();
    while (!finished) std::this_thread::yield();
}

TEST(OwnedThread, APanicIsTheStopErrorAndDroppingLogsIt) {
    auto thrower = [](const std::atomic<bool>&) { throw std::runtime_error("bad state"); };
    auto fine = []() -> std::expected<void, std::string> { return {}; };

    OwnedThread stopped_by_owner("panics", thrower, fine);
    auto stopped = stopped_by_owner.stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "owned thread panicked: bad state");

    // Starts after the first thread was stopped, so the single event comes from the dropped one.
    testing::LogCapture capture;
    { OwnedThread dropped("panics", thrower, fine); }
    auto events = capture.with_message("owned thread did not stop cleanly");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, obs::Level::Error);
    EXPECT_EQ(events[0].target, "nimbrel_ostrel::tasks::owned_thread");
    EXPECT_EQ(events[0].field("error"), "Panicked(\"bad state\")");
}

}  // namespace
}  // namespace ostrel::tasks::owned_thread
