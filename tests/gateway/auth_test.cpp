/*
 * Runs the gateway's sign-in calls against a test gateway and checks both directions: the requests
 * it recorded and the values or errors decoded from its answers. The fixture supplies the gateway,
 * a client pointed at it and run, which drives a call to its result. Tests either install the
 * standard routes for an account or route a hand-made answer, which must happen before the call.
 * Failures are told apart by kind: one group for sending, one for decoding, one for refusals by
 * the server and one for a request that cannot be serialised.
 */
#include "gateway/auth.hpp"

#include <gtest/gtest.h>

#include "gateway/gateway_client_fixture.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/log_capture.hpp"

namespace ostrel::gateway {
namespace {

using testing::AuthRoutes;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::Response;
using Kind = GatewayError::Kind;

constexpr auto kSession = "sess_6f1d6a8e-5a0c-5e7b-9d0f-2b8c9e4a1f00";

class GatewayAuthTest : public testing::GatewayClientFixture {
protected:
    // Answers the PAT exchange with `body` as JSON.
    void answer_pat_with(std::string body) {
        // The handler runs later, when a request arrives, so it captures its own copy of the body.
        gateway.route("POST", "/v1/auth/ostrel/pat",
                      [body](const RecordedRequest&) { return Response{.status = 200, .headers = {}, .body = body}; });
    }

    testing::AuthAccount account;
};

TEST_F(GatewayAuthTest, PatExchangeSendsTheTokenAsBearerWithAnEmptyObject) {
    const AuthRoutes routes(gateway, account);
    // Started before the call, so that the log entries of the exchange are recorded.
    const LogCapture capture;
    const auto c = client();
    const auto result = run(pat_exchange(c, account.pat, kSession));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->token, "gw-1");
    EXPECT_EQ(result->ttl, 3600u);
    EXPECT_EQ(result->headers, (std::map<std::string, std::string>{{"x-session-id", kSession}}));

    const auto sent = gateway.requests_to("/v1/auth/ostrel/pat");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_EQ(sent[0].headers.get("content-type"), "application/json");
    EXPECT_EQ(sent[0].headers.get("authorization"), "Bearer " + account.pat);
    EXPECT_EQ(sent[0].headers.get("x-session-id"), kSession);

    const auto spans = capture.with_message("pat_exchange");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].field("session_id"), kSession);
    EXPECT_EQ(spans[0].field("endpoint"), "pat");
    EXPECT_EQ(spans[0].field("status"), "200");
    // Neither the token that was sent nor the one that came back may appear in a logged field,
    // also not as part of a longer value.
    for (const auto& event : capture.events()) {
        for (const auto& [name, value] : event.fields) {
            EXPECT_EQ(value.find(account.pat), std::string::npos) << name;
            EXPECT_EQ(value.find("gw-1"), std::string::npos) << name;
        }
    }
}

// The one-time code in the body is the sole credential here, so an authorization header must be
// absent, not merely empty.
TEST_F(GatewayAuthTest, SessionExchangesCarryTheCodeAndNoAuthorization) {
    const AuthRoutes routes(gateway, account);
    const auto c = client();
    const auto token = run(exchange_session(c, SessionExchangeRequest{account.code}, kSession));
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(token->token, "gw-1");
    const auto pat = run(exchange_session_pat(c, SessionPatRequest{account.code, std::nullopt}, kSession));
    ASSERT_TRUE(pat) << pat.error().text();
    EXPECT_EQ(pat->pat, account.device_pat);
    const auto named = run(exchange_session_pat(c, SessionPatRequest{account.code, "work laptop"}, kSession));
    ASSERT_TRUE(named) << named.error().text();

    const auto session = gateway.requests_to("/v1/auth/ostrel/session");
    ASSERT_EQ(session.size(), 1u);
    EXPECT_EQ(session[0].body, R"({"code":"one-time-code"})");
    const auto session_pat = gateway.requests_to("/v1/auth/ostrel/session-pat");
    ASSERT_EQ(session_pat.size(), 2u);
    EXPECT_EQ(session_pat[0].body, R"({"code":"one-time-code"})");
    // The device name is sent when given; without one the field is left out, as the body above
    // shows, and not sent as null.
    EXPECT_EQ(session_pat[1].body, R"({"code":"one-time-code","device_name":"work laptop"})");
    for (const auto& request : {session[0], session_pat[0], session_pat[1]}) {
        EXPECT_EQ(request.headers.get("authorization"), std::nullopt) << request.path;
        EXPECT_EQ(request.headers.get("content-type"), "application/json") << request.path;
        EXPECT_EQ(request.headers.get("x-session-id"), kSession) << request.path;
    }
}

