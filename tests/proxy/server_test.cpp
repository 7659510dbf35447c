/*
 * Runs a real proxy over loopback TCP and checks what a client sees: answers, framing, kept and
 * closed connections, and shutdown. A test picks a forwarding function, start() launches a proxy
 * around it on a free port, and the test thread talks to that port with blocking sockets while two
 * other threads run the proxy's coroutines. A forwarding function returns a ChunkStream, which is
 * pulled until it yields an empty optional, for a complete body, or an error, for a broken one.
 * Port binding and the client settings are tested without a running proxy.
 */
#include "proxy/server.hpp"

#include <sys/socket.h>

#include <array>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/blocking_tcp.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

namespace ostrel::proxy::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Handed to the proxy in start() and sent back by auth(), so both sides hold the same value.
constexpr std::string_view kSecret = "canary-secret-0123456789abcdefghijklmnopqrstu";

// A serving proxy on a free port whose runtime runs on two threads of its own, so that the
// test thread may block on it; forwarding is the test's.
class Server : public ::testing::Test {
protected:
    // The threads start in the constructor body, when the members below already exist; the work
    // guard keeps run() from returning while no proxy has been started.
    Server() {
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Server() override {
        // The proxy is dropped while the threads still run its executor. stop() then makes run()
        // return even if coroutines are still suspended, and the joins come last because
        // destroying a joinable std::thread terminates the process.
        served.reset();
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }

    // `drain` is how long connections may stay open once a shutdown begins. The function returns
    // void because the ASSERT macros leave it with a plain return.
    void start(Forward forward, std::chrono::steady_clock::duration drain = 5s) {
        auto listener = bind_listener(io.get_executor(), 0);
        ASSERT_TRUE(listener) << listener.error().text();
        StartInputs inputs;
        inputs.secret = std::string(kSecret);
        inputs.install_id = "inst0000001";
        // Tests read the proxy's lines back through the fixture's own object, in activity_has().
        inputs.activity = activity;
        // The offered clients are ignored, so `forward` answers by itself and no upstream is
        // needed.
        inputs.make_forward = [forward = std::move(forward)](const ServerClients&) { return forward; };
        inputs.drain.limit = drain;
        auto started = start_server(io.get_executor(), std::move(*listener), std::move(inputs));
        ASSERT_TRUE(started) << started.error();
        served.emplace(std::move(*started));
    }

    std::uint16_t port() const { return served->port(); }
    std::string auth() const { return "Bearer " + std::string(kSecret); }

    // A raw connection that has sent an authorised GET of `target`, its reads limited to 5 s;
    // none when any step failed.
    std::optional<platform::Fd> authorised_get(std::string_view target) const {
        // The steps short-circuit in order: nothing is sent unless the connect succeeded within 1
        // s. The read limit is in place before a caller's first receive, so a silent proxy makes a
        // test fail instead of hang.
        auto fd = net::blocking_tcp::connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), 1s);
        if (!fd || !net::blocking_tcp::send_all(fd->get(), fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                                       "authorization: {}\r\n\r\n",
                                                                       target, auth())) ||
            !net::blocking_tcp::set_read_timeout(fd->get(), 5s))
            return std::nullopt;
        return std::move(*fd);
    }

    bool activity_has(std::string_view line) const {
        for (const auto& entry : activity.recent(100))
            if (entry.line == line) return true;
        return false;
    }

    asio::io_context io;
    // Declared after `io`, whose executor it takes at initialisation, and optional so that the
    // destructor can let it go before joining.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::vector<std::thread> threads;
    feedback::ActivityLog activity;
    std::optional<ServedProxy> served;
};

// Collects the whole request body, then answers 200 with "echo:" and that body in one chunk; an
// empty body gives just "echo:".
Forward echo_body() {
    return [](ForwardCall call) -> asio::awaitable<ForwardResult> {
        std::string body;
        for (;;) {
            auto chunk = co_await call.request.body();
            // A failed read and the end of the body both leave the loop, so a body cut short is
            // echoed as far as it came and the caller's comparison shows the loss.
            if (!chunk || !*chunk) break;
            body += **chunk;
        }
        Response response;
        response.head.result(http::status::ok);
        // The flag is shared because the stream is called once per chunk and a lambda that is not
        // mutable cannot change its own captures. The first pull finds false and sends the text;
        // the second finds true and ends the body.
        auto sent = std::make_shared<bool>(false);
        response.body = ChunkStream([sent, body]() -> asio::awaitable<Chunk> {
            if (std::exchange(*sent, true)) co_return std::optional<std::string>();
            co_return std::optional<std::string>("echo:" + body);
        });
        co_return response;
    };
}

