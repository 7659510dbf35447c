#include "proxy/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "brand.hpp"
#include "context/event_loops.hpp"
#include "context/runtime.hpp"
#include "feedback/activity_log.hpp"
#include "identifiers/text.hpp"
#include "obs/event.hpp"
#include "obs/panic.hpp"
#include "proxy/dispatch.hpp"
#include "proxy/forward/libsimdjson.hpp"

namespace ostrel::proxy::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyChunk = 64 * 1024;
// Descriptors the rest of the process needs whatever its connections: the runtime, the gateway
// clients' pools, the log and state files.
constexpr std::size_t kReservedDescriptors = 32;

// The head wait `env` asks for in milliseconds (process tests of the reaping), when it is a
// whole number from 1 up to `standard`; else `standard`. The variable can only shorten it, so
// it never lets an idle connection hold its descriptor longer.
std::chrono::steady_clock::duration head_wait(const platform::Environment& env,
                                              std::chrono::steady_clock::duration standard) {
    const auto text = env.get(brand::env_var("PROXY_HEAD_WAIT_MS"));
    if (!text) return standard;
    std::int64_t ms = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec != std::errc{} || end != text->data() + text->size() || ms < 1 || std::chrono::milliseconds(ms) > standard)
        return standard;
    return std::chrono::milliseconds(ms);
}

io::Error socket_error(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) return io::os_error(ec.value());
    return io::other(ec.message());
}

// The client went away or the exchange was cut: nothing worth a warning.
bool client_gone(const error_code& ec) {
    return ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message ||
           ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::operation_aborted || ec == asio::error::shut_down;
}

// One connection: the socket, the read buffer and the parser of the request being served.
// Shared with the body stream handed to forwarding.
struct Connection {
    // The buffer's free space is what one receive asks for: left at its first size, a body
    // would arrive 512 bytes a system call.
    Connection(tcp::socket s, const asio::any_io_executor& executor) : socket(std::move(s)), reaper(executor) {
        buffer.reserve(kBodyChunk);
    }
    // Closes the socket while no request is under way; on the connection's strand.
    void close_if_awaiting_head() {
        if (!awaiting_head.load(std::memory_order_relaxed)) return;
        error_code ignored;
        socket.close(ignored);
    }
    tcp::socket socket;
    // Closes the socket at the head wait while `awaiting_head`; runs on the connection's strand.
    asio::steady_timer reaper;
    // Written on the connection's strand; the accept loop reads them to choose whom to close.
    std::atomic<bool> awaiting_head = false;
    std::atomic<std::chrono::steady_clock::rep> awaiting_since{0};
    std::atomic<bool> closing = false;  // chosen to make room, its close not run yet
    beast::flat_buffer buffer;
    // A response head and a chunk's size line as written, kept for the next response.
    std::string head_out;
    std::string chunk_line;
    std::optional<http::request_parser<http::buffer_body>> parser;
    std::uint64_t request = 0;  // which request the parser holds
};

// Connections the descriptor limit leaves room for beside `loops` event loops (three descriptors
// each): each may hold a second descriptor upstream while it is served.
std::size_t connection_room(std::size_t loops) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    const auto reserved = kReservedDescriptors + 3 * loops;
    return std::max<std::size_t>(soft > reserved ? (soft - reserved) / 2 : 0, 1);
}

// The open connections, counted from their accept to the end of their task. Past the room the
// descriptor limit leaves, each accept closes the connection that has waited longest for a
// request head: idle or dribbling connections queued faster than the head wait reaps them
// would otherwise refill every descriptor it frees and leave a real request in the listen
// queue.
class OpenConnections : public std::enable_shared_from_this<OpenConnections> {
    using Entries = std::list<std::weak_ptr<Connection>>;

public:
    explicit OpenConnections(std::size_t room) : room_(room) {}

    // One accepted connection's place; leaving it (or destroying a task never started) frees it.
    class Place {
    public:
        Place(std::shared_ptr<OpenConnections> set, Entries::iterator entry) : set_(std::move(set)), entry_(entry) {}
        Place(Place&& other) noexcept : set_(std::move(other.set_)), entry_(other.entry_) {}
        Place& operator=(Place&&) = delete;
        ~Place() {
            if (!set_) return;
            const std::lock_guard lock(set_->mutex_);
            set_->entries_.erase(entry_);
        }
        // Makes the connection one the accept loop may close for room.
        void track(const std::shared_ptr<Connection>& conn) const {
            const std::lock_guard lock(set_->mutex_);
            *entry_ = conn;
        }