// The endpoint label in the rejection says which of the two similar calls was refused.
TEST_F(GatewayAuthTest, BadCodeIsRejectedWithTheCallsLabel) {
    const AuthRoutes routes(gateway, account);
    const auto c = client();
    const auto token = run(exchange_session(c, SessionExchangeRequest{"wrong"}, kSession));
    ASSERT_FALSE(token);
    // An ASSERT, because the rejection details read next belong to this kind of error.
    ASSERT_EQ(token.error().kind(), Kind::Rejected);
    EXPECT_EQ(token.error().rejection()->endpoint, "session");
    const auto pat = run(exchange_session_pat(c, SessionPatRequest{"wrong", std::nullopt}, kSession));
    ASSERT_FALSE(pat);
    EXPECT_EQ(pat.error().rejection()->endpoint, "session-pat");
    EXPECT_EQ(pat.error().rejection()->status, 400);
}

// Authorised by a gateway token and not by a one-time code. The call takes no session, so no
// session header may be sent.
TEST_F(GatewayAuthTest, OAuthClientIsProvisionedWithoutSessionHeader) {
    const AuthRoutes routes(gateway, account);
    const auto c = client();
    const auto result = run(provision_oauth_client(c, "gw-7"));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->client_id, "hook-client-1");
    EXPECT_EQ(result->scopes, std::vector<std::string>{"hooks"});
    const auto sent = gateway.requests_to("/v1/auth/ostrel/oauth-client");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_EQ(sent[0].headers.get("authorization"), "Bearer gw-7");
    EXPECT_EQ(sent[0].headers.get("content-type"), "application/json");
    EXPECT_EQ(sent[0].headers.get("x-session-id"), std::nullopt);

    // A token the gateway does not know gives a rejection with status 401, not a decoding error.
    const auto refused = run(provision_oauth_client(c, "not-minted"));
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().kind(), Kind::Rejected);
    EXPECT_EQ(refused.error().rejection()->status, 401);
    EXPECT_EQ(refused.error().rejection()->endpoint, "oauth-client");
}

// Scopes may be missing and then read as an empty list, but the client secret is required.
TEST_F(GatewayAuthTest, OAuthClientAnswerIsReadStrictly) {
    const auto c = client();
    gateway.route("POST", "/v1/auth/ostrel/oauth-client", [](const RecordedRequest&) {
        return Response::json(200, {{"client_id", "a"}, {"client_secret", "s"}, {"token_endpoint", "https://t/x"}});
    });
    const auto without_scopes = run(provision_oauth_client(c, "gw-1"));
    ASSERT_TRUE(without_scopes) << without_scopes.error().text();
    EXPECT_TRUE(without_scopes->scopes.empty());

    // Routes the same method and path again, so the second call gets this answer in place of the
    // first.
    gateway.route("POST", "/v1/auth/ostrel/oauth-client", [](const RecordedRequest&) {
        return Response::json(200, {{"client_id", "a"}, {"token_endpoint", "https://t/x"}});
    });
    const auto without_secret = run(provision_oauth_client(c, "gw-1"));
    ASSERT_FALSE(without_secret);
    // A kind of its own, apart from the AuthDecode of the token exchanges, with its own message
    // prefix.
    EXPECT_EQ(without_secret.error().kind(), Kind::OAuthClientDecode);
    EXPECT_EQ(without_secret.error().text(),
              "malformed oauth-client response: error decoding response body: missing field `client_secret`");
}