TEST_F(Server, ServesManyRequestsOnOneConnection) {
    start(echo_body());
    // One client connection carries all four requests; the number in each body would expose an
    // answer that belongs to an earlier request.
    testing::HttpConnection conn(port());
    for (int i = 0; i < 3; ++i) {
        const auto echoed = conn.send("POST", "/v1/messages", {{"authorization", auth()}}, fmt::format("body {}", i));
        EXPECT_EQ(echoed.status, 200);
        EXPECT_EQ(echoed.body, fmt::format("echo:body {}", i));
    }
    // Answers the proxy makes up itself close the connection.
    const auto health = conn.send("GET", "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    EXPECT_EQ(health.headers.get("connection"), "close");
    // Only the three POSTs count: the health answer never reaches the forwarding function.
    EXPECT_EQ(served->stats().forwarded_total.load(), 3u);
}

// A body reaches forwarding whole whatever its size against the read chunk (64 KiB) and its
// framing; the chunked one ends in a last chunk, and the connection serves the next request.
TEST_F(Server, BodiesOfEverySizeAndFramingReachForwardingWhole) {
    start(echo_body());
    testing::HttpConnection conn(port());
    // The sizes sit on both sides of one read chunk (65535, 65536, 65537), and 1048579 is 1 MiB
    // plus 3 bytes, so that many full reads end in a short one.
    for (const std::size_t size : {0ul, 1ul, 100ul, 65535ul, 65536ul, 65537ul, 1048579ul}) {
        std::string body(size, '\0');
        // The repeating alphabet makes a lost or swapped chunk visible: 65536 % 26 is 16, so a
        // body missing its first 64 KiB would start with 'q' instead of 'a'.
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
        const auto echoed = conn.send("POST", "/v1/messages", {{"authorization", auth()}}, body);
        EXPECT_EQ(echoed.status, 200) << size;
        EXPECT_TRUE(echoed.body == "echo:" + body) << size;
    }

    auto fd = net::blocking_tcp::connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), 1s);
    ASSERT_TRUE(fd);
    // The chunks are "hello" (5 bytes) and ", world" (7 bytes), closed by the zero-size chunk. The
    // request is written by hand to fix this framing exactly.
    const std::string chunked = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nauthorization: " + auth() +
                                "\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n";
    // Both copies go out in one send, so the second request is understood only if reading the
    // first stopped exactly behind its last chunk.
    ASSERT_TRUE(net::blocking_tcp::send_all(fd->get(), chunked + chunked));
    ASSERT_TRUE(net::blocking_tcp::set_read_timeout(fd->get(), 5s));
    std::string seen;
    // find and rfind agree while the text is absent (both npos) and while it occurs once; they
    // differ as soon as the second answer is in, which ends the loop.
    while (seen.find("echo:hello, world") == seen.rfind("echo:hello, world")) {
        std::array<char, 1024> chunk{};
        const auto n = net::blocking_tcp::receive(fd->get(), chunk);
        // A read of 0 bytes means the proxy closed the connection, and the 5 s limit shows up as
        // an error; either one before the second answer is a failure.
        ASSERT_TRUE(n && *n > 0) << seen;
        seen.append(chunk.data(), *n);
    }
}

// An answer streamed in pieces: the head leaves with the first, the rest as they come.
Forward answer_in_pieces(std::vector<std::string> pieces) {
    return [pieces = std::move(pieces)](ForwardCall) -> asio::awaitable<ForwardResult> {
        Response response;
        response.head.result(http::status::ok);
        response.head.set(http::field::content_type, "application/json");
        // The position is made anew for each call of the forwarding function, so every request
        // gets the pieces from the start, and `pieces` is copied because the function is called
        // again.
        auto next = std::make_shared<std::size_t>(0);
        response.body = ChunkStream([pieces, next]() -> asio::awaitable<Chunk> {
            if (*next == pieces.size()) co_return std::optional<std::string>();
            co_return std::optional<std::string>(pieces[(*next)++]);
        });
        co_return response;
    };
}

