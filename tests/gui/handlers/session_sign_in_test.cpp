// The browser sign-in from the page against the test gateway's device link and session routes,
// with the real loopback callback (whose fixed ports put the suite in a network namespace of
// its own) and real files in a scratch HOME: with and without `keep_signed_in`, a gateway that
// moved while the browser was open, and the refusal of plain http to a host that is not
// loopback.
#include "gui/handlers/auth/session.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/cache.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "buildinfo.hpp"
#include "cli/login/device_name.hpp"
#include "gui/handlers/auth/mod.hpp"
#include "gui/support/credential_files.hpp"
#include "gui/support/page_harness.hpp"
#include "support/fake_opener.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/http_client.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::gui {
namespace {

using J = json::Value;

// Plays the whole browser sign-in between the page, a test gateway and the loopback callback, then
// checks the answer, the stored files and the requests the gateway received. The fake opener
// stands in for the browser: after `browse()` it completes the sign-in, otherwise it only records
// the page it was given. In that second case the test itself calls the callback or cancels. Which
// route receives the one-time code, and whether a token file or a cache entry results, depends on
// `keep_signed_in`.
class DeviceLinkPortsSessionSignIn : public testing::PageHarness {
protected:
    DeviceLinkPortsSessionSignIn() : path("PATH", opener.dir.path().string()) {
        // The device token passes this build's personal-access-token rule, as a real one does.
        account.device_pat = std::string(buildinfo::pat_prefix()) + "device0123456789abcdef0123456789.fedcba";
        // The account gets its device token before the routes are built from it, and the routes
        // are in place before the gateway starts to answer.
        auth_routes.emplace(gateway, account);
        gateway.start();
    }

    std::filesystem::path cache_file() const { return *ostrel::auth::cache::cache_path(); }

