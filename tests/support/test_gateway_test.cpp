/*
 * Drives a TestGateway over real loopback sockets, first inside the test process and then as a
 * separate test-gateway program. Each in-process test installs handlers, sends requests through a
 * one-shot, a persistent or a raw client, and then compares what the client saw with what the
 * gateway recorded. Connection numbers and per-connection request numbers in those records show
 * whether a connection was reused or replaced. Streaming tests feed a LiveStream from the test
 * side while the response is open, so the order of pushes and reads matters. The program tests
 * start a child, learn its port from a file, and end it with a signal or by bad arguments.
 */
#include "support/build_path.hpp"
#include "support/test_gateway.hpp"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/setup.hpp"
#include "brand_record.hpp"
#include "buildinfo.hpp"
#include "digest.hpp"
#include "net/client_fixture.hpp"
#include "support/child_process.hpp"
#include "support/gateway_fixture.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Answers with the method, path and query it saw and echoes the body.
Response echo(const RecordedRequest& r) {
    // The three parts are joined by single spaces, so a request without a query leaves a trailing
    // space in X-Seen.
    return Response{.status = 200,
                    .headers = {{"X-Seen", r.method + " " + r.path + " " + r.query}},
                    .body = r.body};
}

Response text(std::string body) { return Response{.status = 200, .headers = {}, .body = std::move(body)}; }

// A plain blocking socket, for sending requests the test client would not send.
struct RawConnection {
    // Connects to the IPv4 loopback address and throws when refused, so it cannot reach a gateway
    // that listens on ::1.
    explicit RawConnection(std::uint16_t port) {
        socket.connect(asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), port});
    }
    // Returns once the whole of `data` is handed to the socket. It adds nothing to the bytes, so a
    // test can stop in the middle of a header or body.
    void write(std::string_view data) { asio::write(socket, asio::buffer(data)); }
    http::response<http::string_body> read_response() {
        http::response<http::string_body> response;
        // Reads one complete message. Bytes that arrive beyond it stay in `buffer`, which is why
        // the buffer is a member and not a local: the next read has to begin with them.
        http::read(socket, buffer, response);
        return response;
    }

    // Must stay above `socket`: members are built in this order and destroyed in reverse, and the
    // socket needs a living io_context at both ends.
    asio::io_context io;
    asio::ip::tcp::socket socket{io};
    boost::beast::flat_buffer buffer;
};

// Adds nothing to the fixture but a suite name of its own. Its tests use `gateway` as already
// listening and do not call start().
class TestGatewayTest : public TestGatewayFixture {};

TEST_F(TestGatewayTest, AnswersHealthOverARealSocket) {
    // Asserted, not just expected: without a port the request below has nothing to connect to.
    ASSERT_NE(gateway.port(), 0);
    EXPECT_EQ(gateway.base_url(), "http://127.0.0.1:" + std::to_string(gateway.port()));

    const auto response = http_request(gateway.port(), "GET", "/health");
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.headers.get("content-type"), "application/json");
    // Compared as parsed JSON, so spacing in the body does not matter.
    EXPECT_EQ(nlohmann::json::parse(response.body), nlohmann::json({{"status", "ok"}}));
}