TEST_F(Server, AnswersOfAnyNumberOfPiecesArriveWholeOnAKeptConnection) {
    // The cases are no piece at all, one empty piece, one full piece, and an empty piece between
    // others. The last must arrive as {"a":1}: a zero-size chunk would end a chunked body, so the
    // empty piece must not go out as one.
    for (const auto& pieces : std::vector<std::vector<std::string>>{{}, {""}, {"{}"}, {"{\"a\":", "", "1", "}"}}) {
        // Drops the previous case's proxy before the next one starts; on the first pass there is
        // none.
        served.reset();
        start(answer_in_pieces(pieces));
        testing::HttpConnection conn(port());
        std::string whole;
        for (const auto& piece : pieces) whole += piece;
        // The second request on the same connection fails if the first answer left bytes over or
        // ended wrongly.
        for (int i = 0; i < 2; ++i) {
            const auto answer = conn.send("GET", "/v1/models", {{"authorization", auth()}});
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, whole);
        }
    }
}

// A body that breaks after its first piece: the client has the head and that piece, then a body
// cut short (no last chunk, the connection closed).
TEST_F(Server, AnAnswerBrokenAfterItsFirstPieceIsCutShort) {
    start([](ForwardCall) -> asio::awaitable<ForwardResult> {
        Response response;
        response.head.result(http::status::ok);
        response.head.set(http::field::content_type, "application/json");
        auto pulled = std::make_shared<bool>(false);
        response.body = ChunkStream([pulled]() -> asio::awaitable<Chunk> {
            // The first pull delivers the piece and the second returns an error, by which time the
            // 200 head can no longer be taken back.
            if (!std::exchange(*pulled, true)) co_return std::optional<std::string>("{\"partial\":");
            co_return std::unexpected(std::string("upstream went away"));
        });
        co_return response;
    });
    auto fd = authorised_get("/v1/models");
    ASSERT_TRUE(fd);
    std::string seen;
    for (;;) {
        std::array<char, 1024> chunk{};
        const auto n = net::blocking_tcp::receive(fd->get(), chunk);
        // A time-out is an error here and fails the test, so the loop is left only when the peer
        // really closed.
        ASSERT_TRUE(n) << n.error().text() << seen;
        if (*n == 0) break;
        seen.append(chunk.data(), *n);
    }
    EXPECT_TRUE(seen.starts_with("HTTP/1.1 200 OK\r\n")) << seen;
    // The piece is 11 bytes long, hence the chunk size "b" in hexadecimal, directly behind the
    // blank line that ends the head.
    EXPECT_NE(seen.find("\r\n\r\nb\r\n{\"partial\":\r\n"), std::string::npos) << seen;
    // The zero-size chunk would tell the client that the body is complete, so its absence is how
    // the break becomes visible.
    EXPECT_EQ(seen.find("\r\n0\r\n\r\n"), std::string::npos) << seen;
}

TEST_F(Server, LargeHeadersPass) {
    start(echo_body());
    // Four values of 16 KiB put the request head above 64 KiB, names and separators included.
    const std::string quarter(16 * 1024, 'a');
    const auto response = testing::http_request(
        port(), "GET", "/healthz", {{"x-a", quarter}, {"x-b", quarter}, {"x-c", quarter}, {"x-d", quarter}});
    EXPECT_EQ(response.status, 200);
}

// A connection the listening side closed first leaves its port in TIME_WAIT for a minute; a
// proxy started again in that minute takes the same port, while a port another socket still
// listens on stays refused.
TEST(BindListener, TakesItsPortBackAfterAClosedConnectionButNotFromAListener) {
    // Nothing runs this io_context: all calls here are synchronous. The connect completes in the
    // listener's backlog, so accept() afterwards on the same thread does not block.
    asio::io_context io;
    auto first = bind_listener(io.get_executor(), 0);
    ASSERT_TRUE(first) << first.error().text();
    const auto port = first->local_endpoint().port();
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::address_v4::loopback(), port});
    auto accepted = first->accept();
    // The order of closing matters: the side that sends its FIN first ends in TIME_WAIT, so the
    // accepted socket must close before the client does.
    accepted.shutdown(asio::socket_base::shutdown_both);
    accepted.close();
    char byte = 0;
    boost::system::error_code ec;
    client.read_some(asio::buffer(&byte, 1), ec);  // the server's FIN: the server side is in TIME_WAIT
    client.close();

    EXPECT_FALSE(bind_listener(io.get_executor(), port)) << "a listening port is taken";
    first->close();
    // No socket listens any more, but the old connection still occupies the port; a bind without
    // address reuse would be refused here.
    const auto again = bind_listener(io.get_executor(), port);
    EXPECT_TRUE(again) << again.error().text();
}