    testing::TestGateway gateway;
    testing::AuthAccount account;
    std::optional<testing::AuthRoutes> auth_routes;
    testing::FakeOpener opener;
    // Has to stay below `opener`: members are built in the order of their declaration, and this
    // one starts from the opener's folder.
    testing::ScopedEnvironment path;
};

TEST_F(DeviceLinkPortsSessionSignIn, WithoutKeepingSignedInTheSessionIsWrittenThenTheExchangedTokenCached) {
    // Has to come before the request, since `answer_to` waits for an answer that exists only once
    // the browser's part is done.
    opener.browse();
    const auto answer = answer_to(1, "session.login", J{{"gateway", gateway.base_url()}});
    EXPECT_EQ(answer, (J{{"ok", true}, {"value", J::object()}}));
    EXPECT_TRUE(line_shown("Signing in…"));
    EXPECT_TRUE(line_shown("Signed in — fetching your plugins…"));

    const auto exchanges = gateway.requests_to("/v1/auth/ostrel/session");
    ASSERT_EQ(exchanges.size(), 1u);
    const auto& exchange = exchanges[0];
    EXPECT_EQ(exchange.method, "POST");
    EXPECT_EQ(J::parse(exchange.body), (J{{"code", account.code}}));
    EXPECT_EQ(exchange.headers.get("content-type"), "application/json");
    // The empty default turns a missing header into an ordinary failed check.
    EXPECT_TRUE(exchange.headers.get("x-session-id").value_or("").starts_with("sess_"));
    // The code in the body is the only proof this request carries; no bearer token goes along with
    // it.
    EXPECT_FALSE(exchange.headers.get("authorization"));
    EXPECT_TRUE(gateway.requests_to("/v1/auth/ostrel/session-pat").empty());

    const auto config = testing::read_file(testing::signed_in_config_file());
    EXPECT_NE(config.find(gateway.base_url()), std::string::npos);
    // This kind of sign-in is recorded as a `[session]` section, and no token file may appear
    // beside it.
    EXPECT_NE(config.find("[session]"), std::string::npos) << config;
    EXPECT_FALSE(std::filesystem::exists(testing::signed_in_pat_file()));
    // The cache holds the exchanged token, privately.
    ASSERT_TRUE(std::filesystem::exists(cache_file()));
    // Mode 0600 lets the owner read and write and gives group and others nothing.
    EXPECT_EQ(testing::mode_of(cache_file()), 0600u);
    EXPECT_NE(testing::read_file(cache_file()).find("gw-1"), std::string::npos);
    ASSERT_TRUE(settle_gateway_probe());
}

TEST_F(DeviceLinkPortsSessionSignIn, KeepingSignedInStoresTheDeviceTokenAndNoCacheEntry) {
    opener.browse();
    const auto answer = answer_to(1, "session.login", J{{"gateway", gateway.base_url()}, {"keep_signed_in", true}});
    EXPECT_EQ(answer, (J{{"ok", true}, {"value", J::object()}}));
    const auto exchanges = gateway.requests_to("/v1/auth/ostrel/session-pat");
    ASSERT_EQ(exchanges.size(), 1u);
    const auto host = cli::login::default_device_name();
    // The host name is looked up the same way the program does it, so the test holds on any
    // computer. A host called `desk` gives a label ending in "— desk", and a computer without a
    // usable name gives one ending in "— device".
    const auto label = fmt::format("{} — {}", brand::current().display_name, host ? *host : "device");
    EXPECT_EQ(handlers::auth::session::device_label(), label);
    EXPECT_EQ(J::parse(exchanges[0].body), (J{{"code", account.code}, {"device_name", label}}));
    EXPECT_TRUE(gateway.requests_to("/v1/auth/ostrel/session").empty());
    // Compares the whole content, so a line break or anything else beside the token would fail.
    EXPECT_EQ(testing::read_file(testing::signed_in_pat_file()), account.device_pat);
    EXPECT_EQ(testing::mode_of(testing::signed_in_pat_file()), 0600u);
    EXPECT_FALSE(std::filesystem::exists(cache_file()));
    // The device token went nowhere but its private file.
    for (const auto& script : scripts) EXPECT_EQ(script.find(account.device_pat), std::string::npos);
    for (const auto& line : activity_lines()) EXPECT_EQ(line.find(account.device_pat), std::string::npos);
    ASSERT_TRUE(settle_gateway_probe());
}

TEST_F(DeviceLinkPortsSessionSignIn, AGatewayMovedWhileTheBrowserWasOpenFailsWithoutACacheEntry) {
    testing::TestGateway other;
    // The second gateway has the same routes and the same account. That it receives no code is
    // therefore the program's decision and not a missing route.
    const testing::AuthRoutes other_routes(other, account);
    other.start();
    // The request below names no gateway, so the address has to come from this file.
    testing::write_file_in(testing::signed_in_config_file(), fmt::format("gateway_url = \"{}\"\n", gateway.base_url()));

    // The opener only records the page; the test plays the browser once the gateway moved.
    send(1, "session.login", J::object());
    // `answer_to` would not do here, because the answer comes only after the callback that the
    // test plays further down.
    deliver();
    const auto opened = opener.await_file("opened", std::chrono::seconds(30));
    ASSERT_TRUE(opened);
    // The first line of the recorded file is the address of the page. Its `redirect` parameter
    // holds the loopback callback, from which the test takes the port and the path.
    const auto page = boost::urls::parse_uri(opened->substr(0, opened->find('\n')));
    ASSERT_TRUE(page);
    const auto redirect_param = page->params().find("redirect");
    ASSERT_NE(redirect_param, page->params().end());
    const auto callback = boost::urls::parse_uri((*redirect_param).value);
    ASSERT_TRUE(callback);
    // The order matters: the address changes after the page was opened and before the code comes
    // back, so the sign-in began with one gateway and would end with another.
    testing::write_file(testing::signed_in_config_file(), fmt::format("gateway_url = \"{}\"\n", other.base_url()));
    const auto port = static_cast<std::uint16_t>(callback->port_number());
    const auto browser = testing::http_request(port, "GET", std::string(callback->path()) + "?code=" + account.code);
    // The browser still gets a normal page, since the failure is reported to the program's own
    // page and not through the callback.
    EXPECT_EQ(browser.status, 200);

    ASSERT_TRUE(deliver_until([&] { return reply(1).has_value(); }));
    const J failure{{"scope", "identity"},
                    {"code", "unauthorized"},
                    {"message", "Sign-in failed: auth: gateway changed during session sign-in"}};
    EXPECT_EQ(reply(1), (J{{"ok", false}, {"error", failure}}));
    EXPECT_FALSE(std::filesystem::exists(cache_file()));
    // Neither the old gateway nor the new one may see the code.
    EXPECT_TRUE(gateway.requests_to("/v1/auth/ostrel/session").empty());
    EXPECT_TRUE(other.requests_to("/v1/auth/ostrel/session").empty());
}

TEST_F(DeviceLinkPortsSessionSignIn, PlainHttpToAnotherHostIsRefusedAndLoopbackOrHttpsGoOn) {
    const auto port = gateway.base_url().substr(gateway.base_url().rfind(':') + 1);
    const auto refused = answer_to(1, "session.login", J{{"gateway", "http://gw.example"}, {"keep_signed_in", true}});
    // The expected text comes from the check itself, so this test fixes the scope and the code and
    // leaves the wording to one place.
    const auto text = handlers::auth::insecure_gateway("http://gw.example");
    ASSERT_TRUE(text);
    EXPECT_EQ(refused, (J{{"ok", false}, {"error", {{"scope", "identity"}, {"code", "invalid_args"}, {"message", *text}}}}));
    EXPECT_FALSE(std::filesystem::exists(testing::signed_in_config_file()));
    // Nothing should arrive here, so the whole wait is spent on every good run and is kept short.
    EXPECT_FALSE(opener.await_file("opened", std::chrono::milliseconds(200)));

    // Accepted gateways are stored and the browser sign-in starts; cancelling it ends it.
    std::uint64_t id = 1;
    for (const auto& url : {fmt::format("http://127.0.0.1:{}", port), fmt::format("http://[::1]:{}", port),
                            std::string("https://gw.example")}) {
        SCOPED_TRACE(url);
        // A record left by the round before would end the wait below at once, before this round's
        // browser was opened.
        std::filesystem::remove(opener.dir / "opened");
        // The sign-ins use ids 2, 3 and 4 and their cancellations 102, 103 and 104, so no reply
        // can be mistaken for another.
        send(++id, "session.login", J{{"gateway", url}});
        deliver();
        ASSERT_TRUE(opener.await_file("opened", std::chrono::seconds(30)));
        // The address is already stored while the browser is still open, before the sign-in has
        // succeeded.
        EXPECT_NE(testing::read_file(testing::signed_in_config_file()).find(url), std::string::npos);
        send(100 + id, "cancel", J{{"scope", "login"}});
        ASSERT_TRUE(deliver_until([&] { return reply(id).has_value(); }));
        EXPECT_EQ(reply(id), (J{{"ok", true}, {"value", J::object()}}));
        EXPECT_TRUE(line_shown("Sign-in cancelled."));
    }
    EXPECT_TRUE(gateway.requests_to("/v1/auth/ostrel/session").empty());
}

}  // namespace
}  // namespace ostrel::gui
