/*
 * Runs the HTTP client against test gateways on the loopback address and checks what it sends,
 * what it hands back and when it gives up. Each TEST_P runs once on either engine, so both have to
 * behave alike. A typical test registers routes, builds a client through the fixture, sends with
 * fetch and then compares the response with the requests the gateway recorded. Tests of streaming,
 * cancelling and bursts drive their own coroutines through runtime.run, because fetch reads each
 * body to its end.
 */
#include "net/client.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/client_fixture.hpp"

namespace ostrel::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::HttpError;

// Sending the body back lets one exchange check both the upload and the download.
Response echo(const RecordedRequest& r) { return Response{.status = 200, .headers = {}, .body = r.body}; }

class HttpClientTest : public EngineFixture {};

// engine_name supplies the last part of each test's name, as in
// Engines/HttpClientTest.ReusesItsConnection/Pooled, so a failure tells which engine it came from.
INSTANTIATE_TEST_SUITE_P(Engines, HttpClientTest, ::testing::Values(ClientEngine::Libcurl, ClientEngine::Pooled), engine_name);

TEST_P(HttpClientTest, SendsOnlyTheHeadersAskedForPlusAcceptAll) {
    gateway.route("POST", "/echo", echo);
    const auto client = make_client();
    auto request = get(gateway.base_url() + "/echo");
    request.method = "POST";
    request.bearer_auth("secret-token");
    request.headers.add("X-Session-Id", "s-1");
    // Large enough that libcurl would otherwise ask for "100-continue".
    request.body = std::string(2u << 20, 'b');

    // `request` is copied into fetch and not moved, because its body is compared with the answer
    // below.
    const auto response = fetch(client, request);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, *request.body);
    const auto seen = gateway.requests().at(0);
    EXPECT_EQ(seen.headers.get("Accept"), "*/*");
    EXPECT_EQ(seen.headers.get("Authorization"), "Bearer secret-token");
    EXPECT_EQ(seen.headers.get("X-Session-Id"), "s-1");
    // A header lookup gives nullopt when the header is absent, which is not the same as an empty
    // value. These three would show a default that the engine adds by itself.
    EXPECT_EQ(seen.headers.get("User-Agent"), std::nullopt);
    EXPECT_EQ(seen.headers.get("Expect"), std::nullopt);
    EXPECT_EQ(seen.headers.get("Content-Type"), std::nullopt);
}

TEST_P(HttpClientTest, SendsEachMethodWithItsBody) {
    gateway.route_prefix("GET", "/", echo);
    for (const auto* method : {"POST", "PUT", "PATCH", "DELETE", "HEAD"}) gateway.route_prefix(method, "/", echo);
    const auto client = make_client();
    struct Case {
        const char* method;
        std::optional<std::string> body;
        std::optional<std::string> content_length;
    };
    // Without a body, POST and PATCH still announce a length of 0, while GET, HEAD and DELETE send
    // no Content-Length. With a body the length is its size in bytes, so "abc" gives "3".
    const Case cases[] = {
        {"GET", std::nullopt, std::nullopt},     {"HEAD", std::nullopt, std::nullopt},
        {"POST", std::nullopt, "0"},             {"POST", "{}", "2"},
        {"PUT", "abc", "3"},                     {"PATCH", std::nullopt, "0"},
        {"DELETE", std::nullopt, std::nullopt},  {"DELETE", "x", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body.value_or("(none)"));
        // Drops the requests recorded for earlier cases, so that at(0) below is the one of this
        // case. The routes stay registered.
        gateway.clear();
        auto request = get(gateway.base_url() + "/m");
        request.method = c.method;
        request.body = c.body;
        const auto response = fetch(client, request);
        ASSERT_TRUE(response) << response.error().text();
        const auto seen = gateway.requests().at(0);
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.body, c.body.value_or(""));
        EXPECT_EQ(seen.headers.get("Content-Length"), c.content_length);
        EXPECT_EQ(response->body, std::string(c.method) == "HEAD" ? "" : c.body.value_or(""));
    }
}

