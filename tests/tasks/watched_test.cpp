/*
 * Checks how a watched value reaches its subscribers, by publishing with set or update and
 * awaiting changed() on an event loop. A subscription counts the value present when it was made as
 * seen, so changed() ends only for something later, and ends empty once the value is destroyed.
 * Publishing happens both from the thread that runs the loop and from another one.
 */
#include "tasks/watched.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/run_coroutine.hpp"

namespace ostrel::tasks {
namespace {

namespace asio = boost::asio;

// The next change, or none when nothing changed within a short wait.
std::optional<std::optional<std::string>> next_within(testing::AsyncRuntime& runtime,
                                                      Subscription<std::optional<std::string>>& sub) {
    using namespace asio::experimental::awaitable_operators;
    // The coroutine reads its captures through the lambda object, a temporary that lives until the
    // end of this full expression, so run() has to finish the coroutine before it returns.
    return runtime.run([&]() -> asio::awaitable<std::optional<std::optional<std::string>>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        // Whichever side ends first cancels the other. Index 1 is the timer, so silence gives
        // nullopt; a destroyed value also gives nullopt, through index 0.
        auto first = co_await (sub.changed() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (first.index() == 1) co_return std::nullopt;
        co_return std::get<0>(std::move(first));
    }());
}

TEST(Watched, SubscribersSeeTheCurrentValueAndTheLatestChange) {
    testing::AsyncRuntime runtime;
    Watched<std::optional<std::string>> message;
    message.set("first");
    auto sub = message.subscribe();
    EXPECT_EQ(sub.current(), "first");
    EXPECT_FALSE(next_within(runtime, sub)) << "subscribing counts as seeing the current value";

    message.set("second");
    message.set("third");
    const auto next = next_within(runtime, sub);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, "third");  // changes that came faster than the reader coalesce
    EXPECT_FALSE(next_within(runtime, sub));
}

TEST(Watched, AWaitingSubscriberWakesOnAChangeMadeFromAnotherThread) {
    testing::AsyncRuntime runtime;
    Watched<std::optional<std::string>> message;
    auto sub = message.subscribe();
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        message.set(std::nullopt);  // equal to the old value, still a change
    });
    const auto got = runtime.run(sub.changed());
    // Join before the first ASSERT: a failed one returns from the test, and destroying a joinable
    // thread terminates the program.
    writer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt);
}

TEST(Watched, AnUpdateThatChangesNothingWakesNobody) {
    testing::AsyncRuntime runtime;
    Watched<std::optional<std::string>> message;
    auto sub = message.subscribe();
    EXPECT_FALSE(message.update([](std::optional<std::string>&) { return false; }));
    EXPECT_FALSE(next_within(runtime, sub));
    EXPECT_TRUE(message.update([](std::optional<std::string>& m) {
        m = "set";
        return true;
    }));
    const auto next = next_within(runtime, sub);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, "set");
}

TEST(Watched, ASubscriberWaitingAgainWakesOnEveryLaterChange) {
    testing::AsyncRuntime runtime;
    Watched<int> counter(0);
    auto sub = counter.subscribe();
    std::vector<int> seen;
    auto wait_twice = [](Subscription<int>* s, std::vector<int>* out) -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i)
            if (auto next = co_await s->changed()) out->push_back(*next);
    };
    bool done = false;
    asio::co_spawn(runtime.io, wait_twice(&sub, &seen), [&](std::exception_ptr) { done = true; });
    for (int value = 1; value <= 2; ++value) {
        // A poll() that ran out of work leaves the loop stopped, and later calls would return at
        // once without restart(). The first pass starts the wait and sets 1; the second delivers
        // 1, waits again and sets 2; the final run delivers 2.
        runtime.io.restart();
        runtime.io.poll();  // the subscriber waits
        counter.set(value);
    }
    runtime.io.restart();
    runtime.io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(done);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(Watched, SubscribersLearnWhenTheValueIsGone) {
    testing::AsyncRuntime runtime;
    std::optional<Watched<std::optional<std::string>>> message(std::in_place);
    auto sub = message->subscribe();
    const auto got = runtime.run([&]() -> asio::awaitable<std::optional<std::optional<std::string>>> {
        // post never runs its handler inside the call, so the coroutine goes on to await changed()
        // and the value is destroyed under a subscriber that is already waiting.
        asio::post(runtime.io, [&] { message.reset(); });
        co_return co_await sub.changed();
    }());
    EXPECT_FALSE(got);
}

}  // namespace
}  // namespace ostrel::tasks