TEST_F(TestGatewayTest, RoutesByMethodExactPathAndLongestPrefix) {
    // Registered first so that the next line has something to replace; "replaced" coming back for
    // GET /exact would mean the older route won.
    gateway.route("GET", "/exact", [](const RecordedRequest&) { return text("replaced"); });
    gateway.route("GET", "/exact", [](const RecordedRequest&) { return text("exact"); });
    gateway.route("POST", "/exact", [](const RecordedRequest&) { return text("post exact"); });
    gateway.route_prefix("GET", "/files/", [](const RecordedRequest& r) { return text("files " + r.path); });
    gateway.route_prefix("GET", "/files/deep/", [](const RecordedRequest& r) { return text("deep " + r.path); });
    gateway.route("GET", "/files/special", [](const RecordedRequest&) { return text("special"); });
    // Exact route on the very text of a prefix route: GET /files/deep/ must choose this one, while
    // /files/deep/c still goes to the prefix.
    gateway.route("GET", "/files/deep/", [](const RecordedRequest&) { return text("deep exact"); });
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not convert to a Handler.
    gateway.route("GET", "/throws", [](const RecordedRequest&) -> Response { throw std::runtime_error("boom"); });

    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        const char* body;
        // Null means that the response must carry no Allow header at all, not an empty one.
        const char* allow = nullptr;
    };
    // The near misses matter most. "/files" lacks the slash of the prefix "/files/" and gets 404;
    // "/files/special/x" is not the exact route "/files/special" and falls back to the prefix;
    // DELETE /exact finds the path under two other methods and gets 405 with both listed.
    const Case cases[] = {
        {"GET", "/exact", 200, "exact"},
        {"GET", "/exact?x=1", 200, "exact"},
        {"POST", "/exact", 200, "post exact"},
        {"GET", "/files/a/b", 200, "files /files/a/b"},
        {"GET", "/files/deep/c", 200, "deep /files/deep/c"},
        {"GET", "/files/deep/", 200, "deep exact"},
        {"GET", "/files/special", 200, "special"},
        {"GET", "/files/special/x", 200, "files /files/special/x"},
        {"GET", "/exact/more", 404, R"({"error":"not_found"})"},
        {"GET", "/files", 404, R"({"error":"not_found"})"},
        {"GET", "/nowhere", 404, R"({"error":"not_found"})"},
        {"DELETE", "/exact", 405, R"({"error":"method_not_allowed"})", "GET, POST"},
        {"PUT", "/files/x", 405, R"({"error":"method_not_allowed"})", "GET"},
        {"POST", "/health", 405, R"({"error":"method_not_allowed"})", "GET"},
        {"GET", "/throws", 500, R"({"error":"handler_failed","message":"boom"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto response = http_request(gateway.port(), c.method, c.target);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        // Looking up a missing header gives an empty optional, so this one comparison checks both
        // the value and the absence.
        EXPECT_EQ(response.headers.get("Allow"), c.allow ? std::optional<std::string>(c.allow) : std::nullopt);
    }
}