TEST_P(HttpClientTest, JsonBodyIsLabelled) {
    gateway.route("POST", "/echo", echo);
    auto request = get(gateway.base_url() + "/echo");
    request.method = "POST";
    // json_body sets the Content-Type along with the body. A body assigned directly goes out
    // without one, as the first test checks.
    request.json_body(R"({"a":1})");
    ASSERT_TRUE(fetch(make_client(), request));
    EXPECT_EQ(gateway.requests().at(0).headers.get("Content-Type"), "application/json");
    EXPECT_EQ(gateway.requests().at(0).body, R"({"a":1})");
}

TEST_P(HttpClientTest, EveryStatusIsAResponseWithItsHeadersAndBody) {
    gateway.route("GET", "/missing", [](const RecordedRequest&) {
        return Response{.status = 404, .headers = {{"X-Reason", "gone"}}, .body = "not here"};
    });
    const auto response = fetch(make_client(), get(gateway.base_url() + "/missing"));
    // An error result is kept for exchanges that fail, so a caller has to look at the status
    // itself to notice a 404.
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 404u);
    // The route sent this header as X-Reason; the lookup ignores case.
    EXPECT_EQ(response->headers.get("x-reason"), "gone");
    EXPECT_EQ(response->body, "not here");
    EXPECT_EQ(response->url, gateway.base_url() + "/missing");
}

TEST_P(HttpClientTest, ReusesItsConnection) {
    // One client has to serve all three requests, as its connections are kept with it. fetch reads
    // each body to the end, which frees the connection for the next request.
    const auto client = make_client();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch(client, get(gateway.base_url() + "/health")));
    const auto seen = gateway.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].connection, seen[2].connection);
}

TEST_P(HttpClientTest, HandsOverTheHeadBeforeTheBodyEnds) {
    // The body stalls after "partial", so a client that waited for the whole response before
    // returning from send would not get as far as the first chunk.
    gateway.route("GET", "/stream", [](const RecordedRequest&) {
        return Response{.status = 200, .headers = {{"X-Head", "first"}}, .body = "partial", .fault = Fault::StallBody};
    });
    const auto client = make_client();
    const auto first = runtime.run([&]() -> asio::awaitable<std::expected<std::string, HttpError>> {
        auto response = co_await client.send(get(gateway.base_url() + "/stream"));
        if (!response) co_return std::unexpected(response.error());
        EXPECT_EQ(response->headers.get("X-Head"), "first");
        auto chunk = co_await response->body.next();
        if (!chunk) co_return std::unexpected(chunk.error());
        // next() yields an empty optional at the end of the body. Turning that into "(end)" makes
        // a body that ended too early differ from the expected chunk.
        co_return chunk->value_or("(end)");
    }());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, "partial");
    // The stalled transfer was dropped with its response; the client goes on serving.
    EXPECT_TRUE(fetch(client, get(gateway.base_url() + "/health")));
}

TEST_P(HttpClientTest, AnUnreadBodyIsBufferedOnlyUpToALimit) {
    // 8 MiB is far more than the client may hold for a reader, so one that buffered without a
    // limit during the pause would hand over a chunk well beyond the bound checked at the end.
    constexpr std::uint64_t size = 8u << 20;
    gateway.route("GET", "/big", [](const RecordedRequest&) {
        return Response{.status = 200, .headers = {}, .body = {}, .filler_bytes = size};
    });
    const auto client = make_client();
    const auto chunks = runtime.run([&]() -> asio::awaitable<std::expected<std::vector<std::size_t>, HttpError>> {
        auto response = co_await client.send(get(gateway.base_url() + "/big"));
        if (!response) co_return std::unexpected(response.error());
        // Give the transfer time to run ahead of a reader that does not read.
        asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
        co_await pause.async_wait(asio::use_awaitable);
        std::vector<std::size_t> sizes;
        for (;;) {
            auto chunk = co_await response->body.next();
            if (!chunk) co_return std::unexpected(chunk.error());
            // An empty optional, as opposed to an error, marks the regular end of the body.
            if (!*chunk) co_return sizes;
            if ((*chunk)->find_first_not_of('x') != std::string::npos) ADD_FAILURE() << "wrong body bytes";
            sizes.push_back((*chunk)->size());
        }
    }());
    ASSERT_TRUE(chunks) << chunks.error().text();
    std::uint64_t total = 0;
    for (const auto s : *chunks) total += s;
    // Holding the transfer back must not lose or repeat bytes: the chunks have to add up to
    // exactly 8 MiB.
    EXPECT_EQ(total, size);
    // 64 KiB held while paused, plus at most one write of libcurl's.
    EXPECT_LE(*std::ranges::max_element(*chunks), 64u * 1024 + 16u * 1024);
}

