#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "auth/loopback/callback.hpp"
#include "identifiers/uuid.hpp"
#include "auth/loopback/listener.hpp"
#include "auth/providers/session.hpp"
#include "support/fake_opener.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"

namespace ostrel::auth::loopback {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr auto kGateway = "https://gw.example.com/";

// The browser's side: sends `request` (then ends its sending side when `end_after`), and
// reads the answer until the listener closes the connection.
asio::awaitable<std::string> browser(std::uint16_t port, std::string request, bool end_after) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    if (!request.empty()) co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    if (end_after) socket.shutdown(tcp::socket::shutdown_send);
    std::string answer;
    const auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec == asio::error::eof ? answer : "read failed: " + ec.message();
}

class DeviceLinkFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        listen();
        // No opener on PATH unless a test puts one there.
        options.env = platform::Environment({{"PATH", std::string()}});
        options.callback_nonce = "n0nce";
    }

    // A listener on a free port (the flow takes it away each time).
    void listen() {
        listener.open(tcp::v4());
        listener.bind({asio::ip::address_v4::loopback(), 0});
        listener.listen();
        port = listener.local_endpoint().port();
    }

    using Outcome = std::tuple<std::expected<std::string, providers::ProviderFailure>, std::string>;

    // The flow and a browser sending `request`, run together.
    Outcome exchange(std::string request, bool end_after = false) {
        return runtime.run(run_device_link(std::move(listener), kGateway, options) &&
                           browser(port, std::move(request), end_after));
    }

    std::string url() const {
        return providers::session::device_link_url(
            kGateway, identifiers::ValidatedUrl::parse("http://127.0.0.1:" + std::to_string(port) + "/callback/n0nce").value());
    }

    testing::AsyncRuntime runtime;
    tcp::acceptor listener{runtime.io};
    std::uint16_t port = 0;
    DeviceLinkOptions options;
};

