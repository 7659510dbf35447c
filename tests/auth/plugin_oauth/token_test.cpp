/*
 * Drives the acquisition of hook tokens against a fake gateway, then tests the token cache and the
 * rewriting of endpoints by themselves. An acquisition tries the cache, loads or provisions the
 * OAuth client and mints a token with it; a 401 makes it replace the client and mint once more.
 * The fixture's PluginOAuthState carries tokens and client from one acquisition to the next within
 * a test. Request counts at the gateway show which steps ran, so a test that counts afresh clears
 * the recorded requests first. The cache tests pass the time in as a number and need no waiting.
 */
#include "auth/plugin_oauth/token.hpp"

#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "auth/credential_home.hpp"
#include "auth/plugin_oauth/memory_store.hpp"
#include "net/client_fixture.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/log_capture.hpp"

namespace ostrel::auth::plugin_oauth::token {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using gateway::GatewayClient;
using gateway::HookTokenResponse;
using Kind = gateway::GatewayError::Kind;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::Response;
using Acquired = std::expected<std::string, PluginOAuthError>;

// A fixed time in seconds from which the cache tests reckon lifetimes.
constexpr std::uint64_t kT = 1'700'000'000;
constexpr auto kRotationMessage = "hook token mint 401; rotating client secret and retrying";

class HookTokenTest : public testing::HttpClientFixture {
protected:
    // Made anew for each call, so what carries over between acquisitions is held by `state`.
    GatewayClient client() { return GatewayClient{gateway.base_url(), make_client()}; }

    // Hands the error back instead of failing the test, so the refusal cases can use it too. The
    // gateway accepts "gw-1" for provisioning.
    Acquired acquire(const std::string& plugin_id) {
        return runtime.run(acquire_hook_token(state, client(), "gw-1", plugin_id));
    }

    // Two acquisitions started together on the runtime.
    static asio::awaitable<std::pair<Acquired, Acquired>> both(PluginOAuthState& state, GatewayClient client,
                                                               std::string first, std::string second) {
        // `state` is a reference and must outlive the coroutine; the client and the ids are copies
        // held in its frame.
        const auto executor = co_await asio::this_coro::executor;
        // Deferred operations do not start until the group is awaited, which launches both.
        // wait_for_all lets the slower one finish instead of cancelling it when the first
        // completes.
        auto [order, e1, a, e2, b] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, acquire_hook_token(state, client, "gw-1", first), asio::deferred),
                asio::co_spawn(executor, acquire_hook_token(state, client, "gw-1", second), asio::deferred))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        // The group delivers exceptions as values, so without these lines a throw would pass
        // unnoticed.
        if (e1) std::rethrow_exception(e1);
        if (e2) std::rethrow_exception(e2);
        co_return std::pair<Acquired, Acquired>{std::move(a), std::move(b)};
    }

    // Counts requests since the last gateway.clear(), refused ones included.
    std::size_t mints() const { return gateway.requests_to("/oauth/token").size(); }
    std::size_t provisionings() const { return gateway.requests_to("/v1/auth/ostrel/oauth-client").size(); }

    testing::CredentialHome home;
    testing::AuthAccount account;
    // Sets up the usual answers, numbered as they are given out (hook-1, hook-2). A test changes
    // one by routing the same method and path again.
    testing::AuthRoutes routes{gateway, account};
    // Takes its environment from `home`, which has to be declared first.
    PluginOAuthState state{runtime.blocking_executor(), home.env(), testing::no_credential_store()};
};