TEST_P(HttpClientTest, ReadAllRefusesABodyOverItsLimitAndReadPrefixCuts) {
    gateway.route("GET", "/big", [](const RecordedRequest&) {
        // The filler follows the given text, so the body is "head:" and then 1048576 times 'x',
        // 1048581 bytes in all.
        return Response{.status = 200, .headers = {}, .body = "head:", .filler_bytes = 1u << 20};
    });
    const auto client = make_client();
    const auto over = runtime.run([&]() -> asio::awaitable<std::expected<std::string, HttpError>> {
        auto response = co_await client.send(get(gateway.base_url() + "/big"));
        if (!response) co_return std::unexpected(response.error());
        co_return co_await response->body.read_all(1000);
    }());
    ASSERT_FALSE(over);
    // read_all gives up with an error instead of returning the first 1000 bytes, so a caller
    // cannot mistake a cut body for a whole one.
    EXPECT_EQ(over.error().text(), "error reading response body: response body exceeds 1000 bytes");

    const auto prefix = runtime.run([&]() -> asio::awaitable<std::expected<std::string, HttpError>> {
        auto response = co_await client.send(get(gateway.base_url() + "/big"));
        if (!response) co_return std::unexpected(response.error());
        // Cutting is what read_prefix is for, and here it is a success: of the 8 bytes, 5 are
        // "head:" and 3 are filler.
        co_return co_await response->body.read_prefix(8);
    }());
    ASSERT_TRUE(prefix) << prefix.error().text();
    EXPECT_EQ(*prefix, "head:xxx");
}

TEST_P(HttpClientTest, TimeOutsEndTheRequestAndARequestMayReplaceTheClients) {
    gateway.route("GET", "/hang", [](const RecordedRequest&) {
        return Response{.status = 200, .headers = {}, .body = {}, .fault = Fault::Hang};
    });
    gateway.route("GET", "/stall", [](const RecordedRequest&) {
        return Response{.status = 200, .headers = {}, .body = "some", .fault = Fault::StallBody};
    });
    gateway.route("GET", "/slow", [](const RecordedRequest&) {
        return Response{.status = 200, .headers = {}, .body = "late", .delay = 400ms};
    });
    net::ClientOptions short_total;
    // 150 ms is well below the 400 ms that /slow takes, so that route times out under this client
    // and answers once the request brings a longer limit.
    short_total.total_timeout = 150ms;
    const auto client = make_client(short_total);

    for (const auto* path : {"/hang", "/slow"}) {
        const auto timed_out = fetch(client, get(gateway.base_url() + path));
        ASSERT_FALSE(timed_out) << path;
        EXPECT_TRUE(timed_out.error().is_timeout()) << timed_out.error().text();
        EXPECT_TRUE(timed_out.error().text().starts_with("timed out: ")) << timed_out.error().text();
    }
    // The limit covers the body too.
    const auto stalled = fetch(client, get(gateway.base_url() + "/stall"));
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().is_timeout()) << stalled.error().text();

    auto patient = get(gateway.base_url() + "/slow");
    // The limit of the request replaces the client's 150 ms and is not capped by it, which leaves
    // /slow ample time to answer.
    patient.timeout = 20s;
    const auto answered = fetch(client, patient);
    ASSERT_TRUE(answered) << answered.error().text();
    EXPECT_EQ(answered->body, "late");

    // And a short one replaces a client without a limit.
    auto impatient = get(gateway.base_url() + "/hang");
    impatient.timeout = 100ms;
    const auto cut = fetch(make_client(), impatient);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().is_timeout());
}