TEST_F(TestGatewayTest, RecordsEveryRequestInArrivalOrder) {
    gateway.route("POST", "/echo", echo);

    // The query and the mixed-case header names are here to be checked in the record below: the
    // target keeps the query, path and query split at '?', and header lookup ignores case.
    const auto posted = http_request(gateway.port(), "POST", "/echo?a=1&b=two",
                                     {{"X-Trace", "abc"}, {"Content-Type", "text/plain"}}, "hello body");
    EXPECT_EQ(posted.body, "hello body");
    EXPECT_EQ(posted.headers.get("X-Seen"), "POST /echo a=1&b=two");
    http_request(gateway.port(), "GET", "/health");
    // No route matches this path, yet it must still be recorded, since recording comes before the
    // choice of a handler.
    http_request(gateway.port(), "GET", "/missing");

    const auto all = gateway.requests();
    ASSERT_EQ(all.size(), 3u);
    const auto& post = all[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/echo?a=1&b=two");
    EXPECT_EQ(post.path, "/echo");
    EXPECT_EQ(post.query, "a=1&b=two");
    EXPECT_EQ(post.headers.get("x-trace"), "abc");
    EXPECT_EQ(post.headers.get("Content-Type"), "text/plain");
    // "hello body" is 10 bytes; the client added this header, the test did not.
    EXPECT_EQ(post.headers.get("Content-Length"), "10");
    EXPECT_EQ(post.headers.get("Host"), "127.0.0.1:" + std::to_string(gateway.port()));
    EXPECT_EQ(post.body, "hello body");
    EXPECT_EQ(all[1].target, "/health");
    EXPECT_EQ(all[1].query, "");
    EXPECT_EQ(all[2].target, "/missing");

    ASSERT_EQ(gateway.requests_to("/echo").size(), 1u);
    EXPECT_EQ(gateway.requests_to("/echo")[0].body, "hello body");
    // The lookup goes by path alone, so passing a full target with its query finds nothing.
    EXPECT_TRUE(gateway.requests_to("/echo?a=1&b=two").empty());
    gateway.clear();
    EXPECT_TRUE(gateway.requests().empty());
    // With a zero time-out this is a check of the present state: after clear() the count is 0,
    // below the 1 asked for.
    EXPECT_FALSE(gateway.wait_for_requests(1, 0ms));
}

TEST_F(TestGatewayTest, KeepsConnectionsAliveUntilAskedToClose) {
    HttpConnection connection(gateway.port());
    EXPECT_EQ(connection.send("GET", "/health").status, 200u);
    EXPECT_EQ(connection.send("GET", "/health").status, 200u);
    // The gateway answers this request in full and closes afterwards, so the response itself must
    // still arrive intact.
    const auto closing = connection.send("GET", "/health", {{"Connection", "close"}});
    EXPECT_EQ(closing.status, 200u);
    EXPECT_EQ(closing.headers.get("Connection"), "close");
    // The client does not reconnect by itself; the closed connection shows up as an exception.
    EXPECT_THROW(connection.send("GET", "/health"), boost::system::system_error);
    http_request(gateway.port(), "GET", "/health");

    const auto all = gateway.requests();
    // Three requests on the first connection and one on the second. The send that threw reached no
    // handler and left no record.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].connection, all[1].connection);
    EXPECT_EQ(all[1].connection, all[2].connection);
    EXPECT_NE(all[2].connection, all[3].connection);
}

TEST_F(TestGatewayTest, HandlerMayCloseTheConnection) {
    // Here the wish to close comes from the response, not from the request as in the test above;
    // the effect on the connection must be the same.
    gateway.route("GET", "/last", [](const RecordedRequest&) {
        return Response{.status = 200, .headers = {{"Connection", "close"}}, .body = "bye"};
    });
    HttpConnection connection(gateway.port());
    EXPECT_EQ(connection.send("GET", "/last").body, "bye");
    EXPECT_THROW(connection.send("GET", "/health"), boost::system::system_error);
}

TEST_F(TestGatewayTest, ServesConcurrentClients) {
    gateway.route("POST", "/echo", echo);
    constexpr int clients = 8;
    constexpr int per_client = 10;
    std::atomic<int> mismatches = 0;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // `c` is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives them, as they are joined below.
        threads.emplace_back([&, c] {
            HttpConnection connection(gateway.port());
            for (int i = 0; i < per_client; ++i) {
                // Different for each request, for example "3/7" for client 3, round 7, so a
                // response delivered to the wrong client or out of turn counts as a mismatch.
                const auto body = std::to_string(c) + "/" + std::to_string(i);
                if (connection.send("POST", "/echo", {}, body).body != body) ++mismatches;
            }
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(mismatches, 0);
    // 8 clients times 10 requests: 80 records are needed before the connection numbers are
    // gathered.
    ASSERT_TRUE(gateway.wait_for_requests(clients * per_client, 30s));
    std::set<std::uint64_t> connections;
    for (const auto& r : gateway.requests()) connections.insert(r.connection);
    // Eight distinct numbers for 80 requests mean that each client kept one connection for its ten
    // rounds.
    EXPECT_EQ(connections.size(), std::size_t{clients});
}

TEST_F(TestGatewayTest, StalledRequestDoesNotHoldUpOtherConnections) {
    gateway.route("POST", "/echo", echo);
    RawConnection stalled(gateway.port());
    // The head promises 10 bytes but 4 follow, which leaves the gateway waiting inside this
    // request's body.
    stalled.write("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf");

    // Must be answered while the other request is still incomplete; a gateway that blocked on that
    // body would hang here.
    EXPECT_EQ(http_request(gateway.port(), "GET", "/health").status, 200u);

    // 5 bytes here and 1 on the next line bring the body from 4 to the promised 10, in separate
    // writes.
    stalled.write(" full");
    stalled.write("!");
    EXPECT_EQ(stalled.read_response().body(), "half full!");
}

TEST_F(TestGatewayTest, AnswersExpectContinueBeforeTheBody) {
    gateway.route("POST", "/echo", echo);
    RawConnection connection(gateway.port());
    connection.write("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    std::string interim;
    // The body is not sent until this returns, so a gateway that waited for it first would leave
    // both sides waiting. Any bytes read past the blank line would land in `interim` and not in
    // the connection's buffer; none are due before the body goes out.
    asio::read_until(connection.socket, asio::dynamic_buffer(interim), "\r\n\r\n");
    EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;

    connection.write("hello");
    const auto response = connection.read_response();
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), "hello");
}

TEST_F(TestGatewayTest, StopClosesOpenConnections) {
    // Two states for stop() to deal with: this connection rests between requests, and the one
    // below has sent half a header.
    HttpConnection idle(gateway.port());
    ASSERT_EQ(idle.send("GET", "/health").status, 200u);
    RawConnection midway(gateway.port());
    midway.write("GET /health HTTP/1.1\r\nHost:");

    gateway.stop();
    // A second call must be harmless, since stop() is documented as idempotent.
    gateway.stop();

    EXPECT_THROW(idle.send("GET", "/health"), boost::system::system_error);
    // The listener has to be gone too, not just the open connections.
    EXPECT_THROW(HttpConnection{gateway.port()}, boost::system::system_error);
    std::string rest;
    boost::system::error_code ec;
    // The error_code overload reports the end of the connection instead of throwing, and the read
    // goes on until that end comes.
    asio::read(midway.socket, asio::dynamic_buffer(rest), ec);
    // Reset instead when the listener closed before it accepted the connection.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST_F(TestGatewayTest, AppliesTheFaultsAResponseNames) {
    // The connection is closed in place of an answer, so the client gets an exception and no
    // status.
    gateway.route("GET", "/drop", [](const RecordedRequest&) {
        return Response{.status = 200, .headers = {}, .body = {}, .fault = Fault::Drop};
    });
    // The length covers both parts: 6 bytes of "start:" and 300000 filler bytes make the 300006
    // expected below.
    gateway.route("GET", "/big", [](const RecordedRequest&) {
        return Response{.status = 200, .headers = {}, .body = "start:", .filler_bytes = 300000};
    });
    gateway.route("GET", "/moved", [](const RecordedRequest&) { return Response::redirect(307, "/health"); });

    EXPECT_THROW(http_request(gateway.port(), "GET", "/drop"), boost::system::system_error);

    HttpConnection connection(gateway.port());
    const auto big = connection.send("GET", "/big");
    EXPECT_EQ(big.headers.get("Content-Length"), "300006");
    EXPECT_EQ(big.body, "start:" + std::string(300000, 'x'));
    // The client does not follow redirects, so the 307 and its Location can be looked at directly.
    const auto moved = connection.send("GET", "/moved");
    EXPECT_EQ(moved.status, 307u);
    EXPECT_EQ(moved.headers.get("Location"), "/health");
    // The records are /drop, /big and /moved. The last sharing a connection with index 1 shows
    // that the large body ended exactly where its length said, leaving the connection usable.
    EXPECT_EQ(gateway.requests().back().connection, gateway.requests()[1].connection);
}

// A streamed body as the client reads it, split at the chunk boundaries the client saw.
std::string read_rest(HttpConnection& connection) {
    // Joins the pieces until read_some() returns nothing, which marks a clean end. A connection
    // cut in mid-body throws out of here instead of returning a partial body.
    std::string body;
    while (auto bytes = connection.read_some()) body += *bytes;
    return body;
}

TEST_F(TestGatewayTest, StreamsScriptedPiecesAsChunksThenServesTheNextRequest) {
    // The pieces split an event and the two bytes of "é".
    const std::string events = "data: caf\xc3\xa9\n\ndata: two\n\n";
    // The handler refers to the local `events`, so the route is good only for requests made within
    // this test.
    gateway.route("GET", "/script", [&](const RecordedRequest&) {
        return Response::stream("text/event-stream", {{1ms, events.substr(0, 9), {}},
                                                      {1ms, events.substr(9, 4), {}},
                                                      {0ms, events.substr(13), {}}});
    });
    HttpConnection connection(gateway.port());
    // open() returns after the head, leaving the body to be read piece by piece.
    const auto head = connection.open("GET", "/script");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.headers.get("Transfer-Encoding"), "chunked");
    EXPECT_EQ(head.headers.get("Content-Type"), "text/event-stream");
    // Reading to the end also has to happen before the connection can carry the next request.
    EXPECT_EQ(read_rest(connection), events);

    EXPECT_EQ(connection.send("GET", "/health").status, 200u);
    const auto all = gateway.requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].connection, all[0].connection);
    // Counted per connection: the streamed response was request 1, and the health check reused its
    // connection as request 2.
    EXPECT_EQ(all[1].request_on_connection, 2u);
}