    private:
        std::shared_ptr<OpenConnections> set_;
        Entries::iterator entry_;
    };

    // Counts a new connection; past the room, asks the one waiting longest for a head to close.
    Place admit() {
        std::shared_ptr<Connection> victim;
        Place place = [&] {
            const std::lock_guard lock(mutex_);
            Place added(shared_from_this(), entries_.emplace(entries_.end()));
            if (entries_.size() > room_) victim = longest_waiting();
            return added;
        }();
        ask_to_close(std::move(victim));
        return place;
    }

    // Asks the connection waiting longest for a head to close, whatever the count: the process
    // ran out of descriptors.
    void make_room() {
        std::shared_ptr<Connection> victim;
        {
            const std::lock_guard lock(mutex_);
            victim = longest_waiting();
        }
        ask_to_close(std::move(victim));
    }

private:
    // Under the lock: the connection waiting longest for a head and not already chosen.
    std::shared_ptr<Connection> longest_waiting() {
        std::shared_ptr<Connection> found;
        for (const auto& entry : entries_) {
            auto conn = entry.lock();
            if (!conn || !conn->awaiting_head.load(std::memory_order_relaxed) ||
                conn->closing.load(std::memory_order_relaxed))
                continue;
            if (!found || conn->awaiting_since.load(std::memory_order_relaxed) <
                              found->awaiting_since.load(std::memory_order_relaxed))
                found = std::move(conn);
        }
        if (found) found->closing.store(true, std::memory_order_relaxed);
        return found;
    }

    static void ask_to_close(std::shared_ptr<Connection> conn) {
        if (!conn) return;
        const auto strand = conn->reaper.get_executor();
        asio::post(strand, [conn = std::move(conn)] { conn->close_if_awaiting_head(); });
    }

    std::mutex mutex_;
    const std::size_t room_;
    Entries entries_;
};

// One event loop's share of the serving: the connections it runs and the forwarding over its
// own upstream client, so a request never leaves the loop's thread.
struct Lane {
    asio::any_io_executor executor;
    tasks::TaskOwner connections;
    net::HttpClient upstream;
    Forward forward;
};

// The loops and their lanes. The lanes' clients and tasks go after the loops stopped and
// before the loops themselves.
struct Lanes {
    explicit Lanes(std::size_t count) : loops(count) {}
    ~Lanes() {
        loops.stop();
        lanes.clear();
    }
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;

    context::EventLoops loops;
    std::vector<Lane> lanes;
};

// The body of request `number`: pulled from the socket only when forwarding asks for it.
BodyStream body_stream(std::shared_ptr<Connection> conn, std::uint64_t number) {
    return [conn = std::move(conn), number]() -> asio::awaitable<BodyChunk> {
        if (conn->request != number || !conn->parser) co_return std::unexpected(BodyError{"request already answered"});
        auto& parser = *conn->parser;
        // Sized to what the body still holds, up to a chunk, and handed on as it is: a small body
        // costs one small allocation, not a chunk-sized buffer and a copy.
        const auto size = std::max<std::uint64_t>(
            std::min<std::uint64_t>(kBodyChunk, parser.content_length_remaining().value_or(kBodyChunk)), 1);
        std::string chunk(static_cast<std::size_t>(size), '\0');
        while (!parser.is_done()) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            auto [ec, n] = co_await http::async_read_some(conn->socket, conn->buffer, parser, kAwait);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return std::unexpected(BodyError{ec.message(), client_gone(ec)});
            const auto got = chunk.size() - parser.get().body().size;
            if (got == 0) continue;
            chunk.resize(got);
            co_return std::optional<std::string>(std::move(chunk));
        }
        co_return std::optional<std::string>();
    };
}

// Whether the "connection" header holds the token "close".
bool asks_to_close(const http::response_header<>& head) {
    const auto found = head.find(http::field::connection);
    if (found == head.end()) return false;
    return identifiers::ascii_lower(found->value()).find("close") != std::string::npos;
}

bool has_body_framing(const http::response_header<>& head) {
    return head.find(http::field::content_length) != head.end() ||
           head.find(http::field::transfer_encoding) != head.end();
}