TEST_F(DeviceLinkFlowTest, CodeIsAnsweredWithTheSuccessPageAndTheListenerCloses) {
    const auto [code, answer] = exchange("GET /callback/n0nce?code=two%2Bwords&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(*code, "two+words");
    EXPECT_EQ(answer, callback_response(true));
    // One connection is served: the port no longer listens.
    tcp::socket late(runtime.io);
    boost::system::error_code ec;
    late.connect({asio::ip::address_v4::loopback(), port}, ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(DeviceLinkFlowTest, RequestLineEndedByTheEndOfTheStream) {
    const auto [code, answer] = exchange("GET /callback/n0nce?code=zz", true);
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(*code, "zz");
    EXPECT_EQ(answer, callback_response(true));
}

TEST_F(DeviceLinkFlowTest, EveryOtherRequestGetsTheFailurePage) {
    struct Case {
        std::string name;
        std::string request;
        std::string error;
    };
    std::string fill;
    for (int i = 0; i < 1100; ++i) fill += "X-Fill: " + std::string(52, 'a') + "\r\n";  // 62 bytes a line
    const std::vector<Case> cases = {
        {"post", "POST /callback/n0nce?code=abc HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "session: unexpected method POST"},
        {"error", "GET /callback/n0nce?error=access_denied HTTP/1.1\r\n\r\n", "session: dashboard reported error: access_denied"},
        {"no code", "GET /callback/n0nce?state=s HTTP/1.1\r\n\r\n", "session: callback missing ?code=... parameter"},
        {"long headers", "GET /callback/n0nce?code=abc HTTP/1.1\r\n" + fill + "\r\n",
         "session: io: callback request headers exceed 65536 bytes"},
    };
    options.step = 300ms;
    for (const auto& c : cases) {
        if (!listener.is_open()) listen();
        const auto started = std::chrono::steady_clock::now();
        const auto [code, answer] = exchange(c.request);
        ASSERT_FALSE(code) << c.name;
        EXPECT_EQ(code.error().text(), c.error) << c.name;
        EXPECT_EQ(answer, callback_response(false)) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
    }
}

// Senders that do not name the sign-in's path are answered and the wait goes on; the first
// request on the path wins.
TEST_F(DeviceLinkFlowTest, OnlyTheSignInsOwnPathEndsTheWait) {
    options.step = 300ms;
    const std::pair<std::string, std::string> intruders[] = {
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", not_found_response()},
        {"GET /callback?code=forged HTTP/1.1\r\n\r\n", not_found_response()},
        {"GET /callback/other?code=forged HTTP/1.1\r\n\r\n", not_found_response()},
        {"GET /callback/n0nce-x?code=forged HTTP/1.1\r\n\r\n", not_found_response()},
        {"POST /callback/n0nc?code=forged HTTP/1.1\r\n\r\n", not_found_response()},
        {"GET /callback/" + std::string(9000, 'a'), callback_response(false)},
        {"", callback_response(false)},  // stalls
    };
    auto senders = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> answers;
        for (const auto& [request, expected] : intruders) answers.push_back(co_await browser(port, request, false));
        answers.push_back(co_await browser(port, "GET /callback/n0nce?code=real HTTP/1.1\r\n\r\n", false));
        co_return answers;
    };
    const auto [code, answers] = runtime.run(run_device_link(std::move(listener), kGateway, options) && senders());
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(*code, "real");
    ASSERT_EQ(answers.size(), std::size(intruders) + 1);
    for (std::size_t i = 0; i < std::size(intruders); ++i) EXPECT_EQ(answers[i], intruders[i].second) << i;
    EXPECT_EQ(answers.back(), callback_response(true));
    EXPECT_TRUE(not_found_response().starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(DeviceLinkFlowTest, EachSignInHasItsOwnRandomPath) {
    const auto first = redirect_uri(listener, identifiers::new_uuid_string()).value().str();
    const auto second = redirect_uri(listener, identifiers::new_uuid_string()).value().str();
    const auto prefix = "http://127.0.0.1:" + std::to_string(port) + "/callback/";
    EXPECT_TRUE(first.starts_with(prefix)) << first;
    EXPECT_EQ(first.size(), prefix.size() + 36);
    EXPECT_NE(first, second);
}

TEST_F(DeviceLinkFlowTest, NoBrowserWithinTheWaitTimesOut) {
    options.wait = 200ms;
    const auto started = std::chrono::steady_clock::now();
    const auto code = runtime.run(run_device_link(std::move(listener), kGateway, options));
    ASSERT_FALSE(code);
    // Whole seconds, rounded up; 300 by default (see the error text test).
    EXPECT_EQ(code.error().text(), "session: timed out after 1s waiting for browser callback");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(DeviceLinkFlowTest, TheWaitAlsoBoundsASilentBrowser) {
    options.wait = 300ms;
    const auto [code, answer] = exchange("");
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().text(), "session: timed out after 1s waiting for browser callback");
    EXPECT_EQ(answer, "");  // the wait is over: nothing more is written
}

TEST_F(DeviceLinkFlowTest, TheDeviceLinkPageIsOpenedInTheBrowser) {
    const testing::LogCapture log;
    const testing::FakeOpener opener;
    options.env = opener.env();
    const auto [code, answer] = exchange("GET /callback/n0nce?code=abc HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(opener.await_file("opened"), url() + "\n");
    EXPECT_EQ(log.with_message("opening browser to " + url()).size(), 1u);
    EXPECT_TRUE(log.with_message("open manually: " + url()).empty());
}

TEST_F(DeviceLinkFlowTest, ABrowserThatCannotBeOpenedIsReportedAndTheWaitGoesOn) {
    const testing::LogCapture log;
    const auto [code, answer] = exchange("GET /callback/n0nce?code=abc HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(code) << code.error().text();
    const auto events = log.events();
    std::vector<std::string> warnings;
    for (const auto& e : events)
        if (e.level == obs::Level::Warn) warnings.push_back(e.message);
    EXPECT_EQ(warnings, (std::vector<std::string>{"opening browser to " + url(),
                                                  "could not launch browser automatically: xdg-open not found on PATH",
                                                  "open manually: " + url()}));
}

}  // namespace
}  // namespace ostrel::auth::loopback