TEST_F(TestGatewayTest, LiveStreamWritesEachPieceAsItIsPushed) {
    // Shared between the test, which pushes, and the handler, which gives it to the response.
    auto live = std::make_shared<LiveStream>();
    gateway.route("GET", "/live", [&](const RecordedRequest&) { return Response::stream("text/event-stream", live); });
    HttpConnection connection(gateway.port());
    EXPECT_EQ(connection.open("GET", "/live").status, 200u);
    // The client may see the head a moment before the gateway marks the stream open, so this waits
    // instead of asking is_open() once.
    ASSERT_TRUE(live->wait_open(10s));

    // Event 2 is pushed only after the client has read event 1, so event 1 cannot have waited for it.
    live->push("data: 1\n\n");
    EXPECT_EQ(connection.read_until("\n\n"), "data: 1\n\n");
    // One event in two pushes: the blank line that ends it is complete only with the second, so
    // read_until() has to join both chunks.
    live->push("data: 2\n");
    live->push("\n");
    EXPECT_EQ(connection.read_until("\n\n"), "data: 2\n\n");
    live->end();
    // Nothing returned, and nothing thrown, is the sign of a clean last chunk.
    EXPECT_EQ(connection.read_some(), std::nullopt);

    EXPECT_EQ(connection.send("GET", "/health").status, 200u);
    EXPECT_EQ(gateway.requests().back().request_on_connection, 2u);
}