bool bodiless(unsigned status, bool head_request) {
    return head_request || status / 100 == 1 || status == 204 || status == 304;
}

bool is_event_stream(const http::response_header<>& head) {
    const auto found = head.find(http::field::content_type);
    return found != head.end() && identifiers::ascii_lower(found->value()).find("text/event-stream") != std::string::npos;
}

// The serialized head of `message` in `out` (the connection's, reused).
error_code serialize_head(http::response<http::empty_body>& message, std::string& out) {
    out.clear();
    http::response_serializer<http::empty_body> writer(message);
    writer.split(true);
    error_code ec;
    while (!ec && !writer.is_header_done()) {
        std::size_t used = 0;
        writer.next(ec, [&](error_code&, const auto& buffers) {
            for (const auto piece : beast::buffers_range_ref(buffers))
                out.append(static_cast<const char*>(piece.data()), piece.size());
            used = beast::buffer_bytes(buffers);
        });
        if (!ec) writer.consume(used);
    }
    return ec;
}

// Writes in one call the head serialized in the connection, `data` (as a chunk when `chunked`)
// and, when `last`, the last chunk.
asio::awaitable<error_code> write_piece(Connection& conn, bool chunked, std::string_view data, bool last) {
    std::array<asio::const_buffer, 4> parts;
    std::size_t count = 0;
    parts[count++] = asio::buffer(conn.head_out);
    std::string_view tail;
    if (chunked && !data.empty()) {
        conn.chunk_line.clear();
        fmt::format_to(std::back_inserter(conn.chunk_line), "{:x}\r\n", data.size());
        parts[count++] = asio::buffer(conn.chunk_line);
        tail = last ? std::string_view("\r\n0\r\n\r\n") : std::string_view("\r\n");
    } else if (chunked && last) {
        tail = "0\r\n\r\n";
    }
    if (!data.empty()) parts[count++] = asio::buffer(data);
    if (!tail.empty()) parts[count++] = asio::buffer(tail);
    auto [ec, n] = co_await asio::async_write(conn.socket, std::span(parts.data(), count), kAwait);
    co_return ec;
}

// The rest of a streamed body: each piece written as it comes.
asio::awaitable<std::expected<bool, error_code>> write_pieces(Connection& conn, ChunkStream& stream, bool chunked,
                                                              bool keep_alive) {
    for (;;) {
        auto next = co_await stream();
        // A broken upstream body: the client must see the body cut short, so no last chunk.
        if (!next) co_return false;
        if (!*next) break;
        if ((*next)->empty()) continue;
        error_code ec;
        if (chunked) std::tie(ec, std::ignore) = co_await asio::async_write(conn.socket, http::make_chunk(asio::buffer(**next)), kAwait);
        else std::tie(ec, std::ignore) = co_await asio::async_write(conn.socket, asio::buffer(**next), kAwait);
        if (ec) co_return std::unexpected(ec);
    }
    if (chunked) {
        if (auto [ec, n] = co_await asio::async_write(conn.socket, http::make_chunk_last(), kAwait); ec)
            co_return std::unexpected(ec);
    }
    co_return keep_alive;
}