TEST_F(HookTokenTest, ProvisionsMintsWithTheFormBodyAndThenServesFromTheCache) {
    const LogCapture logs;
    ASSERT_EQ(acquire("acme-lint").value(), "hook-1");
    ASSERT_EQ(provisionings(), 1u);
    const auto sent = gateway.requests_to("/oauth/token");
    ASSERT_EQ(sent.size(), 1u);
    // The form encoding turns the colon of a scope into %3A and the space between two scopes into
    // a plus sign.
    EXPECT_EQ(sent[0].body,
              "grant_type=client_credentials&client_id=hook-client-1&client_secret=hook-secret-1"
              "&scope=hook%3Agovern+hook%3Atrack&audience=hook&plugin_id=acme-lint");
    EXPECT_EQ(sent[0].headers.get("content-type"), "application/x-www-form-urlencoded");
    // The client proves itself by the id and secret in the body, so the gateway token and the
    // session id stay out of this request.
    EXPECT_EQ(sent[0].headers.get("authorization"), std::nullopt);
    EXPECT_EQ(sent[0].headers.get("x-session-id"), std::nullopt);

    const auto stored = load_client(state.secrets(), home.env()).value();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->creds.gateway, gateway.base_url());

    // The same plugin again is answered from the cache, so the mint count stays at one, and so
    // does the number of spans below.
    EXPECT_EQ(acquire("acme-lint").value(), "hook-1");
    EXPECT_EQ(mints(), 1u);

    const auto spans = logs.with_message("mint_plugin_hook_token");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].target, "nimbrel_ostrel::gateway::auth");
    EXPECT_EQ(spans[0].field("token_endpoint"), gateway.base_url() + "/oauth/token");
    EXPECT_EQ(spans[0].field("plugin_id"), "acme-lint");
    EXPECT_EQ(spans[0].field("status"), "200");
    // Looks through the captured field values for the stem of the client secret, so a numbered
    // variant would be caught as well.
    for (const auto& event : logs.events()) {
        for (const auto& [name, value] : event.fields) {
            EXPECT_EQ(value.find("hook-secret"), std::string::npos) << event.message << " " << name;
        }
    }
}

TEST_F(HookTokenTest, StoreWorkRunsOnTheBlockingPool) {
    std::thread::id opened_on;
    // The opener runs when the store is first used, so the thread it notes is the one doing the
    // store work.
    PluginOAuthState probed(runtime.blocking_executor(), home.env(), [&opened_on] {
        opened_on = std::this_thread::get_id();
        return testing::no_credential_store()();
    });
    ASSERT_TRUE(runtime.run(acquire_hook_token(probed, client(), "gw-1", "acme-lint")).has_value());
    // A default id would mean that the opener never ran, and the next check would then pass
    // without proving anything.
    EXPECT_NE(opened_on, std::thread::id());
    EXPECT_NE(opened_on, std::this_thread::get_id());
}

TEST_F(HookTokenTest, A401RotatesTheClientOnceAndMintsAgain) {
    ASSERT_EQ(acquire("first").value(), "hook-1");
    // The state still holds hook-client-1, so the next mint is refused with a 401.
    routes.revoke_clients();
    const LogCapture logs;
    // Another plugin id is needed here: "first" would be served from the cache and never meet the
    // revoked client.
    ASSERT_EQ(acquire("second").value(), "hook-2");
    EXPECT_EQ(provisionings(), 2u);
    // One mint for "first", then the refused one and the retry for "second".
    EXPECT_EQ(mints(), 3u);
    const auto warned = logs.with_message(kRotationMessage);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, "nimbrel_ostrel::auth::plugin_oauth::token");
    EXPECT_EQ(warned[0].field("plugin_id"), "second");

    const auto stored = load_client(state.secrets(), home.env()).value();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->creds.client_id, "hook-client-2");
    // Rotation also clears out the secret of the client it replaced.
    EXPECT_EQ(state.secrets().secret("hook-client-1").value(), std::nullopt);
}