TEST_F(TestGatewayTest, LiveStreamCutClosesTheConnectionMidBody) {
    auto live = std::make_shared<LiveStream>();
    gateway.route("GET", "/live", [&](const RecordedRequest&) { return Response::stream("text/event-stream", live); });
    // Pushed before the response opens: waits for it.
    live->push("data: half");
    // Steps are taken in the order they were queued, so the piece still goes out before the
    // connection closes.
    live->cut();
    HttpConnection connection(gateway.port());
    EXPECT_EQ(connection.open("GET", "/live").status, 200u);
    EXPECT_EQ(connection.read_some(), "data: half");
    // This is what sets cut() apart from end(): the client gets an error where a finished body
    // would give an empty result.
    EXPECT_THROW(connection.read_some(), boost::system::system_error);
}

TEST_F(TestGatewayTest, HandlerDropsOnlyARequestOnAReusedConnection) {
    gateway.route("GET", "/flaky", [](const RecordedRequest& r) {
        Response response = text("fresh");
        // The counter starts again at 1 on a new connection. So the first request on `reused` is
        // answered, its second is dropped, and the one-shot request after that is answered again.
        if (r.request_on_connection > 1) response.fault = Fault::Drop;
        return response;
    });
    HttpConnection reused(gateway.port());
    EXPECT_EQ(reused.send("GET", "/flaky").body, "fresh");
    EXPECT_THROW(reused.send("GET", "/flaky"), boost::system::system_error);
    EXPECT_EQ(http_request(gateway.port(), "GET", "/flaky").body, "fresh");

    const auto all = gateway.requests();
    // The dropped request is among the three, because it was recorded before its handler ran.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].request_on_connection, 1u);
    EXPECT_EQ(all[1].request_on_connection, 2u);
    EXPECT_EQ(all[2].request_on_connection, 1u);
    EXPECT_EQ(gateway.connections_accepted(), 2u);
}

TEST_F(TestGatewayTest, ClosesKeepAliveConnectionsAfterTheIdleTime) {
    // Set before connecting, as the time applies only to waits that begin after the call.
    gateway.set_idle_timeout(50ms);
    HttpConnection connection(gateway.port());
    EXPECT_EQ(connection.send("GET", "/health").status, 200u);
    // Polls, since the close happens on the gateway's side with no signal to the test. `waited`
    // adds up the sleeps, so the limit of 30 s is approximate.
    for (auto waited = 0ms; gateway.open_connections() > 0 && waited < 30s; waited += 10ms) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(gateway.open_connections(), 0u);
    EXPECT_THROW(connection.send("GET", "/health"), boost::system::system_error);
}