TEST_F(GatewayAuthTest, AuthResponseDecoding) {
    struct Case {
        std::string body;
        std::optional<std::string> error;  // the AuthDecode text; none when it decodes
    };
    // The lifetime is an unsigned integer: 0 passes, -1 and 3.5 do not. In the raw strings \t and
    // \n are JSON escapes, so the decoded header value holds a real tab, which is allowed, or a
    // newline, which is not. A repeated field is refused instead of letting the last one win.
    const std::vector<Case> cases = {
        {R"({"token":"t","ttl":0})", std::nullopt},
        {R"({"token":"t","ttl":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"token":"t","ttl":3.5})", "invalid type: floating point `3.5`, expected u64"},
        {R"({"token":"t","ttl":1,"headers":{"X-Trace-Id":"a\tb"}})", std::nullopt},
        {R"({"token":"t","ttl":1,"headers":{"x-a":"one\ntwo"}})", "invalid header value: x-a"},
        {R"({"token":"t","ttl":1,"headers":{"bad name":"v"}})", "invalid header name: bad name"},
        {R"({"token":"t","token":"u","ttl":1})", "duplicate field `token`"},
        {R"({"ttl":1})", "missing field `token`"},
        {"", std::nullopt},
    };
    const auto c = client();
    for (const auto& [body, error] : cases) {
        answer_pat_with(body);
        const auto result = run(pat_exchange(c, account.pat, kSession));
        // The empty body has no text in the table but must fail too. It is tested first, as the
        // last branch would expect it to decode; only the kind of its error is compared.
        if (body.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), Kind::AuthDecode);
        } else if (error) {
            ASSERT_FALSE(result) << body;
            EXPECT_EQ(result.error().kind(), Kind::AuthDecode) << body;
            EXPECT_EQ(result.error().text(), "malformed gateway response: error decoding response body: " + *error)
                << body;
        } else {
            ASSERT_TRUE(result) << body << ": " << result.error().text();
        }
    }
    answer_pat_with(R"({"token":"t","ttl":1,"headers":{"X-Trace-Id":"a\tb"}})");
    const auto mixed = run(pat_exchange(c, "p", kSession));
    ASSERT_TRUE(mixed);
    // Header names are put in lower case, while values keep their tab.
    EXPECT_EQ(mixed->headers, (std::map<std::string, std::string>{{"x-trace-id", "a\tb"}}));
    answer_pat_with(R"({"token":"t","ttl":1})");
    const auto bare = run(pat_exchange(c, "p", kSession));
    ASSERT_TRUE(bare);
    // An answer without headers gives an empty map, not an error.
    EXPECT_TRUE(bare->headers.empty());
}

// Nothing is expected to listen on this local port, so sending fails before there is an answer to
// judge. Both session exchanges share one kind; the other two calls have their own.
TEST_F(GatewayAuthTest, SendFailuresUseEachCallsRequestVariant) {
    const GatewayClient c{"http://127.0.0.1:1", make_client()};
    EXPECT_EQ(run(pat_exchange(c, "p", kSession)).error().kind(), Kind::PatRequest);
    EXPECT_EQ(run(exchange_session(c, {"x"}, kSession)).error().kind(), Kind::PostRequest);
    EXPECT_EQ(run(exchange_session_pat(c, {"x", std::nullopt}, kSession)).error().kind(), Kind::PostRequest);
    EXPECT_EQ(run(provision_oauth_client(c, "t")).error().kind(), Kind::OAuthClientRequest);
}

// These two bytes are not valid UTF-8 and so cannot become a JSON string. The empty request list
// proves that the call stopped before it reached the network.
TEST_F(GatewayAuthTest, UnserialisableCodeFailsBeforeSending) {
    const auto c = client();
    const auto result = run(exchange_session(c, SessionExchangeRequest{"\xff\xfe"}, kSession));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::Serialize);
    EXPECT_TRUE(gateway.requests().empty());
}

}  // namespace
}  // namespace ostrel::gateway
