#include "proxy/keepalive.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel::proxy::keepalive {

namespace {

namespace asio = boost::asio;
using Channel = asio::experimental::channel<void(boost::system::error_code, Chunk)>;

struct Shared {
    ChunkStream body;
    std::chrono::steady_clock::duration period;
    std::chrono::steady_clock::time_point first_deadline;
    std::optional<Channel> chunks;
    std::optional<asio::steady_timer> timer;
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

// Pulls the wrapped body into the channel until it ends, breaks or nobody listens any more. It
// runs on the executor of the stream's first pull, so a strand the connection runs on covers
// the channel too.
asio::awaitable<void> pump(std::shared_ptr<Shared> shared) {
    for (;;) {
        auto chunk = co_await shared->body();
        const bool last = !chunk || !*chunk;
        boost::system::error_code ec;
        co_await shared->chunks->async_send({}, std::move(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || last) co_return;
    }
}

// Owned by the returned stream alone: its end stops the pump and the timer.
struct Owner {
    explicit Owner(std::shared_ptr<Shared> state) : shared(std::move(state)) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    std::shared_ptr<Shared> shared;
    ~Owner() {
        if (shared->chunks) shared->chunks->close();
        if (shared->timer) shared->timer->cancel();
    }
};

asio::awaitable<Chunk> next(std::shared_ptr<Shared> shared) {
    using namespace asio::experimental::awaitable_operators;
    if (!shared->chunks) {
        auto executor = co_await asio::this_coro::executor;
        shared->chunks.emplace(executor, 1);
        shared->timer.emplace(executor, shared->first_deadline);
        asio::co_spawn(executor, pump(shared), asio::detached);
    }
    if (!shared->between_events) {
        // Inside an event a frame would corrupt it: wait for the upstream, however long.
        auto chunk = co_await shared->chunks->async_receive(asio::use_awaitable);
        shared->timer->expires_after(shared->period);
        note(*shared, chunk);
        co_return chunk;
    }
    auto first = co_await (shared->chunks->async_receive(asio::use_awaitable) ||
                           shared->timer->async_wait(asio::use_awaitable));
    shared->timer->expires_after(shared->period);
    if (first.index() == 1) co_return Chunk(std::string(kFrame));
    auto chunk = std::move(std::get<0>(first));
    note(*shared, chunk);
    co_return chunk;
}

}  // namespace

ChunkStream KeepAlive(ChunkStream body, std::chrono::steady_clock::duration period) {
    auto shared = std::make_shared<Shared>(
        Shared{std::move(body), period, std::chrono::steady_clock::now() + period, std::nullopt, std::nullopt, {}, true});
    auto owner = std::make_shared<Owner>(shared);
    return [owner]() { return next(owner->shared); };
}

}  // namespace ostrel::proxy::keepalive
