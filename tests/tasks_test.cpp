/*
 * Spawns jobs on a TaskOwner and checks what it writes to the ActivityLog once the test runs the
 * io_context. A job that returns normally leaves no line, while a returned error, an exception, a
 * cancellation and a refused start leave one each, as long as an owner still exists. Jobs do
 * nothing until the context runs, so flags set through references show whether a body was entered.
 */
#include "tasks.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel::tasks {
namespace {

namespace asio = boost::asio;
using feedback::ActivityLevel;
using feedback::ActivityLog;

Job completes(bool& ran) {
    ran = true;
    co_return std::expected<void, std::string>{};
}

Job fails(bool& ran) {
    ran = true;
    co_return std::unexpected("upstream closed the stream");
}

// The co_return after the throw is unreachable but makes this a coroutine; without it the
// exception would leave the call itself, before spawn() had a job.
Job panics() {
    throw std::runtime_error("boom");
    co_return std::expected<void, std::string>{};
}

// Waits on a timer for `wait`, then ends.
Job sleeps(std::chrono::steady_clock::duration wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::expected<void, std::string>{};
}

std::vector<std::string> lines(const ActivityLog& log) {
    std::vector<std::string> out;
    for (const auto& e : log.recent(100)) {
        EXPECT_EQ(e.level, ActivityLevel::Error);
        out.push_back(e.line);
    }
    return out;
}

std::regex started_here(int line, std::string_view rest) {
    return std::regex(".*tasks_test\\.cpp:" + std::to_string(line) + ":[0-9]+" + std::string(rest));
}

TEST(TaskOwner, APanicLeavesOneErrorNamingWhereTheJobStartedAndOthersRunOn) {
    asio::io_context runtime;
    ActivityLog log;
    TaskOwner owner(runtime.get_executor(), log);
    bool before = false, after = false;
    owner.spawn(completes(before));
    // __LINE__ has to share the line with spawn(), since the report names the place of that call.
    owner.spawn(panics()); const int line = __LINE__;
    owner.spawn(completes(after));
    runtime.run();

    EXPECT_TRUE(before);
    EXPECT_TRUE(after);
    auto got = lines(log);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::regex_match(got[0], started_here(line, " panicked; operation did not complete")))
        << got[0];
    EXPECT_TRUE(got[0].starts_with("background task at ")) << got[0];
}

TEST(TaskOwner, AFailedJobReportsItsError) {
    asio::io_context runtime;
    ActivityLog log;
    TaskOwner owner(runtime.get_executor(), log);
    bool ran = false;
    owner.spawn(fails(ran));
    runtime.run();
    EXPECT_TRUE(ran);
    EXPECT_EQ(lines(log), std::vector<std::string>{"background task failed: upstream closed the stream"});
}

TEST(TaskOwner, AfterTheRuntimeShutDownNothingStarts) {
    auto runtime = std::make_unique<asio::io_context>();
    ActivityLog log;
    TaskOwner owner(runtime->get_executor(), log);
    bool queued = false, late = false;
    owner.spawn(completes(queued));
    EXPECT_EQ(fmt::format("{}", owner), "TaskOwner { stopped: false, .. }");
    // Destroying the context drops the queued job without running it, and without a log line: the
    // single line expected below belongs to the late job.
    runtime.reset();

    EXPECT_EQ(fmt::format("{}", owner), "TaskOwner { stopped: true, .. }");
    owner.spawn(completes(late)); const int line = __LINE__;
    EXPECT_FALSE(queued);
    EXPECT_FALSE(late);
    auto got = lines(log);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::regex_match(got[0], started_here(line, " was not started: task supervisor stopped"))) << got[0];
    EXPECT_TRUE(got[0].starts_with("background task at ")) << got[0];
}

TEST(TaskOwner, JobsOutlivingTheLastOwnerRunAndAreNotReported) {
    asio::io_context runtime;
    ActivityLog log;
    bool ran = false;
    {
        TaskOwner owner(runtime.get_executor(), log);
        // Both owners are gone before run(), so the job still runs and fails, but its error is not
        // logged.
        TaskOwner copy = owner;
        copy.spawn(fails(ran));
    }
    runtime.run();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(log.recent(10).empty());
}

TEST(TaskOwner, DrainAnswersWhetherEveryJobEndedInTime) {
    asio::io_context runtime;
    ActivityLog log;
    TaskOwner owner(runtime.get_executor(), log);
    owner.spawn(sleeps(std::chrono::milliseconds(1)));
    EXPECT_EQ(owner.running(), 1u);
    std::optional<bool> drained;
    // The drain ends with the last job, well before its 30 seconds. An optional that was never set
    // also differs from true, so a drain that never finished fails the check.
    asio::co_spawn(runtime, owner.drain(std::chrono::seconds(30)), [&](std::exception_ptr, bool all) { drained = all; });
    runtime.run();
    EXPECT_EQ(drained, true);
    EXPECT_EQ(owner.running(), 0u);
    EXPECT_TRUE(lines(log).empty());
}

TEST(TaskOwner, AJobCancelledAfterTheDrainIsReportedNotLost) {
    asio::io_context runtime;
    ActivityLog log;
    TaskOwner owner(runtime.get_executor(), log);
    owner.spawn(sleeps(std::chrono::hours(1))); const int line = __LINE__;
    std::optional<bool> drained;
    asio::co_spawn(runtime, owner.drain(std::chrono::milliseconds(20)), [&](std::exception_ptr, bool all) {
        drained = all;
        // Without this the one-hour timer would keep run() from returning. The loop then goes on
        // until the cancelled job has unwound and been reported.
        owner.cancel_all();
    });
    runtime.run();
    EXPECT_EQ(drained, false);
    EXPECT_EQ(owner.running(), 0u);
    const auto got = lines(log);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::regex_match(got[0], started_here(line, " was cancelled"))) << got[0];
}

}  // namespace
}  // namespace ostrel::tasks