TEST(TestGatewayThreads, ServesOnSeveralThreadsWithRecordingSwitchedOff) {
    // Built here and not by the fixture because set_threads() has to come before start().
    TestGateway gateway;
    gateway.set_threads(4);
    // Atomic because handlers of different connections may run at the same time on the four
    // threads.
    std::atomic<int> answered = 0;
    gateway.route("POST", "/echo", [&](const RecordedRequest& r) {
        ++answered;
        return echo(r);
    });
    gateway.set_recording(false);
    gateway.start();
    constexpr int clients = 8;
    std::atomic<int> mismatches = 0;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            HttpConnection connection(gateway.port());
            for (int i = 0; i < 20; ++i) {
                // 100000 copies of the client's own letter and then the round: client 2 in round 5
                // sends 'c' 100000 times followed by "5". Mixed-up data from another client or
                // round changes the body.
                const auto body = std::string(100000, static_cast<char>('a' + c)) + std::to_string(i);
                if (connection.send("POST", "/echo", {}, body).body != body) ++mismatches;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, 0);
    // Recording is off, so the handler's own count of 8 times 20, or 160, stands in for the
    // records.
    EXPECT_EQ(answered, clients * 20);
    EXPECT_TRUE(gateway.requests().empty());
    EXPECT_EQ(gateway.connections_accepted(), std::uint64_t{clients});
    // Takes effect while serving: the health check below is the one request recorded.
    gateway.set_recording(true);
    http_request(gateway.port(), "GET", "/health");
    EXPECT_EQ(gateway.requests().size(), 1u);
}

// Repeats the stream test with the client from net/ in place of the test client.
class TestGatewayCurlTest : public HttpClientFixture {};

TEST_F(TestGatewayCurlTest, SeesChunksAsPushedAndReusesTheConnectionAfterTheStream) {
    auto live = std::make_shared<LiveStream>();
    gateway.route("GET", "/live", [&](const RecordedRequest&) { return Response::stream("text/event-stream", live); });
    auto client = make_client();
    // Collects chunks into `seen` until `text` appears in it, however the chunks are split. The
    // outer check of `chunk` is a failed read and the inner one the end of the body; both give
    // false. The arguments are references and a view, so they must live until the co_await is
    // over.
    const auto read_until = [](net::ResponseBody& body, std::string& seen,
                               std::string_view text) -> asio::awaitable<bool> {
        while (seen.find(text) == std::string::npos) {
            auto chunk = co_await body.next();
            if (!chunk || !*chunk) co_return false;
            seen += **chunk;
        }
        co_return true;
    };
    // Failures come back as a text naming the step, because the ASSERT macros use a plain return,
    // which a coroutine does not allow. The lambda is a temporary, and the coroutine reaches its
    // captures through it; it lives until the end of this statement, which covers the whole run.
    const auto outcome = runtime.run([&]() -> asio::awaitable<std::string> {
        auto request = get(gateway.base_url() + "/live");
        auto response = co_await client.send(std::move(request));
        if (!response) co_return "send: " + response.error().text();
        std::string seen;
        live->push("data: 1\n\n");
        if (!co_await read_until(response->body, seen, "data: 1\n\n")) co_return "no event 1";
        // Event 2 has not been pushed yet, so anything beyond event 1 is an error.
        if (seen != "data: 1\n\n") co_return "read ahead: " + seen;
        live->push("data: 2\n\n");
        if (!co_await read_until(response->body, seen, "data: 2\n\n")) co_return "no event 2";
        live->end();
        auto end = co_await response->body.next();
        // A clean end is a read that succeeds and holds no chunk; a failure and a further chunk
        // are both refused.
        if (!end || *end) co_return "no clean end";
        auto health = get(gateway.base_url() + "/health");
        auto again = co_await client.send(std::move(health));
        if (!again) co_return "second send: " + again.error().text();
        auto body = co_await again->body.read_all(1024);
        co_return body ? *body : "second body failed";
    }());
    EXPECT_EQ(outcome, R"({"status":"ok"})");
    const auto all = gateway.requests();
    ASSERT_EQ(all.size(), 2u);
    // The same connection number shows that the client returned the connection for reuse once the
    // stream had ended.
    EXPECT_EQ(all[1].connection, all[0].connection);
}

TEST(TestGatewayListening, OnlyOnLoopback) {
    TestGateway gateway;
    // An address that would listen on all interfaces must be refused, and the gateway must remain
    // usable for the calls below.
    EXPECT_THROW(gateway.listen_on("0.0.0.0"), std::invalid_argument);
    gateway.listen_on("::1");
    // Needs a machine with an IPv6 loopback; start() throws when it cannot listen there.
    gateway.start();
    EXPECT_EQ(gateway.base_url(), "http://[::1]:" + std::to_string(gateway.port()));
}

const std::string program = ostrel::testing::build_path("tests/test-gateway");