TEST_F(HookTokenTest, ASecond401EndsTheAcquisition) {
    gateway.route("POST", "/oauth/token", [](const RecordedRequest&) {
        return Response::json(401, {{"error", "invalid_client"}});
    });
    const auto refused = acquire("acme-lint");
    ASSERT_FALSE(refused.has_value());
    const auto* failure = refused.error().as<PluginOAuthError::Gateway>();
    ASSERT_NE(failure, nullptr);
    ASSERT_NE(failure->source.rejection(), nullptr);
    EXPECT_EQ(failure->source.rejection()->status, 401);
    EXPECT_EQ(failure->source.rejection()->endpoint, "hook-token");
    EXPECT_EQ(refused.error().text(),
              R"(gateway: gateway returned status 401 from hook-token: {"error":"invalid_client"})");
    // The first client and its replacement each got one mint; the second 401 is returned instead
    // of starting another round.
    EXPECT_EQ(provisionings(), 2u);
    EXPECT_EQ(mints(), 2u);
}

TEST_F(HookTokenTest, A403IsNotRetried) {
    gateway.route("POST", "/oauth/token", [](const RecordedRequest&) {
        return Response::json(403, {{"error", "plugin_not_allowed"}});
    });
    const LogCapture logs;
    const auto refused = acquire("acme-lint");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().as<PluginOAuthError::Gateway>()->source.rejection()->status, 403);
    // A 403 leaves the client in place: no rotation, no second mint and no warning.
    EXPECT_EQ(provisionings(), 1u);
    EXPECT_EQ(mints(), 1u);
    EXPECT_TRUE(logs.with_message(kRotationMessage).empty());
}

TEST_F(HookTokenTest, ProvisioningRefusedIsAGatewayError) {
    const auto refused = runtime.run(acquire_hook_token(state, client(), "not-minted", "acme-lint"));
    ASSERT_FALSE(refused.has_value());
    ASSERT_NE(refused.error().as<PluginOAuthError::Gateway>(), nullptr);
    // Without a client there is nothing to mint with, so the token endpoint is not called.
    EXPECT_EQ(mints(), 0u);
}

TEST_F(HookTokenTest, TokensWithoutALifetimeAreNeverServedFromTheCache) {
    // Such a token has expired by the time it is stored. The caller still receives it, but the
    // next acquisition has to mint again.
    for (const std::int64_t ttl : {0, -5}) {
        SCOPED_TRACE(ttl);
        gateway.route("POST", "/oauth/token", [ttl](const RecordedRequest&) {
            return Response::json(200, {{"access_token", "short"}, {"expires_in", ttl}});
        });
        // Drops the previous round's requests, so that two mints are expected in both rounds.
        gateway.clear();
        ASSERT_EQ(acquire("acme-lint").value(), "short");
        ASSERT_EQ(acquire("acme-lint").value(), "short");
        EXPECT_EQ(mints(), 2u);
    }
}

TEST_F(HookTokenTest, ConcurrentAcquisitionsShareOneMintAndOneProvisioning) {
    gateway.route("POST", "/oauth/token", [](const RecordedRequest& request) {
        const bool second = request.body.find("plugin_id=second") != std::string::npos;
        Response response = Response::json(200, {{"access_token", second ? "tok-b" : "tok-a"}, {"expires_in", 3600}});
        // Keeps the first mint under way while the second acquisition arrives. With an instant
        // answer the second could be a plain cache hit, and the sharing would go untested.
        response.delay = 200ms;
        return response;
    });
    const auto same = runtime.run(both(state, client(), "acme-lint", "acme-lint"));
    EXPECT_EQ(same.first.value(), "tok-a");
    EXPECT_EQ(same.second.value(), "tok-a");
    EXPECT_EQ(mints(), 1u);
    EXPECT_EQ(provisionings(), 1u);

    // Two plugins of one gateway mint separately but provision one client.
    PluginOAuthState fresh(runtime.blocking_executor(), testing::CredentialHome().env(), testing::no_credential_store());
    // Leaves the counts below to this pair alone.
    gateway.clear();
    const auto two = runtime.run(both(fresh, client(), "first", "second"));
    EXPECT_EQ(two.first.value(), "tok-a");
    EXPECT_EQ(two.second.value(), "tok-b");
    EXPECT_EQ(mints(), 2u);
    EXPECT_EQ(provisionings(), 1u);
}