// Writes `response`; false when the connection must not carry another request.
asio::awaitable<std::expected<bool, error_code>> write_response(Connection& conn, Response response,
                                                                bool head_request, bool keep_alive) {
    auto head = std::move(response.head);
    if (!keep_alive) head.set(http::field::connection, "close");
    keep_alive = keep_alive && !asks_to_close(head);
    const unsigned status = head.result_int();

    if (auto* text = std::get_if<std::string>(&response.body)) {
        http::response<http::string_body> message(std::move(head), std::move(*text));
        if (!has_body_framing(message)) message.content_length(message.body().size());
        if (bodiless(status, head_request)) {
            http::response<http::empty_body> bare(std::move(message.base()));
            http::response_serializer<http::empty_body> writer(bare);
            auto [ec, n] = co_await http::async_write_header(conn.socket, writer, kAwait);
            if (ec) co_return std::unexpected(ec);
            co_return keep_alive;
        }
        auto [ec, n] = co_await http::async_write(conn.socket, message, kAwait);
        if (ec) co_return std::unexpected(ec);
        co_return keep_alive;
    }

    auto& stream = std::get<ChunkStream>(response.body);
    http::response<http::empty_body> message(std::move(head));
    const bool no_body = bodiless(status, head_request);
    const bool chunked = !no_body && !has_body_framing(message);
    if (chunked) message.chunked(true);
    if (no_body || is_event_stream(message)) {
        http::response_serializer<http::empty_body> writer(message);
        if (auto [ec, n] = co_await http::async_write_header(conn.socket, writer, kAwait); ec)
            co_return std::unexpected(ec);
        if (no_body) co_return keep_alive;
        co_return co_await write_pieces(conn, stream, chunked, keep_alive);
    }
    // Any other answer's head waits for its first bytes and leaves with them in one write.
    if (const auto ec = serialize_head(message, conn.head_out)) co_return std::unexpected(ec);
    for (;;) {
        auto first = co_await stream();
        if (first && *first && (*first)->empty()) continue;
        // A broken upstream body: the client must see the body cut short, so no last chunk.
        const bool broken = !first;
        const bool last = !broken && !*first;
        const std::string_view data = broken || last ? std::string_view() : std::string_view(**first);
        if (const auto ec = co_await write_piece(conn, chunked, data, last)) co_return std::unexpected(ec);
        if (broken) co_return false;
        if (last) co_return keep_alive;
        break;
    }
    co_return co_await write_pieces(conn, stream, chunked, keep_alive);
}

// The answer to a request head that could not be read, when one is owed.
std::optional<std::string> refusal_for(const error_code& ec) {
    if (ec == http::error::header_limit) return "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    if (ec.category() == http::make_error_code(http::error::bad_method).category())
        return "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    return std::nullopt;
}

// Keeps the head wait of `conn`: closes it once it has waited `wait` for a request head. The
// timer is armed once per wait, not per request: a wake finds when the current wait began and
// sleeps again for the rest of it (a whole wait while a request is under way).
void watch_head_wait(std::shared_ptr<Connection> conn, std::chrono::steady_clock::duration wait,
                     std::chrono::steady_clock::time_point at) {
    conn->reaper.expires_at(at);
    conn->reaper.async_wait([conn, wait](error_code ec) {
        if (ec) return;
        const auto now = std::chrono::steady_clock::now();
        if (!conn->awaiting_head.load(std::memory_order_relaxed)) return watch_head_wait(conn, wait, now + wait);
        const auto since = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(conn->awaiting_since.load(std::memory_order_relaxed)));
        if (now - since >= wait) return conn->close_if_awaiting_head();
        watch_head_wait(conn, wait, since + wait);
    });
}

// Reads the next request head; watch_head_wait closes a connection past its wait under the read.
asio::awaitable<error_code> read_head(std::shared_ptr<Connection> conn) {
    conn->awaiting_since.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    conn->closing.store(false, std::memory_order_relaxed);
    conn->awaiting_head.store(true, std::memory_order_relaxed);
    auto [ec, n] = co_await http::async_read_header(conn->socket, conn->buffer, *conn->parser, kAwait);
    conn->awaiting_head.store(false, std::memory_order_relaxed);
    co_return ec;
}

tasks::Job serve_connection(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<const ServerState> state,
                            Forward forward, OpenConnections::Place place) {
    const auto executor = co_await asio::this_coro::executor;
    auto conn = std::make_shared<Connection>(std::move(socket), executor);
    place.track(conn);
    watch_head_wait(conn, state->head_wait, std::chrono::steady_clock::now() + state->head_wait);
    error_code failure;
    for (std::uint64_t number = 1;; ++number) {
        conn->request = number;
        auto& parser = conn->parser.emplace();
        parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
        parser.body_limit(boost::none);
        if (const auto ec = co_await read_head(conn)) {
            if (auto refusal = refusal_for(ec)) co_await asio::async_write(conn->socket, asio::buffer(*refusal), kAwait);
            failure = ec;
            break;
        }
        const bool head_request = parser.get().method() == http::verb::head;
        const bool wants_keep_alive = parser.get().keep_alive();
        Request request{parser.get().base(), body_stream(conn, number)};
        auto response = co_await dispatch::dispatch(std::move(request), *state, peer, forward);
        // An unread body stands between this request and the next: such a connection closes.
        const bool body_read = parser.is_done();
        auto written = co_await write_response(*conn, std::move(response), head_request, wants_keep_alive && body_read);
        conn->parser.reset();
        if (!written) {
            failure = written.error();
            break;
        }
        if (!*written) break;
    }
    error_code ignored;
    conn->reaper.cancel();
    conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
    conn->socket.close(ignored);
    if (failure && !client_gone(failure))
        LOG_WARN("nimbrel_ostrel::proxy", "proxy connection error", {"error", failure.message()});
    co_return std::expected<void, std::string>{};
}

