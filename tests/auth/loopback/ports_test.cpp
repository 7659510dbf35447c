// Tests that bind the fixed callback ports. Their suite names begin with "DeviceLinkPorts", which
// tests/CMakeLists.txt runs each in a network namespace of its own (or, where none can be made,
// under one resource lock, so they take turns).
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "auth/cache.hpp"
#include "auth/chain.hpp"
#include "auth/credential_home.hpp"
#include "auth/identity.hpp"
#include "auth/loopback/callback.hpp"
#include "auth/loopback/listener.hpp"
#include "auth/providers/session.hpp"
#include "auth/setup.hpp"
#include "brand.hpp"
#include "config/file.hpp"
#include "gateway/auth.hpp"
#include "net/client_fixture.hpp"
#include "support/fake_opener.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/log_capture.hpp"

namespace ostrel::auth::loopback {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kSession = "sess_2f4c7d3e-9a1b-5c6d-8e7f-0a1b2c3d4e5f";
const std::string kAllHeld =
    "every loopback callback port is already in use (8767, 8768, 8769, 8770); another application is holding them — "
    "close it and sign in again";

// A listener on 127.0.0.1:`port`, or the reason it cannot have one. Address reuse lets it
// take a port a recent connection left in TIME_WAIT, as the callback listener can.
std::expected<tcp::acceptor, std::string> listen_on(asio::io_context& io, std::uint16_t port) {
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    return acceptor;
}

// Holds `port` for a case that needs it taken; a port the case cannot take fails the case, as
// it would otherwise test nothing.
std::optional<tcp::acceptor> hold(asio::io_context& io, std::uint16_t port) {
    auto acceptor = listen_on(io, port);
    if (!acceptor) {
        ADD_FAILURE() << "cannot hold 127.0.0.1:" << port << ": " << acceptor.error();
        return std::nullopt;
    }
    return std::move(*acceptor);
}

std::vector<std::optional<tcp::acceptor>> hold_all(asio::io_context& io) {
    std::vector<std::optional<tcp::acceptor>> held;
    for (const auto port : kCallbackPorts) held.push_back(hold(io, port));
    return held;
}

TEST(DeviceLinkPorts, AHeldPortMovesTheListenerToTheNext) {
    asio::io_context io;
    const auto held = hold(io, 8767);
    ASSERT_TRUE(held);
    const auto listener = bind_callback_listener(io.get_executor());
    ASSERT_TRUE(listener) << listener.error().text();
    EXPECT_EQ(listener->local_endpoint().address().to_string(), "127.0.0.1");
    EXPECT_EQ(listener->local_endpoint().port(), 8768);
    EXPECT_EQ(redirect_uri(*listener, "n0nce").value().str(), "http://127.0.0.1:8768/callback/n0nce");
}

TEST(DeviceLinkPorts, EveryPortHeldIsPortsExhausted) {
    asio::io_context io;
    const auto held = hold_all(io);
    ASSERT_FALSE(HasFailure());
    const auto listener = bind_callback_listener(io.get_executor());
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().text(), kAllHeld);
}

class DeviceLinkPortsSignIn : public testing::HttpClientFixture {
protected:
    // The port of the redirect the opener was handed.
    static std::uint16_t redirect_port(const std::string& opened) {
        const std::string marker = "127.0.0.1%3A";
        const auto at = opened.find(marker);
        return static_cast<std::uint16_t>(std::stoul(opened.substr(at + marker.size(), 4)));
    }

    testing::FakeOpener opener;
    std::shared_ptr<tasks::CancelToken> cancel = std::make_shared<tasks::CancelToken>();
    DeviceLinkOptions options{
        .wait = std::chrono::seconds(300), .step = std::chrono::seconds(10), .env = opener.env(), .callback_nonce = {}};
};

// Cancels once the opener has been run.
asio::awaitable<void> cancel_once_opened(std::filesystem::path opened, std::shared_ptr<tasks::CancelToken> cancel) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000 && !std::filesystem::exists(opened); ++i) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    cancel->cancel();
}