TEST_P(HttpClientTest, CancellingTheAwaitingCoroutineAbandonsTheRequest) {
    gateway.route("GET", "/hang", [](const RecordedRequest&) {
        return Response{.status = 200, .headers = {}, .body = {}, .fault = Fault::Hang};
    });
    const auto client = make_client();
    const auto winner = runtime.run([&]() -> asio::awaitable<int> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        // The || operator completes with whichever side finishes first and cancels the other:
        // index 0 is the response, 1 the timer. It also waits for the cancelled side to end, so a
        // send that ignored cancellation would keep the coroutine here, since /hang gives no
        // answer.
        const auto result = co_await (client.send(get(gateway.base_url() + "/hang")) || timer.async_wait(asio::use_awaitable));
        co_return static_cast<int>(result.index());
    }(), 10s);
    EXPECT_EQ(winner, 1);
    // The abandoned request must not leave the client blocked or broken for later ones.
    EXPECT_TRUE(fetch(client, get(gateway.base_url() + "/health")));
}

TEST_P(HttpClientTest, TransportFailuresAreErrors) {
    gateway.route("GET", "/drop", [](const RecordedRequest&) {
        return Response{.status = 200, .headers = {}, .body = {}, .fault = Fault::Drop};
    });
    const auto client = make_client();

    const auto dropped = fetch(client, get(gateway.base_url() + "/drop"));
    ASSERT_FALSE(dropped);
    // Here the connection was made and then lost, so the kind is Request; Connect is for a
    // connection that could not be made at all.
    EXPECT_EQ(dropped.error().kind, HttpError::Kind::Request) << dropped.error().text();

    // Starting and stopping a gateway yields a port that was just in use and has no listener any
    // more, so connecting to it is refused.
    TestGateway closed;
    closed.start();
    const auto port = closed.port();
    closed.stop();
    const auto refused = fetch(client, get("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpError::Kind::Connect) << refused.error().text();

    // An unsupported scheme and a text that is no URL come back as error results too, not as
    // exceptions, and share the kind Request.
    for (const auto* url : {"ftp://127.0.0.1/x", "not a url"}) {
        const auto refused_url = fetch(client, get(url));
        ASSERT_FALSE(refused_url) << url;
        EXPECT_EQ(refused_url.error().kind, HttpError::Kind::Request) << refused_url.error().text();
    }

    auto injected = get(gateway.base_url() + "/health");
    // Written out as it is, this value would end its line and begin a second header, "Injected".
    // The client must refuse the whole request and not just drop the header, which is why the
    // gateway may see no request to /health at all.
    injected.headers.add("X-Evil", "a\r\nInjected: yes");
    const auto refused_header = fetch(client, injected);
    ASSERT_FALSE(refused_header);
    EXPECT_EQ(refused_header.error().text(), "request error: invalid header X-Evil");
    EXPECT_EQ(gateway.requests_to("/health").size(), 0u);
}

// /hop/{n} redirects to /hop/{n-1}; /hop/0 answers with the method and body it got.
void route_chain(TestGateway& gateway, unsigned status = 302) {
    for (const auto* method : {"GET", "POST"}) {
        gateway.route_prefix(method, "/hop/", [status](const RecordedRequest& r) {
            // "/hop/" has five characters, so substr(5) of "/hop/10" is "10". The answer then
            // points to /hop/9, as a relative location that the client has to resolve against the
            // current URL.
            const int n = std::stoi(r.path.substr(5));
            if (n == 0) return Response{.status = 200, .headers = {}, .body = r.method + ":" + r.body};
            return Response::redirect(status, "/hop/" + std::to_string(n - 1));
        });
    }
}

TEST_P(HttpClientTest, FollowsAtMostTenRedirects) {
    route_chain(gateway);
    const auto client = make_client();
    // /hop/10 takes exactly ten redirects to reach /hop/0, which makes eleven requests with the
    // first. It is the longest chain that still succeeds.
    const auto followed = fetch(client, get(gateway.base_url() + "/hop/10"));
    ASSERT_TRUE(followed) << followed.error().text();
    EXPECT_EQ(followed->body, "GET:");
    EXPECT_EQ(followed->url, gateway.base_url() + "/hop/0");
    EXPECT_EQ(gateway.requests().size(), 11u);

    // One hop more needs an eleventh redirect. The result is an error and not the last redirect
    // response.
    const auto too_long = fetch(client, get(gateway.base_url() + "/hop/11"));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().text(), "redirect error: more than 10 redirects");

    // A redirect to a scheme the client cannot speak is reported as a redirect error, unlike an
    // ftp URL asked for directly, whose error has the kind Request.
    gateway.route("GET", "/to-ftp", [](const RecordedRequest&) { return Response::redirect(302, "ftp://127.0.0.1/x"); });
    const auto ftp = fetch(client, get(gateway.base_url() + "/to-ftp"));
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().text(), "redirect error: redirect to the unsupported scheme ftp");
}