// A connection whose coroutine ended by an exception (a fault, or a cut at the drain
// deadline) leaves "proxy connection task: {error}" in the activity log.
tasks::Job connection_task(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<const ServerState> state,
                           Forward forward, OpenConnections::Place place) {
    std::exception_ptr failure;
    try {
        co_return co_await serve_connection(std::move(socket), peer, state, std::move(forward), std::move(place));
    } catch (...) {
        failure = std::current_exception();
    }
    state->activity.error(fmt::format("proxy connection task: {}", obs::panic_payload(failure).value_or("cancelled")));
    co_return std::expected<void, std::string>{};
}

// Accepts on the runtime and hands each connection to the next loop, where it stays.
tasks::Job accept_loop(Listener listener, std::shared_ptr<const ServerState> state, std::shared_ptr<Lanes> lanes,
                       std::shared_ptr<tasks::Watched<bool>> shutdown_cell, std::shared_ptr<std::atomic<bool>> drained,
                       std::shared_ptr<std::atomic<bool>> loop_ended, std::chrono::steady_clock::duration drain_limit) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    auto shutdown = shutdown_cell->subscribe();
    // Only the proxy holds the sending end; from here on its going away closes the channel.
    shutdown_cell.reset();
    const auto open = std::make_shared<OpenConnections>(connection_room(lanes->lanes.size()));
    std::size_t next_lane = 0;
    for (;;) {
        if (shutdown.current()) break;
        const auto& lane = lanes->lanes[next_lane];
        auto first = co_await (shutdown.changed() || listener.async_accept(lane.executor, kAwait));
        if (first.index() == 0) {
            const auto value = std::get<0>(first);
            if (!value || *value) break;
            continue;
        }
        auto [ec, socket] = std::move(std::get<1>(first));
        if (ec) {
            LOG_WARN("nimbrel_ostrel::proxy", "proxy accept failed", {"error", socket_error(ec).text()});
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE) open->make_room();
            asio::steady_timer pause(executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(kAwait);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        error_code peer_error;
        const auto peer = socket.remote_endpoint(peer_error);
        if (!ec) ec = peer_error;
        if (ec) {
            LOG_ERROR("nimbrel_ostrel::proxy::server", "proxy connection setup failed", {"error", socket_error(ec).text()});
            continue;
        }
        lane.connections.spawn(connection_task(std::move(socket), peer, state, lane.forward, open->admit()));
        next_lane = (next_lane + 1) % lanes->lanes.size();
    }
    error_code ignored;
    listener.close(ignored);
    const auto deadline = std::chrono::steady_clock::now() + drain_limit;
    bool all_done = true;
    for (const auto& lane : lanes->lanes) {
        const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                         std::chrono::steady_clock::duration::zero());
        if (!co_await lane.connections.drain(left)) all_done = false;
    }
    if (!all_done) {
        state->activity.error("proxy drain: connections were still open at the deadline");
        for (const auto& lane : lanes->lanes) lane.connections.cancel_all();
    }
    drained->store(all_done);
    loop_ended->store(true);
    co_return std::expected<void, std::string>{};
}

}  // namespace

std::expected<Listener, io::Error> bind_listener(asio::any_io_executor executor, std::uint16_t port) {
    Listener listener(executor);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    error_code ec;
    listener.open(endpoint.protocol(), ec);
    // A proxy restarted within a minute of the last one must get its port back: the old
    // connections' TIME_WAIT would otherwise send it to the next port and strand every host
    // app configured for this one. A port another socket listens on is still refused.
    if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(socket_error(ec));
    return listener;
}

net::ClientOptions upstream_options(net::ClientOptions base) {
    base.connect_timeout = std::chrono::seconds(15);
    base.max_idle_connections = 16;
    base.idle_timeout = std::chrono::seconds(15);
    base.total_timeout = std::chrono::seconds(600);
    return base;
}