// The port the program wrote to `port_file`; 0 when it ended first or wrote none in a minute.
std::uint16_t wait_for_port(ChildProcess& child, const std::filesystem::path& port_file) {
    for (auto waited = 0ms; waited < 60s; waited += 10ms) {
        // Looks without waiting; a child that has already ended will write no port, so there is no
        // use in spending the full minute.
        if (child.wait(0ms)) return 0;
        // Empty means that the port is not there yet. Whatever is found is parsed at once, so this
        // counts on the number appearing whole and not digit by digit.
        if (const auto port = read_file(port_file); !port.empty()) return static_cast<std::uint16_t>(std::stoul(port));
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

TEST(TestGatewayProgram, ServesUntilSignalledAndWritesItsPort) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        // A new folder for each signal, so the second run cannot pick up the port left by the
        // first.
        const TempDir folder;
        const auto port_file = folder.path() / "port";
        const auto log = folder.path() / "stderr";
        ChildProcess child({program, "--port-file", port_file}, log);
        const auto port = wait_for_port(child, port_file);
        ASSERT_NE(port, 0) << read_file(log);

        const auto response = http_request(port, "GET", "/health");
        EXPECT_EQ(response.status, 200u);
        EXPECT_EQ(nlohmann::json::parse(response.body), nlohmann::json({{"status", "ok"}}));

        child.signal(signal);
        const auto status = child.wait(60s);
        ASSERT_TRUE(status);
        // Tells an orderly exit from death by the signal, which is what would be seen if the
        // program did not handle it.
        ASSERT_TRUE(WIFEXITED(*status)) << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        // Compares the whole of stderr, so any extra line of output fails the test as well.
        EXPECT_EQ(read_file(log), "test gateway listening on http://127.0.0.1:" + std::to_string(port) + "\n");
        // Just the port file and the log: the program must leave no other file beside them.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 2);
    }
}

// Built from this build's own prefix, so the text expected below changes along with it.
const std::string sample_pat = std::string(buildinfo::pat_prefix()) + "demo.0123456789abcdef0123456789abcdef";

// Must match the program's output byte for byte; a new option there needs the same change here.
std::string usage_text() {
    return "usage: test-gateway [--port N] [--port-file PATH] [--threads N] [--pubkey-file PATH] [--plugins N]\n"
           "sign in with any personal access token of this build's form, e.g. " +
           sample_pat + "\n";
}

TEST(TestGatewayProgram, UsageNamesAPatThatPassesTheBuildsRule) {
    const TempDir folder;
    // Help that was asked for goes to stdout with status 0, unlike the bad arguments below, which
    // put the same text on stderr.
    ChildProcess child({program, "--help"}, folder.path() / "stderr", folder.path() / "stdout");
    const auto status = child.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(read_file(folder.path() / "stdout"), usage_text());
    // Ties the printed example to the real format check, so the help cannot offer a token that
    // setup would refuse.
    EXPECT_TRUE(auth::setup::check_pat_format(sample_pat).has_value());
}

TEST(TestGatewayProgram, RefusesBadArguments) {
    // Covers missing values, text that is no number, a number with trailing letters ("8080x"),
    // 65536, which is one above the largest port, zero and negative counts, and an option the
    // program does not know.
    const std::vector<std::vector<std::string>> cases = {
        {"--port"},        {"--port", "x"},     {"--port", "8080x"}, {"--port", "65536"},
        {"--listen", "1"}, {"--threads", "0"}, {"--threads", "-1"}, {"--threads"},
        {"--plugins", "x"}, {"--plugins", "-3"}, {"--plugins"}, {"--pubkey-file"},
    };
    const auto usage = usage_text();
    for (const auto& arguments : cases) {
        // The second argument is optional, as some cases consist of the option alone.
        SCOPED_TRACE(arguments.at(0) + " " + (arguments.size() > 1 ? arguments[1] : ""));
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const TempDir folder;
        ChildProcess child(argv, folder.path() / "stderr");
        const auto status = child.wait(60s);
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 64);
        EXPECT_EQ(read_file(folder.path() / "stderr"), usage);
    }
}

