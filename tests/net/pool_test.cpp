// The pooled client's own rules, beside the contract both engines share (client_test.cpp):
// what it may send again, its TLS failures worded as libcurl words them, tunnels through an
// environment proxy, and answers that come in pieces.
#include "net/pool.hpp"

#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/client_fixture.hpp"
#include "proxy/forward/replay.hpp"
#include "support/connect_proxy.hpp"

namespace ostrel::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::HttpError;

class PooledClient : public HttpClientFixture {
protected:
    void SetUp() override {
        engine = ClientEngine::Pooled;
        HttpClientFixture::SetUp();
    }
};

// The replay rule over the pooled client: a pooled connection that ends before any byte of the
// answer is replayed once on a fresh one where the policy allows; one that ended after part of
// the answer arrived never is, whatever the policy.
TEST_F(PooledClient, OnlyAnAnswerThatNeverBeganIsSentAgain) {
    struct Case {
        const char* path;
        Fault fault;
        bool replayed;
    };
    const Case cases[] = {{"/drop-reused", Fault::Drop, true}, {"/cut-reused", Fault::CutHead, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The first request of a connection is answered; a later one meets the fault.
        gateway.route("POST", c.path, [fault = c.fault](const RecordedRequest& request) {
            auto answer = Response::json(200, {{"n", request.request_on_connection}});
            if (request.request_on_connection > 1) answer.fault = fault;
            return answer;
        });
        const auto client = make_client();
        proxy::forward::ForwardTarget target{client, "POST", gateway.base_url() + c.path, {},
                                             std::make_shared<const std::string>("{}"),
                                             proxy::forward::ReplayPolicy::ConnectOrRequest};
        const auto send = [&] {
            return runtime.run([&]() -> asio::awaitable<std::expected<std::string, HttpError>> {
                auto sent = co_await proxy::forward::send_with_replay(target);
                if (!sent) co_return std::unexpected(sent.error());
                co_return co_await sent->body.read_all(1024);
            }());
        };
        ASSERT_TRUE(send());
        gateway.clear();

        const auto again = send();
        const auto seen = gateway.requests_to(c.path);
        if (c.replayed) {
            ASSERT_TRUE(again) << again.error().text();
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[1].request_on_connection, 1u);
        } else {
            ASSERT_FALSE(again);
            EXPECT_NE(again.error().kind, HttpError::Kind::Request) << again.error().text();
            EXPECT_EQ(seen.size(), 1u);
        }
    }
}

// A certificate the client does not trust, or one for another name: the pooled client fails
// with the very text libcurl gives.
TEST_F(PooledClient, BadCertificatesFailWithLibcurlsTexts) {
    const SecureGateway tls;
    const auto port = std::to_string(tls.server.port());
    net::ClientOptions named;
    named.resolver = std::make_shared<FixedResolver>(
        std::map<std::string, std::vector<asio::ip::address>>{{"other.test", {asio::ip::make_address("127.0.0.1")}}});
    struct Case {
        const char* what;
        std::string url;
        bool trusted;
    };
    const Case cases[] = {{"untrusted", "https://127.0.0.1:" + port + "/health", false},
                          {"another name", "https://other.test:" + port + "/health", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto variables = c.trusted ? environment({{"SSL_CERT_FILE", tls.ca_file.string()}}) : environment();
        const auto pooled = fetch(make_client(named, variables), get(c.url));
        engine = ClientEngine::Libcurl;
        const auto curl = fetch(make_client(named, variables), get(c.url));
        engine = ClientEngine::Pooled;
        ASSERT_FALSE(pooled);
        ASSERT_FALSE(curl);
        EXPECT_EQ(pooled.error().kind, HttpError::Kind::Tls);
        EXPECT_EQ(pooled.error().text(), curl.error().text());
    }
    // Trusted and named as the certificate says, the same gateway answers.
    const auto good = fetch(make_client({}, environment({{"SSL_CERT_FILE", tls.ca_file.string()}})),
                            get("https://localhost:" + port + "/health"));
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_EQ(good->status, 200u);
}

// https through the proxy the environment names: a CONNECT tunnel, TLS to the gateway inside
// it, the connection kept for the next request; NO_PROXY sends the same name past the proxy.
TEST_F(PooledClient, HttpsGoesThroughAnEnvironmentProxysTunnel) {
    const SecureGateway tls;
    const ConnectProxy proxy;
    const auto url = "https://gateway.test:" + std::to_string(tls.server.port()) + "/health";
    const auto client = make_client({}, environment({{"HTTPS_PROXY", proxy.url()}, {"SSL_CERT_FILE", tls.ca_file.string()}}));
    for (int i = 0; i < 2; ++i) {
        const auto answered = fetch(client, get(url));
        ASSERT_TRUE(answered) << answered.error().text();
        EXPECT_EQ(answered->status, 200u);
    }
    const auto tunnels = proxy.requests();
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_TRUE(tunnels[0].starts_with("CONNECT gateway.test:" + std::to_string(tls.server.port()) + " HTTP/1.1\r\n"))
        << tunnels[0];
    const auto seen = tls.server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].request_on_connection, 2u);
    EXPECT_EQ(seen[0].headers.get("Host"), "gateway.test:" + std::to_string(tls.server.port()));

    net::ClientOptions named;
    named.resolver = std::make_shared<FixedResolver>(
        std::map<std::string, std::vector<asio::ip::address>>{{"gateway.test", {asio::ip::make_address("127.0.0.1")}}});
    const auto bypassing = make_client(named, environment({{"HTTPS_PROXY", proxy.url()},
                                                           {"NO_PROXY", ".test"},
                                                           {"SSL_CERT_FILE", tls.ca_file.string()}}));
    ASSERT_TRUE(fetch(bypassing, get(url)));
    EXPECT_EQ(proxy.requests().size(), 1u);
}

// An event stream: each event is handed over as it arrives, before the next one is written;
// an upstream that dies mid-stream ends the body with an error, and the client goes on.
TEST_F(PooledClient, EventsArriveOneByOneAndACutStreamLeavesTheClientWorking) {
    auto live = std::make_shared<LiveStream>();
    gateway.route("GET", "/events", [live](const RecordedRequest&) {
        return Response::stream("text/event-stream", live);
    });
    const auto client = make_client();
    const auto outcome = runtime.run([&]() -> asio::awaitable<std::string> {
        auto response = co_await client.send(get(gateway.base_url() + "/events"));
        if (!response) co_return "send: " + response.error().text();
        std::string seen;
        for (const auto* event : {"data: one\n\n", "data: two\n\n"}) {
            live->push(event);
            auto chunk = co_await response->body.next();
            if (!chunk || !*chunk) co_return "read failed after: " + seen;
            seen += **chunk;
        }
        live->cut();
        auto last = co_await response->body.next();
        co_return seen + (last ? std::string("(no error)") : "(" + last.error().text() + ")");
    }());
    EXPECT_EQ(outcome, "data: one\n\ndata: two\n\n(error reading response body: transfer closed with outstanding read "
                       "data remaining)");
    const auto next = fetch(client, get(gateway.base_url() + "/health"));
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(next->status, 200u);
}

}  // namespace
}  // namespace ostrel::testing