TEST_F(DeviceLinkPortsSignIn, CancellingEndsTheSignInAndFreesThePort) {
    using namespace asio::experimental::awaitable_operators;
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = runtime.run(providers::session::sign_in("https://gw.example.com", cancel, options) &&
                                     cancel_once_opened(opener.dir / "opened", cancel));
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(*outcome, std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const auto port = redirect_port(opener.await_file("opened").value());
    const auto freed = listen_on(runtime.io, port);
    EXPECT_TRUE(freed) << port << ": " << freed.error();
}

TEST_F(DeviceLinkPortsSignIn, NoFreePortIsReportedAndFails) {
    const testing::LogCapture log;
    const auto held = hold_all(runtime.io);
    ASSERT_FALSE(HasFailure());
    const auto outcome = runtime.run(providers::session::sign_in("https://gw.example.com", cancel, options));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "session: " + kAllHeld);
    EXPECT_EQ(log.with_message("loopback callback listener unavailable: " + kAllHeld).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(opener.dir / "opened"));
}

TEST_F(DeviceLinkPortsSignIn, ABrowserApprovalYieldsACodeTheGatewayRedeems) {
    const testing::AuthAccount account;
    const testing::AuthRoutes routes(gateway, account);
    opener.browse();

    const auto code = runtime.run(providers::session::sign_in(gateway.base_url(), cancel, options));
    ASSERT_TRUE(code) << code.error().text();
    ASSERT_TRUE(*code);
    EXPECT_EQ(**code, account.code);

    // The browser went to the device-link page with the redirect and ended on the success page.
    const auto port = redirect_port(opener.await_file("opened").value());
    const auto visits = gateway.requests_to(brand::current().device_link_path);
    ASSERT_EQ(visits.size(), 1u);
    // The redirect ends in the sign-in's own random path segment (a UUID).
    const auto redirect_prefix = "redirect=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "%2Fcallback%2F";
    EXPECT_TRUE(visits[0].query.starts_with(redirect_prefix)) << visits[0].query;
    EXPECT_EQ(visits[0].query.size(), redirect_prefix.size() + 36) << visits[0].query;
    const auto success = callback_response(true);
    EXPECT_EQ(opener.await_file("page"), "200\n" + success.substr(success.find("\r\n\r\n") + 4));

    // The code is redeemed at the session exchange for a token, which the credential chain
    // then hands out from the cache.
    const auto http = make_client();
    const auto token =
        runtime.run(gateway::exchange_session(gateway::GatewayClient{gateway.base_url(), http}, {**code}, kSession));
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(token->token, "gw-1");

    // Browser sign-in writes the configuration in session mode; the token stored for it is
    // what the credential chain then hands out.
    const testing::CredentialHome home;
    const auto setup_env = home.env();
    const auto written = setup::session_setup(gateway.base_url(), setup_env);
    ASSERT_TRUE(written) << written.error().text();
    const auto env = home.env({{brand::env_var("CONFIG"), written->config_file.string()}});
    const auto config = config::Config::load(env);
    ASSERT_TRUE(config) << config.error().text();
    ASSERT_TRUE(config->session && config->session->enabled == true);
    const auto binding = credential_identity(*config, env);
    ASSERT_TRUE(binding) << binding.error().text();
    const auto stored = cache::store_entry(*config, gateway.base_url(),
                                           HelperOutput{token->token, token->ttl, token->headers}, *binding, env);
    ASSERT_TRUE(stored) << stored.error().text();
    const auto chained = runtime.run(bearer_token(*config, kSession, http, env));
    ASSERT_TRUE(chained) << chained.error().text();
    EXPECT_EQ(chained->token, "gw-1");
    EXPECT_EQ(routes.minted(), 1u);
}

}  // namespace
}  // namespace ostrel::auth::loopback