net::ClientOptions stream_options(net::ClientOptions base) {
    base.connect_timeout = std::chrono::seconds(15);
    base.max_idle_connections = 1;
    base.idle_timeout = std::chrono::seconds(15);
    base.total_timeout = std::chrono::milliseconds(0);
    return base;
}

ServedProxy::ServedProxy(tasks::TaskOwner tasks, std::uint16_t port, std::shared_ptr<ServerState> state,
                         ServerClients clients, DrainOptions drain)
    : tasks_(std::move(tasks)),
      port_(port),
      state_(std::move(state)),
      clients_(std::move(clients)),
      drain_(std::move(drain)),
      shutdown_(std::make_shared<tasks::Watched<bool>>(false)),
      drained_(std::make_shared<std::atomic<bool>>(false)),
      loop_ended_(std::make_shared<std::atomic<bool>>(false)) {}

bool ServedProxy::shutdown_and_wait(std::chrono::steady_clock::duration timeout) const {
    if (loop_ended_->load()) return drained_->load();
    shutdown_->set(true);
    const auto start = drain_.clock();
    while (drain_.clock() - start < timeout) {
        if (drained_->load()) return true;
        std::this_thread::sleep_for(drain_.poll);
    }
    return drained_->load();
}

std::expected<ServedProxy, std::string> start_server(asio::any_io_executor executor, Listener listener,
                                                     StartInputs inputs) {
    error_code ec;
    const auto local = listener.local_endpoint(ec);
    if (ec) return std::unexpected(socket_error(ec).text());

    auto upstream = net::HttpClient::build(executor, upstream_options(inputs.client_base));
    if (!upstream) return std::unexpected(fmt::format("upstream client build failed: {}", upstream.error().text()));
    auto stream = net::HttpClient::build(executor, stream_options(inputs.client_base));
    if (!stream) return std::unexpected(fmt::format("stream client build failed: {}", stream.error().text()));
    ServerClients clients{std::move(*upstream), std::move(*stream)};
    // Without the JSON reader's library every body passes through unread: worth saying, not
    // worth refusing to serve.
    if (const auto& reader = forward::libsimdjson::load(); !reader)
        LOG_WARN("nimbrel_ostrel::proxy", "request bodies pass through unread", {"error", reader.error().text()});

    auto state = std::make_shared<ServerState>();
    state->secret = std::move(inputs.secret);
    state->install_id = std::move(inputs.install_id);
    state->port = local.port();
    state->started_at_unix = feedback::unix_now().seconds;
    state->activity = inputs.activity;
    state->env = std::move(inputs.env);
    state->head_wait = head_wait(state->env, state->head_wait);
    if (inputs.make_forward) state->forward = inputs.make_forward(clients);
    else state->forward = [](ForwardCall) -> asio::awaitable<ForwardResult> {
        co_return std::unexpected(ForwardFailure{ProxyError{ProxyError::ResponseBuild{"forwarding is not available"}}, {}});
    };

    // One loop per processor, each forwarding over an upstream client of its own.
    auto lanes = std::make_shared<Lanes>(context::available_processors().value_or(1));
    for (std::size_t i = 0; i < lanes->loops.size(); ++i) {
        auto loop = lanes->loops.executor(i);
        // Each loop is an io_context of its own, run by its one thread.
        const auto* io = loop.target<asio::io_context::executor_type>();
        auto lane_upstream = net::HttpClient::build_pooled(*io, upstream_options(inputs.client_base));
        if (!lane_upstream)
            return std::unexpected(fmt::format("upstream client build failed: {}", lane_upstream.error().text()));
        auto forward = inputs.make_forward ? inputs.make_forward(ServerClients{*lane_upstream, clients.stream})
                                           : state->forward;
        lanes->lanes.push_back(Lane{loop, tasks::TaskOwner(loop, inputs.activity), std::move(*lane_upstream),
                                    std::move(forward)});
    }

    tasks::TaskOwner owner(executor, inputs.activity);
    const auto drain_limit = inputs.drain.limit;
    ServedProxy served(owner, local.port(), state, std::move(clients), std::move(inputs.drain));
    owner.spawn(accept_loop(std::move(listener), state, std::move(lanes), served.shutdown_, served.drained_,
                            served.loop_ended_, drain_limit));
    return served;
}

}  // namespace ostrel::proxy::server