TEST_F(Server, ListensOnLoopbackOnly) {
    start(echo_body());
    EXPECT_TRUE(net::blocking_tcp::connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), 1s));
    // Another loopback address is another interface address.
    EXPECT_FALSE(net::blocking_tcp::connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), port()), 1s));
}

TEST_F(Server, ClientGoingAwayMidRequestIsNoConnectionError) {
    // In place before the proxy starts, so that it covers the whole life of both broken
    // connections.
    testing::LogCapture logs;
    start(echo_body());
    // Both texts stop inside the request head: the first at an unfinished authorization line, the
    // second in the middle of the host.
    for (const auto* partial : {"POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length: 100\r\nauthorization: ",
                                "GET /healthz HTTP/1.1\r\nHost: 127."}) {
        auto fd = net::blocking_tcp::connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), 1s);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(net::blocking_tcp::send_all(fd->get(), partial));
        // The option acts at close, so it has to be set before `fd` leaves scope at the end of the
        // pass.
        linger cut{1, 0};  // a reset rather than an orderly close
        ::setsockopt(fd->get(), SOL_SOCKET, SO_LINGER, &cut, sizeof cut);
    }
    // A served request after them proves the connections were handled.
    EXPECT_EQ(testing::http_request(port(), "GET", "/healthz").status, 200);
    // The log is judged only after the shutdown has drained, when the connections can add nothing
    // more to it.
    EXPECT_TRUE(served->shutdown_and_wait(5s));
    EXPECT_TRUE(logs.with_message("proxy connection error").empty());
}

TEST_F(Server, ShutdownWithoutConnectionsDrainsAndStopsAccepting) {
    start(echo_body());
    EXPECT_TRUE(served->shutdown_and_wait(5s));
    EXPECT_FALSE(net::blocking_tcp::connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), 1s));
    // The loop has ended: the stored flag at once.
    EXPECT_TRUE(served->shutdown_and_wait(0s));
    EXPECT_FALSE(activity_has("proxy drain: connections were still open at the deadline"));
}

TEST_F(Server, StreamOutlivingTheDrainIsCut) {
    // A stream that sends one chunk and then nothing until it is cut.
    start(
        [](ForwardCall) -> asio::awaitable<ForwardResult> {
            Response response;
            response.head.result(http::status::ok);
            auto first = std::make_shared<bool>(true);
            response.body = ChunkStream([first]() -> asio::awaitable<Chunk> {
                if (std::exchange(*first, false)) co_return std::optional<std::string>("data: 1\n\n");
                // One hour is far beyond the test's other limits, so only the cut can end this
                // wait.
                asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
                co_await forever.async_wait(asio::use_awaitable);
                co_return std::optional<std::string>();
            });
            co_return response;
        },
        300ms);
    auto fd = authorised_get("/v1/stream");
    ASSERT_TRUE(fd);
    std::string seen;
    // The shutdown may begin only once the stream is known to be open; otherwise the proxy could
    // drain at once and return true.
    while (seen.find("data: 1") == std::string::npos) {
        std::array<char, 1024> chunk{};
        const auto n = net::blocking_tcp::receive(fd->get(), chunk);
        ASSERT_TRUE(n && *n > 0);
        seen.append(chunk.data(), *n);
    }
    EXPECT_FALSE(served->shutdown_and_wait(5s));
    EXPECT_TRUE(activity_has("proxy drain: connections were still open at the deadline"));
    // The cut connection ends without the body's last chunk.
    for (;;) {
        std::array<char, 1024> chunk{};
        const auto n = net::blocking_tcp::receive(fd->get(), chunk);
        ASSERT_TRUE(n) << n.error().text();
        if (*n == 0) break;
        seen.append(chunk.data(), *n);
    }
    EXPECT_EQ(seen.find("\r\n0\r\n\r\n"), std::string::npos) << seen;
}

// Both sets are built from empty inputs. They share the connect limit and part on idle connections
// (16 against 1) and on the total time (600 s against zero).
TEST(ServerClients, SettingsOfTheTwoClients) {
    const auto upstream = upstream_options({});
    EXPECT_EQ(upstream.connect_timeout, 15s);
    EXPECT_EQ(upstream.max_idle_connections, 16u);
    EXPECT_EQ(upstream.total_timeout, 600s);
    const auto stream = stream_options({});
    EXPECT_EQ(stream.connect_timeout, 15s);
    EXPECT_EQ(stream.max_idle_connections, 1u);
    EXPECT_EQ(stream.total_timeout.count(), 0);
}

}  // namespace
}  // namespace ostrel::proxy::server
