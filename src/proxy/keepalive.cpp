#include "proxy/keepalive.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel::proxy::keepalive {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
// What the reader takes next: a chunk of the body, or none when the ticker saw a period pass.
// Both arrive through one channel in the order they were sent, and a receive is never raced
// against anything, so a chunk cannot be taken and then dropped.
using Item = std::optional<Chunk>;
using Channel = asio::experimental::channel<void(boost::system::error_code, Item)>;

struct Shared {
    ChunkStream body;
    Clock::duration period;
    // Moved by the reader alone, whenever it passes something on.
    Clock::time_point deadline;
    std::optional<Channel> items;
    std::optional<asio::steady_timer> timer;
    bool ended = false;
    // The last bytes passed on, enough to see whether they end an event.
    std::string tail;
    bool between_events = true;
};

// Notes what `chunk` passed on: a frame fits only where a blank line has just ended an event.
void note(Shared& shared, const Chunk& chunk) {
    if (!chunk || !*chunk || (*chunk)->empty()) return;
    const std::string_view bytes = **chunk;
    shared.tail.append(bytes.substr(bytes.size() > 3 ? bytes.size() - 3 : 0));
    if (shared.tail.size() > 3) shared.tail.erase(0, shared.tail.size() - 3);
    const std::string_view tail = shared.tail;
    shared.between_events = tail.ends_with("\n\n") || tail.ends_with("\r\r") || tail.ends_with("\n\r\n");
}

// Pulls the wrapped body into the channel until it ends, breaks or nobody listens any more.
asio::awaitable<void> pump(std::shared_ptr<Shared> shared) {
    for (;;) {
        auto chunk = co_await shared->body();
        const bool last = !chunk || !*chunk;
        boost::system::error_code ec;
        co_await shared->items->async_send({}, Item(std::move(chunk)), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (last) {
            shared->ended = true;
            shared->timer->cancel();
            co_return;
        }
    }
}

// Sends a tick each time the deadline passes without the reader having moved it. The reader
// judges each tick when it takes it, so a tick that waited behind chunks is simply ignored.
asio::awaitable<void> ticker(std::shared_ptr<Shared> shared) {
    auto due = shared->deadline;
    for (;;) {
        shared->timer->expires_at(due);
        boost::system::error_code ec;
        co_await shared->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || shared->ended || !shared->items->is_open()) co_return;
        if (shared->deadline > due) {
            due = shared->deadline;
            continue;
        }
        co_await shared->items->async_send({}, Item(), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // Taking the tick moves the deadline at least this far; no second tick before then.
        due += shared->period;
    }
}

// Owned by the returned stream alone: its end stops the pump and the ticker.
struct Owner {
    explicit Owner(std::shared_ptr<Shared> state) : shared(std::move(state)) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    std::shared_ptr<Shared> shared;
    ~Owner() {
        if (shared->items) shared->items->close();
        if (shared->timer) shared->timer->cancel();
    }
};

asio::awaitable<Chunk> next(std::shared_ptr<Shared> shared) {
    if (!shared->items) {
        // Both tasks run on the executor of the stream's first pull, so a strand the connection
        // runs on covers the channel and the deadline too.
        auto executor = co_await asio::this_coro::executor;
        shared->items.emplace(executor, 1);
        shared->timer.emplace(executor);
        asio::co_spawn(executor, pump(shared), asio::detached);
        asio::co_spawn(executor, ticker(shared), asio::detached);
    }
    for (;;) {
        auto item = co_await shared->items->async_receive(asio::use_awaitable);
        const auto now = Clock::now();
        if (item) {
            shared->deadline = now + shared->period;
            note(*shared, *item);
            co_return std::move(*item);
        }
        // Something was passed on after the ticker looked: the silence was not a whole period.
        if (now < shared->deadline) continue;
        shared->deadline = now + shared->period;
        // Inside an event a frame would corrupt it: wait for the upstream, however long.
        if (shared->between_events) co_return Chunk(std::string(kFrame));
    }
}

}  // namespace

ChunkStream KeepAlive(ChunkStream body, std::chrono::steady_clock::duration period) {
    auto shared = std::make_shared<Shared>();
    shared->body = std::move(body);
    shared->period = period;
    shared->deadline = Clock::now() + period;
    auto owner = std::make_shared<Owner>(shared);
    return [owner]() { return next(owner->shared); };
}

}  // namespace ostrel::proxy::keepalive