TEST(TestGatewayProgram, PublishesNPluginsAndWritesItsManifestKeyOnRequest) {
    const TempDir folder;
    const auto port_file = folder.path() / "port";
    const auto key_file = folder.path() / "key";
    const auto log = folder.path() / "stderr";
    ChildProcess child({program, "--port-file", port_file, "--pubkey-file", key_file, "--plugins", "3"}, log);
    const auto port = wait_for_port(child, port_file);
    ASSERT_NE(port, 0) << read_file(log);

    const auto key = http_request(port, "GET", "/v1/ostrel/pubkey");
    ASSERT_EQ(key.status, 200u);
    // An exact match, so the file must hold the key alone, without a newline after it.
    EXPECT_EQ(nlohmann::json::parse(key.body).at("pubkey"), read_file(key_file));

    const auto manifest = http_request(port, "GET", "/v1/ostrel/manifest", {{"Authorization", "Bearer gw-any"}});
    ASSERT_EQ(manifest.status, 200u) << manifest.body;
    // The payload is JSON carried inside a JSON string, hence the two parses: the outer one gives
    // the string, the inner one the object.
    const auto payload = nlohmann::json::parse(nlohmann::json::parse(manifest.body).at("payload").get<std::string>());
    ASSERT_EQ(payload.at("plugins").size(), 3u);
    // Every listed file is published with the digest and size the manifest gives.
    for (const auto& plugin : payload.at("plugins")) {
        // Takes the first entry of the plugin's `files`; at() throws, and so fails the test, when
        // the list is empty.
        const auto& file = plugin.at("files").at(0);
        const auto served = http_request(port, "GET",
                                         fmt::format("/v1/ostrel/plugins/{}/{}", plugin.at("id").get<std::string>(),
                                                     file.at("path").get<std::string>()),
                                         {{"Authorization", "Bearer gw-any"}});
        ASSERT_EQ(served.status, 200u) << plugin.dump();
        // Hashes the bytes as served, so the check covers the content and not only the presence of
        // the file.
        EXPECT_EQ(sha256_hex(served.body), file.at("sha256"));
        EXPECT_EQ(served.body.size(), file.at("size"));
    }
    child.signal(SIGTERM);
    EXPECT_TRUE(child.wait(60s));
}

TEST(TestGatewayProgramRoutes, SignsInWithAnyWellFormedPatAndStreamsMessages) {
    const TempDir folder;
    const auto port_file = folder.path() / "port";
    const auto log = folder.path() / "stderr";
    ChildProcess child({program, "--port-file", port_file, "--threads", "2"}, log);
    const auto port = wait_for_port(child, port_file);
    ASSERT_NE(port, 0) << read_file(log);

    const std::string prefix(buildinfo::pat_prefix());
    // Three ways to miss the form: too little after the prefix, other text in front of the prefix,
    // and forty characters with no dot among them.
    for (const auto& refused : {prefix + "short.x", "xx-" + prefix + "demo." + std::string(40, 'a'), prefix + std::string(40, 'a')})
        EXPECT_EQ(http_request(port, "POST", "/v1/auth/ostrel/pat", {{"Authorization", "Bearer " + refused}}).status, 401u)
            << refused;
    // Another name and another length than the sample in the help text, which shows that the form
    // is checked and not one fixed token.
    const auto exchanged = http_request(port, "POST", "/v1/auth/ostrel/pat",
                                        {{"Authorization", "Bearer " + prefix + "mine." + std::string(40, '7')}});
    ASSERT_EQ(exchanged.status, 200u) << exchanged.body;
    // The exchange gives a new token, and that one, not the personal access token, is what the
    // messages request below carries.
    const std::string token = nlohmann::json::parse(exchanged.body).at("token");

    // Asked for without an Authorization header.
    const auto page = http_request(port, "GET", std::string(app::brand_record.device_link_path));
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("Your code"), std::string::npos);

    HttpConnection connection(port);
    const auto head = connection.open("POST", "/v1/messages?beta=true", {{"Authorization", "Bearer " + token}},
                                      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(head.status, 200u);
    // read_until() returns everything up to and including the stop event, so finding the start
    // event in that text also proves that it came first.
    EXPECT_NE(connection.read_until("event: message_stop\n").find("event: message_start\n"), std::string::npos);
    // Drains whatever follows the stop event, up to the end of the body, so that the connection
    // can take the next request.
    while (connection.read_some()) {
    }
    EXPECT_EQ(connection.send("GET", "/health").status, 200u);

    child.signal(SIGTERM);
    const auto status = child.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
}  // namespace ostrel::testing
