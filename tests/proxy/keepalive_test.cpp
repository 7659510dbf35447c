#include "proxy/keepalive.hpp"

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run_coroutine.hpp"

namespace ostrel::proxy::keepalive {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

ChunkStream chunks_of(std::deque<Chunk> chunks) {
    auto left = std::make_shared<std::deque<Chunk>>(std::move(chunks));
    return [left]() -> asio::awaitable<Chunk> {
        auto next = std::move(left->front());
        left->pop_front();
        co_return next;
    };
}

// What a pull yielded, readable in a failure message.
std::string shown(const Chunk& chunk) {
    if (!chunk) return "error: " + chunk.error();
    return *chunk ? **chunk : "end";
}

TEST(KeepAlive, PassesABusyBodyThroughUnchanged) {
    testing::AsyncRuntime runtime;
    auto stream = KeepAlive(chunks_of({std::string("data: a\n\n"), std::string("data: b"), std::optional<std::string>()}),
                            std::chrono::hours(1));
    EXPECT_EQ(runtime.run(stream()), Chunk(std::string("data: a\n\n")));
    EXPECT_EQ(runtime.run(stream()), Chunk(std::string("data: b")));
    EXPECT_EQ(runtime.run(stream()), Chunk(std::optional<std::string>()));

    auto broken = KeepAlive(chunks_of({std::string("x"), std::unexpected(std::string("reset by peer"))}), 1h);
    EXPECT_EQ(runtime.run(broken()), Chunk(std::string("x")));
    EXPECT_EQ(runtime.run(broken()), Chunk(std::unexpected(std::string("reset by peer"))));
}

TEST(KeepAlive, FillsSilenceWithCommentFramesAndKeepsEveryChunk) {
    EXPECT_EQ(kFrame, ": keepalive\n\n");
    EXPECT_EQ(kFrame.size(), 13u);
    testing::AsyncRuntime runtime;
    // The upstream stays silent until the test hands it a chunk.
    using Channel = asio::experimental::channel<void(boost::system::error_code, Chunk)>;
    Channel upstream(runtime.io, 4);
    auto stream = KeepAlive([&]() -> asio::awaitable<Chunk> { co_return co_await upstream.async_receive(asio::use_awaitable); },
                            20ms);

    EXPECT_EQ(runtime.run(stream()), Chunk(std::string(kFrame))) << "silence is filled";
    EXPECT_EQ(runtime.run(stream()), Chunk(std::string(kFrame))) << "and again after the next period";

    upstream.try_send(boost::system::error_code(), Chunk(std::string("data: 1\n\n")));
    upstream.try_send(boost::system::error_code(), Chunk(std::optional<std::string>()));
    std::vector<Chunk> rest;
    do rest.push_back(runtime.run(stream()));
    while (rest.back() != Chunk(std::optional<std::string>()));
    std::erase(rest, Chunk(std::string(kFrame)));
    EXPECT_EQ(rest, (std::vector<Chunk>{std::string("data: 1\n\n"), std::optional<std::string>()}))
        << "frames only between whole chunks; every chunk once and in order";
}

// A chunk the upstream hands over in the same turn of the event loop in which a frame falls
// due must still come through, once and in order. The loop is left idle past the frame's
// deadline and the upstream's wait is ended just before the next pull, so both are ready on
// the loop's next turn, the chunk first.
TEST(KeepAlive, KeepsAChunkThatArrivesAtAFrameDeadline) {
    testing::AsyncRuntime runtime;
    constexpr auto period = 30ms;
    for (int round = 0; round < 10; ++round) {
        asio::steady_timer upstream_pause(runtime.io, std::chrono::steady_clock::time_point::max());
        int pulls = 0;
        auto stream = KeepAlive(
            [&]() -> asio::awaitable<Chunk> {
                switch (pulls++) {
                    case 0: co_return std::string("data: 0\n\n");
                    case 1: {
                        boost::system::error_code ended;
                        co_await upstream_pause.async_wait(asio::redirect_error(asio::use_awaitable, ended));
                        co_return std::string("data: 1\n\n");
                    }
                    default: co_return std::optional<std::string>();
                }
            },
            period);
        std::vector<Chunk> passed{runtime.run(stream())};
        runtime.io.restart();
        runtime.io.poll();  // the body is now waiting for its second chunk
        std::this_thread::sleep_for(2 * period);
        passed.push_back(runtime.run([&]() -> asio::awaitable<Chunk> {
            upstream_pause.cancel();
            co_return co_await stream();
        }()));
        while (passed.back() != Chunk(std::optional<std::string>())) passed.push_back(runtime.run(stream()));
        std::vector<std::string> chunks;
        for (const auto& chunk : passed)
            if (chunk != Chunk(std::string(kFrame))) chunks.push_back(shown(chunk));
        ASSERT_EQ(chunks, (std::vector<std::string>{"data: 0\n\n", "data: 1\n\n", "end"})) << "round " << round;
    }
}

// An upstream pausing inside an event gets no frame spliced into it, however long it pauses;
// once the event is whole, silence is filled again.
TEST(KeepAlive, NeverSplitsAnUnfinishedEvent) {
    testing::AsyncRuntime runtime;
    using Channel = asio::experimental::channel<void(boost::system::error_code, Chunk)>;
    Channel upstream(runtime.io, 4);
    auto stream = KeepAlive([&]() -> asio::awaitable<Chunk> { co_return co_await upstream.async_receive(asio::use_awaitable); },
                            20ms);
    for (const auto* open_event : {"data: {\"text\":", "data: {}\r\n", "event: x\n\ndata: 1\n"}) {
        upstream.try_send(boost::system::error_code(), Chunk(std::string(open_event)));
        // Frames before it are fine: nothing of an event has been passed on yet.
        auto first = runtime.run(stream());
        while (first == Chunk(std::string(kFrame))) first = runtime.run(stream());
        EXPECT_EQ(first, Chunk(std::string(open_event)));
        // Many periods of silence pass before the rest of the event arrives.
        asio::steady_timer pause(runtime.io, 300ms);
        asio::co_spawn(runtime.io, [&]() -> asio::awaitable<void> {
            co_await pause.async_wait(asio::use_awaitable);
            upstream.try_send(boost::system::error_code(), Chunk(std::string("\n\n")));
        }, asio::detached);
        EXPECT_EQ(runtime.run(stream()), Chunk(std::string("\n\n"))) << open_event;
        EXPECT_EQ(runtime.run(stream()), Chunk(std::string(kFrame))) << "between events silence is filled again";
    }
}

}  // namespace
}  // namespace ostrel::proxy::keepalive