TEST_P(HttpClientTest, ARequestThatDoesNotFollowRedirectsGetsTheRedirectItself) {
    route_chain(gateway, 301);
    const auto client = make_client();
    auto request = get(gateway.base_url() + "/hop/1");
    request.method = "POST";
    request.follow_redirects = false;
    const auto response = fetch(client, request);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 301u);
    // The location is handed over as the server sent it, still relative. The caller has to resolve
    // it against the response's url.
    EXPECT_EQ(response->headers.get("location"), "/hop/0");
    EXPECT_EQ(response->url, gateway.base_url() + "/hop/1");
    EXPECT_EQ(gateway.requests().size(), 1u);
}

TEST_P(HttpClientTest, RedirectsChangeTheMethodAsBrowsersDo) {
    const auto client = make_client();
    struct Case {
        unsigned status;
        const char* answer;
    };
    // After 301, 302 and 303 a POST goes on as a GET without its body, hence nothing after the
    // colon in "GET:". After 307 and 308 both method and body are sent again.
    for (const auto& c : {Case{301, "GET:"}, Case{302, "GET:"}, Case{303, "GET:"}, Case{307, "POST:data"},
                          Case{308, "POST:data"}}) {
        SCOPED_TRACE(c.status);
        // Registers the same paths once more with the next status; the later registration has to
        // take the place of the earlier one for the case to mean anything.
        route_chain(gateway, c.status);
        auto request = get(gateway.base_url() + "/hop/1");
        request.method = "POST";
        request.body = "data";
        const auto response = fetch(client, request);
        ASSERT_TRUE(response) << response.error().text();
        EXPECT_EQ(response->body, c.answer);
    }
}

TEST_P(HttpClientTest, CredentialsDoNotFollowARedirectToAnotherOrigin) {
    TestGateway other;
    other.start();
    // `other` has the same address but a port of its own, which already makes it another origin.
    // The relative location of /near stays on the first gateway, so there the credentials must
    // survive the redirect.
    gateway.route("GET", "/away", [&](const RecordedRequest&) { return Response::redirect(302, other.base_url() + "/health"); });
    gateway.route("GET", "/near", [](const RecordedRequest&) { return Response::redirect(302, "/health"); });
    const auto client = make_client();
    for (const auto* path : {"/away", "/near"}) {
        auto request = get(gateway.base_url() + path);
        request.bearer_auth("tok");
        request.headers.add("X-Other", "kept");
        ASSERT_TRUE(fetch(client, request)) << path;
    }
    const auto far = other.requests_to("/health");
    ASSERT_EQ(far.size(), 1u);
    EXPECT_EQ(far[0].headers.get("Authorization"), std::nullopt);
    // Only the credentials are held back: an ordinary header still goes along to the other origin.
    EXPECT_EQ(far[0].headers.get("X-Other"), "kept");
    const auto near = gateway.requests_to("/health");
    ASSERT_EQ(near.size(), 1u);
    EXPECT_EQ(near[0].headers.get("Authorization"), "Bearer tok");
}