TEST_F(HookTokenTest, TokenAnswersAreReadStrictly) {
    struct Case {
        std::string body;
        bool readable;
    };
    // Null counts as absent for the optional keys, but a value of the wrong type fails even there.
    // A lifetime is required and must be a whole number that fits a signed 64-bit integer;
    // 18446744073709551615 is the largest unsigned one and does not.
    const std::vector<Case> cases = {
        {R"({"access_token":"t","expires_in":60,"token_type":null,"scope":null})", true},
        {R"({"access_token":"t","expires_in":60})", true},
        {R"({"access_token":"t"})", false},
        {R"({"access_token":"t","expires_in":3600.5})", false},
        {R"({"access_token":"t","expires_in":18446744073709551615})", false},
        {R"({"access_token":"t","expires_in":60,"token_type":5})", false},
    };
    // Made by hand and given straight to the mint, so the cache, provisioning and rotation play no
    // part.
    const LoadedClient oauth{StoredCreds{"c", gateway.base_url() + "/oauth/token", {}, std::nullopt}, "s"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        gateway.route("POST", "/oauth/token",
                      [body = c.body](const RecordedRequest&) { return Response{.status = 200, .headers = {}, .body = body}; });
        const auto minted = runtime.run(mint_hook_token(client(), oauth, "p"));
        EXPECT_EQ(minted.has_value(), c.readable);
        if (!c.readable) {
            EXPECT_EQ(minted.error().kind(), Kind::HookTokenDecode);
        }
    }
}

TEST_F(HookTokenTest, TheSecretGoesOnlyToHttpsOrALoopbackHost) {
    // Plain http to a host that is not loopback, a scheme other than http or https, and text that
    // does not parse.
    const std::vector<std::string> refused = {"http://gw.example/oauth/token", "ftp://gw.example/token", "not a url"};
    for (const auto& endpoint : refused) {
        SCOPED_TRACE(endpoint);
        const LoadedClient oauth{StoredCreds{"c", endpoint, {}, std::nullopt}, "s"};
        const auto minted = runtime.run(gateway::mint_plugin_hook_token(client(), oauth, endpoint, "p"));
        ASSERT_FALSE(minted.has_value());
        EXPECT_EQ(minted.error().kind(), Kind::HookTokenRequest);
        EXPECT_TRUE(minted.error().text().starts_with("plugin hook token request failed: request error: "));
    }
    // The client's own endpoint is "x" here, yet the error names the address passed as an
    // argument: that is the one checked.
    EXPECT_NE(runtime.run(gateway::mint_plugin_hook_token(
                              client(), LoadedClient{StoredCreds{"c", "x", {}, std::nullopt}, "s"},
                              "http://gw.example/oauth/token", "p"))
                  .error()
                  .text()
                  .find("refused to send the OAuth client secret to http://gw.example/oauth/token"),
              std::string::npos);
    // The refusals come before anything is sent, so the gateway has recorded nothing.
    EXPECT_EQ(gateway.requests().size(), 0u);
}