// A test gateway serving HTTPS with a certificate of the test CA, and a file holding the CA.
TEST_P(HttpClientTest, BodiesDoNotFollowARedirectToAnotherOrigin) {
    SecureGateway tls;
    // Binds names to the members of `tls` itself, not to copies, so `secure` is the running
    // gateway that belongs to it.
    auto& [folder, ca_file, secure] = tls;
    TestGateway other;
    other.start();
    other.route("POST", "/take", [](const RecordedRequest& r) { return Response{.status = 200, .headers = {}, .body = r.method + ":" + r.body}; });
    other.route("GET", "/take", [](const RecordedRequest& r) { return Response{.status = 200, .headers = {}, .body = r.method + ":" + r.body}; });
    // Same host and port as the HTTPS gateway but with the scheme http, so a redirect here changes
    // the origin by the scheme alone.
    const auto plain = "http://127.0.0.1:" + std::to_string(secure.port()) + "/take";
    for (auto* server : {&gateway, &secure}) {
        for (const unsigned status : {301u, 303u, 307u, 308u}) {
            // `status` is captured by value because the route runs long after this loop has moved
            // on. `other` is captured by reference and has to outlive the requests.
            server->route("POST", "/away/" + std::to_string(status),
                          [&, status](const RecordedRequest&) { return Response::redirect(status, other.base_url() + "/take"); });
        }
    }
    secure.route("POST", "/down", [&](const RecordedRequest&) { return Response::redirect(307, plain); });
    const auto client = make_client({}, environment({{"SSL_CERT_FILE", ca_file.string()}}));

    struct Case {
        std::string url;
        const char* answer;  // nullptr: refused
    };
    // What decides is whether the body would be sent again. 307 and 308 would repeat it at the
    // other origin and are refused, from a plain as well as from an HTTPS gateway; 301 and 303
    // turn the request into a GET without a body and are followed.
    const Case cases[] = {
        {gateway.base_url() + "/away/307", nullptr},
        {gateway.base_url() + "/away/308", nullptr},
        {secure.base_url() + "/away/307", nullptr},
        {secure.base_url() + "/away/308", nullptr},
        {secure.base_url() + "/down", nullptr},  // https to http on the same host and port
        {gateway.base_url() + "/away/301", "GET:"},
        {gateway.base_url() + "/away/303", "GET:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Forgets the requests of earlier cases, some of which do reach `other`, so that the last
        // check speaks for this case alone.
        other.clear();
        auto request = get(c.url);
        request.method = "POST";
        request.body = "client_secret=canary-body";
        const auto response = fetch(client, request);
        if (c.answer) {
            ASSERT_TRUE(response) << response.error().text();
            EXPECT_EQ(response->body, c.answer);
            continue;
        }
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, net::HttpError::Kind::Redirect);
        EXPECT_EQ(response.error().text(),
                  "redirect error: refused to send the request body to another origin on redirect");
        // The refusal has to come before anything is sent: not even a request without its body may
        // arrive.
        EXPECT_TRUE(other.requests().empty());
    }
}

// Sends a GET to every URL at once; the number of answers read whole.
asio::awaitable<std::size_t> fetch_all(net::HttpClient client, std::vector<std::string> urls) {
    const auto executor = co_await asio::this_coro::executor;
    // The counters live on the heap because the detached coroutines hold them too. `done` counts
    // every request that has ended, `whole` just those read to the end; waiting on `whole` would
    // not finish after a failure.
    auto done = std::make_shared<std::size_t>(0);
    auto whole = std::make_shared<std::size_t>(0);
    for (const auto& url : urls) {
        asio::co_spawn(
            executor,
            [client, url, done, whole]() -> asio::awaitable<void> {
                net::Request request;
                request.url = url;
                auto response = co_await client.send(std::move(request));
                // A failed send skips the read and a failed read is not counted, but both go on to
                // the line below, so the waiting loop still ends.
                if (response && co_await response->body.read_all(1024)) ++*whole;
                ++*done;
            },
            asio::detached);
    }
    asio::steady_timer timer(executor);
    // Detached coroutines have no result to await, so this one looks at the counter every 10 ms
    // and lets the others run in between.
    while (*done < urls.size()) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return *whole;
}

TEST_P(HttpClientTest, KeepsTheIdleBoundForEachHost) {
    TestGateway other;
    other.start();
    // Slow answers: every request of a burst needs a connection of its own.
    for (auto* server : {&gateway, &other}) {
        server->route("GET", "/slow", [](const RecordedRequest&) {
            return Response{.status = 200, .headers = {}, .body = "ok", .delay = 1s};
        });
    }
    net::ClientOptions options;
    options.max_idle_connections = 8;
    const auto client = make_client(options);
    std::vector<std::string> burst;
    // The 24 requests go out together, twelve to each gateway. With answers a second away, no
    // connection comes free in time to serve a second request of the same burst.
    for (int i = 0; i < 12; ++i) {
        burst.push_back(gateway.base_url() + "/slow");
        burst.push_back(other.base_url() + "/slow");
    }
    // Connections of the first burst that the second one used again.
    const auto reused = [](const TestGateway& server) {
        const auto requests = server.requests();
        std::set<std::uint64_t> first, again;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            // The first burst is over before the second begins, so the first twelve requests a
            // gateway recorded are those of the first burst. `again` is a set, so a connection
            // used several times later counts once.
            if (i < 12) first.insert(requests[i].connection);
            else if (first.contains(requests[i].connection)) again.insert(requests[i].connection);
        }
        return std::pair{first.size(), again.size()};
    };

    ASSERT_EQ(runtime.run(fetch_all(client, burst)), burst.size());
    // Past the idle grace (1 s) the surplus has been closed.
    std::this_thread::sleep_for(3s);
    // Each host needs twelve connections again: eight can be the kept ones, and the other four are
    // new and do not count as reused.
    ASSERT_EQ(runtime.run(fetch_all(client, burst)), burst.size());
    // Twelve connections to each host, eight of each kept: the bound is not shared.
    EXPECT_EQ(reused(gateway), std::pair(std::size_t{12}, std::size_t{8}));
    EXPECT_EQ(reused(other), std::pair(std::size_t{12}, std::size_t{8}));
}

// Under steady load every connection goes idle for a moment between two requests: a burst
// right after another reuses all of its connections, beyond the idle bound.
TEST_P(HttpClientTest, ConnectionsIdleOnlyAMomentAreKeptBeyondTheBound) {
    gateway.route("GET", "/slow", [](const RecordedRequest&) {
        return Response{.status = 200, .headers = {}, .body = "ok", .delay = 300ms};
    });
    net::ClientOptions options;
    options.max_idle_connections = 2;
    const auto client = make_client(options);
    // Six requests at once, each answered after 300 ms, need six connections, four more than the
    // idle bound of 2.
    const std::vector<std::string> burst(6, gateway.base_url() + "/slow");
    ASSERT_EQ(runtime.run(fetch_all(client, burst)), burst.size());
    // No pause here, unlike in the test before: the surplus connections are still within their
    // grace when the second burst wants them.
    ASSERT_EQ(runtime.run(fetch_all(client, burst)), burst.size());
    std::set<std::uint64_t> connections;
    for (const auto& request : gateway.requests()) connections.insert(request.connection);
    // Holding strictly to the bound would close four of the six connections after the first burst
    // and open four new ones, giving ten.
    EXPECT_EQ(connections.size(), 6u);
}

TEST_P(HttpClientTest, VerifiesTlsAgainstTheFileSslCertFileNames) {
    const SecureGateway tls;
    const auto& [folder, ca_file, secure] = tls;
    ASSERT_TRUE(secure.base_url().starts_with("https://127.0.0.1:"));

    // The certificate file comes from the environment passed to the client and not from that of
    // the test process.
    const auto trusted = fetch(make_client({}, environment({{"SSL_CERT_FILE", ca_file.string()}})),
                               get(secure.base_url() + "/health"));
    ASSERT_TRUE(trusted) << trusted.error().text();
    EXPECT_EQ(trusted->status, 200u);

    // The system store does not know the test CA.
    const auto untrusted = fetch(make_client(), get(secure.base_url() + "/health"));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, HttpError::Kind::Tls) << untrusted.error().text();

    net::ClientOptions unreadable;
    unreadable.environment = environment({{"SSL_CERT_FILE", (folder.path() / "none.pem").string()}});
    // Calls build directly because make_client throws on failure, and the error itself is what
    // counts here. An unreadable certificate file has to show up when the client is built, not at
    // the first request.
    const auto missing = net::HttpClient::build(runtime.executor(), unreadable);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("http client unavailable: cannot read the certificates in SSL_CERT_FILE "))
        << missing.error().text();
}