TEST(HookTokenCacheTest, ATokenIsHandedOutWhileMoreThanTheMinimumRemains) {
    HookTokenCache cache;
    const auto token = HookToken::from_response(HookTokenResponse{"t", 3600}, kT);
    EXPECT_EQ(token.expires_at, kT + 3600);
    store_hook_token(cache, "https://gw.example", "p", token);
    // At kT + 3299 there are 301 seconds left, more than the minimum of 300. One second later
    // exactly 300 are left, which is no longer enough.
    EXPECT_EQ(cached_hook_token(cache, "https://gw.example", "p", 300, kT + 3299), token);
    EXPECT_EQ(cached_hook_token(cache, "https://gw.example", "p", 300, kT + 3300), std::nullopt);
    // A stale entry stays until it is replaced.
    EXPECT_EQ(cached_hook_token(cache, "https://gw.example", "p", 0, kT + 3599), token);
    // Unsigned arithmetic would wrap here: the largest value plus 300 is 299, which would make a
    // long expired token look fresh.
    EXPECT_EQ(cached_hook_token(cache, "https://gw.example", "p", 300, std::numeric_limits<std::uint64_t>::max()),
              std::nullopt);

    // A negative lifetime counts as zero, so the expiry is kT itself and not a second earlier.
    // Nothing remains at kT, and even a minimum of 0 asks for more than nothing.
    const auto expired = HookToken::from_response(HookTokenResponse{"e", -1}, kT);
    EXPECT_EQ(expired.expires_at, kT);
    store_hook_token(cache, "https://gw.example", "e", expired);
    EXPECT_EQ(cached_hook_token(cache, "https://gw.example", "e", 0, kT), std::nullopt);
}

TEST(HookTokenCacheTest, KeysSeparateGatewaysAndPlugins) {
    // A control byte keeps the two parts apart. The escape ends before the p, which is not a
    // hexadecimal digit.
    EXPECT_EQ(cache_key("https://gw.example", "p"), std::string("https://gw.example\x1fp"));
    HookTokenCache cache;
    store_hook_token(cache, "https://one.example", "p", HookToken{"one", kT});
    store_hook_token(cache, "https://two.example", "p", HookToken{"two", kT});
    EXPECT_EQ(cached_hook_token(cache, "https://one.example", "p", 0, 0)->access_token, "one");
    EXPECT_EQ(cached_hook_token(cache, "https://two.example", "p", 0, 0)->access_token, "two");
    // Keys are compared as plain text, so a trailing slash makes a different gateway; callers must
    // spell it the same way when storing and looking up.
    EXPECT_EQ(cached_hook_token(cache, "https://one.example/", "p", 0, 0), std::nullopt);
    EXPECT_EQ(cached_hook_token(cache, "https://one.example", "q", 0, 0), std::nullopt);
}

TEST(RepointTest, LoopbackEndpointsTakeTheGatewaysSchemeHostAndPort) {
    struct Case {
        std::string advertised;
        std::string gateway;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:9000/oauth/token", "https://gw.example:8443", "https://gw.example:8443/oauth/token"},
        {"http://LocalHost:9000/oauth/token?realm=a", "https://gw.example:8443/", "https://gw.example:8443/oauth/token?realm=a"},
        {"http://[::1]:9000/oauth/token", "https://gw.example", "https://gw.example/oauth/token"},
        {"http://127.8.9.10/t", "http://[::1]:8080", "http://[::1]:8080/t"},
        {"https://auth.example:9000/oauth/token", "https://gw.example", "https://auth.example:9000/oauth/token"},
        {"http://128.0.0.1/t", "https://gw.example", "http://128.0.0.1/t"},
        {"not a url", "https://gw.example", "not a url"},
        {"http://127.0.0.1:9000/t", "not a url", "http://127.0.0.1:9000/t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.advertised + " at " + c.gateway);
        const LogCapture logs;
        EXPECT_EQ(repoint_token_endpoint(c.advertised, c.gateway), c.expected);
        const auto info = logs.with_message(
            "gateway advertised a loopback hook-token endpoint; re-pointed it at the configured gateway");
        // The message accompanies a rewrite and nothing else, so an endpoint that comes back
        // unchanged must leave no trace in the log.
        ASSERT_EQ(info.size(), c.expected == c.advertised ? 0u : 1u);
        if (!info.empty()) {
            EXPECT_EQ(info[0].target, "ostrel::auth::plugin-oauth");
            EXPECT_EQ(info[0].field("original"), c.advertised);
            EXPECT_EQ(info[0].field("rewritten"), c.expected);
        }
    }
}

}  // namespace
}  // namespace ostrel::auth::plugin_oauth::token