TEST_P(HttpClientTest, EnvironmentProxyCarriesOnlyTrafficForOtherHosts) {
    TestGateway proxy;
    proxy.start();
    // Each variable alone must be enough to set the proxy, in upper or lower case.
    for (const auto* variable : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {
        SCOPED_TRACE(variable);
        gateway.clear();
        proxy.clear();
        const auto client = make_client({}, environment({{variable, proxy.base_url()}}));
        ASSERT_TRUE(fetch(client, get(gateway.base_url() + "/health")));
        // Both spellings of the local host must reach the gateway without the proxy, which makes
        // the two requests counted below.
        ASSERT_TRUE(fetch(client, get("http://localhost:" + std::to_string(gateway.port()) + "/health")));
        EXPECT_EQ(gateway.requests().size(), 2u);

        // A name that is not loopback goes to the proxy, which is asked for the whole URL.
        const auto proxied = fetch(client, get("http://gateway.example/v1/x"));
        ASSERT_TRUE(proxied) << proxied.error().text();
        // The proxy is an ordinary test gateway with no route for this target, so its own 404 is
        // the answer. What matters is the target it recorded.
        EXPECT_EQ(proxied->status, 404u);
        const auto seen = proxy.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].target, "http://gateway.example/v1/x");
    }

    gateway.clear();
    proxy.clear();
    const auto port = std::to_string(gateway.port());
    // The names resolve to the gateway's address; the IPv6 forms may fail to connect to a
    // gateway listening on 127.0.0.1, but never through the proxy either.
    const auto loopback = asio::ip::make_address("127.0.0.1");
    net::ClientOptions named;
    // The table is searched by exact text, so it lists several spellings of localhost. The test
    // then does not depend on whether the client changes the case or a final dot before it
    // resolves a name.
    named.resolver = std::make_shared<FixedResolver>(std::map<std::string, std::vector<asio::ip::address>>{
        {"localhost", {loopback}}, {"localhost.", {loopback}}, {"LOCALHOST.", {loopback}},
        {"app.localhost", {loopback}}});
    const auto client = make_client(named, environment({{"http_proxy", proxy.base_url()}, {"https_proxy", proxy.base_url()}}));
    const std::pair<std::string, bool> spellings[] = {
        {"127.1", true},        {"2130706433", true},    {"0x7f.1", true},        {"127.0.0.1", true},
        {"localhost", true},    {"LOCALHOST.", true},    {"app.localhost", true}, {"[::1]", false},
        {"[::ffff:127.0.0.1]", false},
    };
    for (const auto& [host, reaches] : spellings) {
        SCOPED_TRACE(host);
        gateway.clear();
        const auto response = fetch(client, get("http://" + host + ":" + port + "/health"));
        if (reaches) {
            ASSERT_TRUE(response) << response.error().text();
            EXPECT_EQ(response->status, 200u);
            EXPECT_EQ(gateway.requests().size(), 1u);
        }
        // Checked for every spelling. The proxy is not cleared inside the loop, so a request that
        // once went through it fails all later cases as well.
        EXPECT_TRUE(proxy.requests().empty());
    }

    gateway.clear();
    proxy.clear();
    net::ClientOptions options;
    // The name has to resolve to the gateway's address here, because a request that goes past the
    // proxy is resolved by the client itself.
    options.resolver = std::make_shared<FixedResolver>(
        std::map<std::string, std::vector<asio::ip::address>>{{"gateway.example", {asio::ip::make_address("127.0.0.1")}}});
    // NO_PROXY names a parent domain: "example" also covers gateway.example, which would otherwise
    // go to the proxy.
    const auto bypassing = make_client(options, environment({{"HTTP_PROXY", proxy.base_url()}, {"NO_PROXY", "example"}}));
    const auto direct = fetch(bypassing, get("http://gateway.example:" + std::to_string(gateway.port()) + "/health"));
    ASSERT_TRUE(direct) << direct.error().text();
    EXPECT_TRUE(proxy.requests().empty());
    ASSERT_EQ(gateway.requests().size(), 1u);
    // The Host header keeps the name and port of the URL, not the address the name resolved to.
    EXPECT_EQ(gateway.requests()[0].headers.get("Host"), "gateway.example:" + std::to_string(gateway.port()));
}

}  // namespace
}  // namespace ostrel::testing
