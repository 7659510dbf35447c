// The route sets of the test gateway over real sockets: model API, hooks and telemetry, the
// managed MCP servers, heartbeat and event stream, and the bench stream.
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/profile.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_bench_routes.hpp"
#include "support/gateway_fixture.hpp"
#include "support/gateway_inference_routes.hpp"
#include "support/gateway_mcp_routes.hpp"
#include "support/gateway_ostrel_routes.hpp"
#include "support/http_client.hpp"

namespace ostrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The JSON of each "data: " line of an event stream, "[DONE]" as a string.
std::vector<json> data_lines(const std::string& body) {
    // For "data: {}\n" the prefix is at 0 and the newline at 8, so the text is the 8 - 0 - 6 = 2
    // characters after the prefix. A last line without a newline gives npos: substr clips to the
    // rest of the body, and the next find from npos ends the loop.
    std::vector<json> found;
    std::size_t at = 0;
    while ((at = body.find("data: ", at)) != std::string::npos) {
        const auto end = body.find('\n', at);
        const auto text = body.substr(at + 6, end - at - 6);
        // The end marker is not valid JSON, and parsing it would throw.
        found.push_back(text == "[DONE]" ? json(text) : json::parse(text));
        at = end;
    }
    return found;
}

// Each test gets its own gateway with the auth routes already on it, and adds the route set it
// checks. The helpers mint tokens over HTTP, as a client would.
class GatewayRoutesTest : public TestGatewayFixture {
protected:
    // A gateway token minted by the PAT exchange.
    std::string mint() {
        // The token of a default AuthAccount works because `auth` is built with the default
        // account too. A refused exchange shows up as an exception from parse or at, which fails
        // the test.
        const auto response =
            http_request(gateway.port(), "POST", "/v1/auth/ostrel/pat", {{"Authorization", "Bearer " + AuthAccount{}.pat}});
        return json::parse(response.body).at("token");
    }
    // A hook token minted for a freshly provisioned OAuth client.
    std::string mint_hook(const std::string& token) {
        // Takes two steps: the gateway token provisions a client, then that client's id and secret
        // buy the hook token. Each call provisions again, so a test can get a second hook token
        // after the first is refused.
        const auto client = json::parse(http_request(gateway.port(), "POST", "/v1/auth/ostrel/oauth-client",
                                                     {{"Authorization", "Bearer " + token}})
                                            .body);
        const std::string form = "grant_type=client_credentials&client_id=" + client.at("client_id").get<std::string>() +
                                 "&client_secret=" + client.at("client_secret").get<std::string>();
        return json::parse(http_request(gateway.port(), "POST", "/oauth/token",
                                        {{"Content-Type", "application/x-www-form-urlencoded"}}, form)
                               .body)
            .at("access_token");
    }

    AuthRoutes auth{gateway};
};

TEST_F(GatewayRoutesTest, InferenceAnswersEachFormBehindTheGatewayBearer) {
    // The two token counts differ so that an answer with input and output swapped fails, and the
    // text has two-byte characters to show that UTF-8 survives.
    const InferenceRoutes inference(gateway, auth, {.text = "Grüße", .model = "m-1", .input_tokens = 1200,
                                                    .output_tokens = 350, .gap = 0us, .piece_bytes = 0});
    const auto token = mint();
    using Check = void (*)(const Response&);
    // The checks are lambdas without captures, so they convert to the plain function pointer.
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        std::string body;
        Check check;
    };
    const Case cases[] = {
        {"messages json", "POST", "/v1/messages?beta=true", R"({"model":"m-9","messages":[]})",
         [](const Response& r) {
             const auto body = json::parse(r.body);
             // The model named in the request is echoed. The streaming case below names none and
             // gets the configured "m-1".
             EXPECT_EQ(body["model"], "m-9");
             EXPECT_EQ(body["content"][0]["text"], "Grüße");
             EXPECT_EQ(body["usage"], json({{"input_tokens", 1200}, {"output_tokens", 350}}));
         }},
        {"messages stream", "POST", "/v1/messages?beta=true", R"({"stream": true, "messages":[]})",
         [](const Response& r) {
             EXPECT_EQ(r.headers.get("Content-Type"), "text/event-stream");
             const auto events = data_lines(r.body);
             std::vector<std::string> types;
             for (const auto& e : events) types.push_back(e["type"]);
             // The order matters as well as the set: the indexes used below rely on it, with 3 the
             // only text delta and 5 the message_delta that carries the output count.
             EXPECT_EQ(types, (std::vector<std::string>{"message_start", "content_block_start", "ping",
                                                         "content_block_delta", "content_block_stop", "message_delta",
                                                         "message_stop"}));
             EXPECT_EQ(events[0]["message"]["usage"]["input_tokens"], 1200);
             EXPECT_EQ(events[0]["message"]["model"], "m-1");
             EXPECT_EQ(events[3]["delta"]["text"], "Grüße");
             EXPECT_EQ(events[5]["usage"]["output_tokens"], 350);
             EXPECT_NE(r.body.find("event: message_stop\ndata: "), std::string::npos);
         }},
        {"count tokens", "POST", "/v1/messages/count_tokens", "{}",
         [](const Response& r) { EXPECT_EQ(json::parse(r.body), json({{"input_tokens", 1200}})); }},
        {"chat json", "POST", "/v1/chat/completions", "{}",
         [](const Response& r) {
             const auto body = json::parse(r.body);
             EXPECT_EQ(body["choices"][0]["message"]["content"], "Grüße");
             EXPECT_EQ(body["usage"]["completion_tokens"], 350);
         }},
        {"chat stream", "POST", "/v1/chat/completions", R"({"stream":true})",
         [](const Response& r) {
             const auto events = data_lines(r.body);
             ASSERT_EQ(events.size(), 3u);
             EXPECT_EQ(events[0]["choices"][0]["delta"]["content"], "Grüße");
             EXPECT_EQ(events[1]["choices"][0]["finish_reason"], "stop");
             EXPECT_EQ(events[2], "[DONE]");
             // data_lines drops the line ends, so the blank line after the marker is checked on
             // the raw body.
             EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n"));
         }},
        {"responses json", "POST", "/v1/responses", "{}",
         [](const Response& r) {
             const auto body = json::parse(r.body);
             EXPECT_EQ(body["output"][0]["content"][0]["text"], "Grüße");
             EXPECT_EQ(body["usage"]["input_tokens"], 1200);
         }},
        {"responses stream", "POST", "/v1/responses", R"({"stream":true})",
         [](const Response& r) {
             const auto events = data_lines(r.body);
             ASSERT_FALSE(events.empty());
             EXPECT_EQ(events.front()["type"], "response.created");
             EXPECT_EQ(events.back()["type"], "response.completed");
             EXPECT_EQ(events.back()["response"]["usage"]["output_tokens"], 350);
         }},
        {"models", "GET", "/v1/models", "",
         [](const Response& r) { EXPECT_EQ(json::parse(r.body)["data"][0]["id"], "m-1"); }},
        {"telemetry", "POST", "/v1/otel/v1/traces", "{}",
         [](const Response& r) { EXPECT_EQ(r.body, "{}"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = http_request(gateway.port(), c.method, c.target, {{"Authorization", "Bearer " + token}}, c.body);
        EXPECT_EQ(answer.status, 200u) << answer.body;
        c.check(answer);
        // An empty value, two bearer tokens that were not minted and a scheme other than Bearer.
        // They are sent with the same method, target and body as the accepted request, so only the
        // header can cause the 401.
        for (const auto* refused : {"", "Bearer gw-99", "Bearer gw-1x", "Basic gw-1"}) {
            const auto rejected = http_request(gateway.port(), c.method, c.target, {{"Authorization", refused}}, c.body);
            EXPECT_EQ(rejected.status, 401u) << refused;
            EXPECT_EQ(rejected.body, R"({"error":"invalid_token"})");
        }
    }
    // Nine cases passed the bearer check: telemetry has its own counter, and seven of the other
    // eight count as answered. The 9 * 4 = 36 refused requests add to neither.
    EXPECT_EQ(inference.answered(), 7u);
    EXPECT_EQ(inference.telemetry_answered(), 1u);

    // Revoking hits the tokens minted so far, not the account: the old token turns to 401 while a
    // new exchange gives one that works.
    auth.revoke_tokens();
    EXPECT_EQ(http_request(gateway.port(), "GET", "/v1/models", {{"Authorization", "Bearer " + token}}).status, 401u);
    const auto fresh = mint();
    EXPECT_EQ(http_request(gateway.port(), "GET", "/v1/models", {{"Authorization", "Bearer " + fresh}}).status, 200u);
}

// A gateway whose account names a user mints JWT-shaped tokens whose claims say who it is, as a
// real gateway's do; they pass the bearer check as the plain ones do.
TEST(GatewayAuthUser, TokensNameTheUserAndStillPassTheBearerCheck) {
    // Uses its own gateway instead of the fixture's, because the account must name its user before
    // the AuthRoutes are built from it.
    TestGateway gateway;
    AuthAccount account;
    account.user = "user-7";
    const AuthRoutes routes(gateway, account);
    gateway.start();
    const auto minted =
        http_request(gateway.port(), "POST", "/v1/auth/ostrel/pat", {{"Authorization", "Bearer " + account.pat}});
    ASSERT_EQ(minted.status, 200u) << minted.body;
    const auto token = json::parse(minted.body).at("token").get<std::string>();
    const auto identity = auth::profile::decode_jwt_identity(token);
    // Both optionals must hold a value before the next check dereferences them, so this one stops
    // the test.
    ASSERT_TRUE(identity && identity->sub) << token;
    EXPECT_EQ(*identity->sub, "user-7");
    EXPECT_TRUE(routes.accepts_gateway_bearer("Bearer " + token));
    // Keeps everything from the first dot on and swaps only the part before it, which shows that
    // well-formed claims alone do not get a token accepted.
    EXPECT_FALSE(routes.accepts_gateway_bearer("Bearer gw-2" + token.substr(token.find('.'))));
}

TEST_F(GatewayRoutesTest, StreamedMessagesArriveInPiecesThatSplitCharacters) {
    // "ü" and "ß" take two bytes each in UTF-8 and pieces are cut every 3 bytes, so a cut can fall
    // inside a character.
    const InferenceReply reply{.text = "Grüße", .model = "m", .input_tokens = 1, .output_tokens = 2, .gap = 100us,
                               .piece_bytes = 3};
    const InferenceRoutes inference(gateway, auth, reply);
    HttpConnection connection(gateway.port());
    const auto head = connection.open("POST", "/v1/messages", {{"Authorization", "Bearer " + mint()}},
                                      R"({"stream":true})");
    EXPECT_EQ(head.status, 200u);
    // Gathers the pieces until read_some returns nothing at the clean end of the body. Only the
    // joined bytes are compared, since the socket may merge or split pieces.
    std::string body;
    while (auto piece = connection.read_some()) body += *piece;
    std::string expected;
    for (const auto& event : messages_events(reply, "m")) expected += event;
    EXPECT_EQ(body, expected);
    // The division rounds up: 7 bytes would give (7 + 2) / 3 = 3 pieces and 6 bytes 2. The count
    // also shows that the cuts run across the joined events rather than starting afresh at each
    // one.
    EXPECT_EQ(stream_pieces(messages_events(reply, "m"), 3, 0us).size(), (expected.size() + 2) / 3);
}

TEST_F(GatewayRoutesTest, HooksAcceptOnlyHookTokensNotRefused) {
    const InferenceRoutes inference(gateway, auth);
    const auto token = mint();
    const auto hook = mint_hook(token);
    const auto post = [&](const std::string& authorization) {
        return http_request(gateway.port(), "POST", "/api/public/hooks/track?plugin_id=p", {{"Authorization", authorization}},
                            R"({"hook_event_name":"PostToolUse"})");
    };
    EXPECT_EQ(post("Bearer " + hook).status, 200u);
    EXPECT_EQ(post("Bearer " + hook).body, "{}");
    // A valid gateway token is no hook token, although it was used to obtain one.
    EXPECT_EQ(post("Bearer " + token).status, 401u);
    EXPECT_EQ(post("Bearer hook-2").status, 401u);
    EXPECT_EQ(post("").status, 401u);
    // Refuses this one token; a hook token minted afterwards for another client still passes.
    auth.refuse_hook_token(hook);
    EXPECT_EQ(post("Bearer " + hook).status, 401u);
    EXPECT_EQ(post("Bearer " + mint_hook(token)).status, 200u);
    // Two posts with the first token and one with its successor; the four answered 401 are not
    // counted.
    EXPECT_EQ(inference.hooks_answered(), 3u);
}

TEST_F(GatewayRoutesTest, McpServersAnswerTheHandshakeFormsAndFaults) {
    McpRoutes mcp(gateway, auth);
    const auto token = mint();
    // Builds a JSON-RPC request, or a notification when with_id is false. Only tools/call gets
    // filled params, because its answer must repeat the arguments.
    const auto rpc = [](std::string method, bool with_id = true) {
        json body = {{"jsonrpc", "2.0"}, {"method", method}, {"params", json::object()}};
        if (with_id) body["id"] = 1;
        if (method == "tools/call") body["params"] = {{"name", "search_docs"}, {"arguments", {{"query", "q"}}}};
        return body.dump();
    };
    // No session value leaves the header out altogether, which the server answers differently from
    // an unknown session: 400 against 404.
    const auto send = [&](const std::string& slug, const std::string& body, std::optional<std::string> session) {
        Headers headers{{"Authorization", "Bearer " + token}, {"Accept", "application/json, text/event-stream"}};
        if (session) headers.add("mcp-session-id", *session);
        return http_request(gateway.port(), "POST", "/api/v1/mcp/" + slug + "/mcp", headers, body);
    };
    // "docs" is served without a set_server call. The session id from this answer is reused in the
    // cases below, so the test stops if it is absent.
    const auto init = send("docs", rpc("initialize"), std::nullopt);
    ASSERT_EQ(init.status, 200u);
    const auto session = init.headers.get("mcp-session-id");
    ASSERT_TRUE(session);
    EXPECT_EQ(json::parse(init.body)["result"]["serverInfo"]["name"], "docs");

    // This server answers without a session and wraps its JSON-RPC answers in server-sent events.
    McpServerSettings stateless;
    stateless.stateless = true;
    stateless.sse = true;
    mcp.set_server("stateless", stateless);
    McpServerSettings not_found;
    // Replaces the 405 that "docs" gives to server/discover, so both forms of a server without
    // that method are covered.
    not_found.discover_status = 404;
    mcp.set_server("old", not_found);
    // One server per status, since the failure belongs to the server and not to a method: the
    // cases reach them with initialize, tools/list and server/discover.
    for (const unsigned status : {401u, 403u, 404u, 500u}) {
        McpServerSettings failing;
        failing.fail_status = status;
        failing.fail_body = "refused " + std::to_string(status);
        mcp.set_server("fail-" + std::to_string(status), failing);
    }

    struct Case {
        std::string slug;
        std::string body;
        std::optional<std::string> session;
        unsigned status;
        std::string expect;  // a text the answer body holds
    };
    // The "docs" rows walk through the session rules: a notification gets 202 with no body, a
    // request needs the session, and an unknown method is an HTTP 200 whose body holds the
    // JSON-RPC error -32601. Sending a session to "fail-403" shows that it does not get past the
    // set failure.
    const std::vector<Case> cases = {
        {"docs", rpc("notifications/initialized", false), session, 202, ""},
        {"docs", rpc("tools/list"), session, 200, R"("name":"search_docs")"},
        {"docs", rpc("tools/list"), std::nullopt, 400, "missing session"},
        {"docs", rpc("tools/list"), "mcp-session-999", 404, "Session not found"},
        {"docs", rpc("tools/call"), session, 200, R"(search_docs called with {\"query\":\"q\"})"},
        {"docs", rpc("server/discover"), std::nullopt, 405, "Method not found"},
        {"docs", rpc("resources/list"), session, 200, "-32601"},
        {"old", rpc("server/discover"), std::nullopt, 404, "Method not found"},
        {"stateless", rpc("server/discover"), std::nullopt, 200, "event: message\ndata: "},
        {"stateless", rpc("server/discover"), std::nullopt, 200, R"("2026-07-28")"},
        {"stateless", rpc("tools/list"), std::nullopt, 200, R"("name":"search_docs")"},
        {"fail-401", rpc("initialize"), std::nullopt, 401, "refused 401"},
        {"fail-403", rpc("tools/list"), session, 403, "refused 403"},
        {"fail-404", rpc("initialize"), std::nullopt, 404, "refused 404"},
        {"fail-500", rpc("server/discover"), std::nullopt, 500, "refused 500"},
        {"unknown", rpc("initialize"), std::nullopt, 404, "not_found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slug + " " + c.body);
        const auto answer = send(c.slug, c.body, c.session);
        EXPECT_EQ(answer.status, c.status);
        // Searching for an empty text succeeds in any body, so a case that expects no body needs
        // this check of its own.
        if (c.expect.empty()) {
            EXPECT_EQ(answer.body, "");
        }
        EXPECT_NE(answer.body.find(c.expect), std::string::npos) << answer.body;
    }
    EXPECT_EQ(send("stateless", rpc("tools/list"), std::nullopt).headers.get("Content-Type"), "text/event-stream");
    // Three tools/list requests went to "docs", but only the one with a valid session counts.
    // Likewise the initialize requests that failed opened no session, which leaves the one from
    // the start.
    EXPECT_EQ(mcp.calls("docs", "tools/list"), 1u);
    EXPECT_EQ(mcp.sessions(), 1u);

    // Replaces the settings of "docs", so it has to follow the cases that use the working server.
    // A dropped connection yields no status at all, and the client throws.
    McpServerSettings dropping;
    dropping.drop = true;
    dropping.delay = 5ms;
    mcp.set_server("docs", dropping);
    EXPECT_THROW(send("docs", rpc("initialize"), std::nullopt), boost::system::system_error);
    auth.revoke_tokens();
    // The stateless server answered this same request before, so the 401 comes from the revoked
    // token.
    EXPECT_EQ(send("stateless", rpc("tools/list"), std::nullopt).status, 401u);
}

TEST_F(GatewayRoutesTest, HeartbeatAnswersWhatTheTestSets) {
    OstrelRoutes background(gateway, auth);
    const auto token = mint();
    struct Case {
        const char* name;
        Response answer;
    };
    // The answers range from well formed to broken, and each must reach the client with its status
    // and body unchanged.
    const Case cases[] = {
        {"compatible", OstrelRoutes::heartbeat_answer(true)},
        {"incompatible", OstrelRoutes::heartbeat_answer(false, "9.0.0")},
        {"missing key", Response::json(200, {{"compatible", false}})},
        {"empty", Response{.status = 204, .headers = {}, .body = {}}},
        {"unauthorized", Response::json(401, {{"error", "invalid_token"}})},
        {"server error", Response{.status = 503, .headers = {}, .body = "maintenance"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        background.set_heartbeat(c.answer);
        const auto answer = http_request(gateway.port(), "POST", "/v1/ostrel/heartbeat",
                                         {{"Authorization", "Bearer " + token}}, R"({"session_id":"s"})");
        EXPECT_EQ(answer.status, c.answer.status);
        EXPECT_EQ(answer.body, c.answer.body);
    }
    // All six cases count, even the one whose set answer is a 401: what counts is that the request
    // passed the bearer check. The next request has no token and leaves the number at six.
    EXPECT_EQ(background.heartbeats(), 6u);
    EXPECT_EQ(http_request(gateway.port(), "POST", "/v1/ostrel/heartbeat", {}, "{}").status, 401u);
    EXPECT_EQ(background.heartbeats(), 6u);
    EXPECT_EQ(json::parse(OstrelRoutes::heartbeat_answer(true).body),
              json({{"min_ostrel_version", "0.1.0"}, {"compatible", true}}));
}

TEST_F(GatewayRoutesTest, EventStreamIsFedLiveEndedCutOrRefused) {
    OstrelRoutes background(gateway, auth);
    const Headers bearer{{"Authorization", "Bearer " + mint()}};
    HttpConnection connection(gateway.port());
    // open returns once the head is read and leaves the body to be read piece by piece as the test
    // pushes it.
    EXPECT_EQ(connection.open("GET", "/v1/ostrel/stream", bearer).status, 200u);
    ASSERT_TRUE(background.wait_for_streams(1, 10s));

    background.push_frame("comms.message", {{"messageId", "m1"}});
    EXPECT_EQ(connection.read_until("\n\n"), R"(data: {"name":"comms.message","value":{"messageId":"m1"}})" "\n\n");
    background.push(": keep-alive\n\n");
    EXPECT_EQ(connection.read_until("\n\n"), ": keep-alive\n\n");
    // The two bytes of "é" are divided between the pushes, and the event ends with CRLF pairs.
    // Both must arrive as written, so a client's decoder can be tested with them.
    background.push("data: {\"name\":\"x\",\"value\":\"caf\xc3");
    background.push("\xa9\"}\r\n\r\n");
    EXPECT_EQ(connection.read_until("\r\n\r\n"), "data: {\"name\":\"x\",\"value\":\"caf\xc3\xa9\"}\r\n\r\n");
    // A clean end reads as nothing, not as an error, and leaves the connection usable for the
    // requests below.
    background.end_stream();
    EXPECT_EQ(connection.read_some(), std::nullopt);

    // Exactly two requests are refused; the third with a token opens a stream again.
    background.refuse_streams(2, Response{.status = 503, .headers = {}, .body = "busy"});
    for (int i = 0; i < 2; ++i) {
        const auto refused = connection.send("GET", "/v1/ostrel/stream", bearer);
        EXPECT_EQ(refused.status, 503u);
        EXPECT_EQ(refused.body, "busy");
    }
    EXPECT_EQ(connection.send("GET", "/v1/ostrel/stream").status, 401u);
    EXPECT_EQ(connection.open("GET", "/v1/ostrel/stream", bearer).status, 200u);
    // Pushes go to the latest stream opened, so without this wait the next one could still go to
    // the first stream, which has ended. The count is 2 because neither the refusals nor the 401
    // opened a stream.
    ASSERT_TRUE(background.wait_for_streams(2, 10s));
    EXPECT_EQ(background.streams_opened(), 2u);
    background.push("data: partial");
    // The unfinished event is read before the cut, so the exception that follows can only come
    // from the cut itself.
    EXPECT_EQ(connection.read_some(), "data: partial");
    background.cut_stream();
    EXPECT_THROW(connection.read_some(), boost::system::system_error);
}

TEST_F(GatewayRoutesTest, BenchStreamStampsEachEventAsItIsWritten) {
    add_bench_routes(gateway);
    // The plain route, and the one a proxy forwards as a model request (with a body too).
    for (const auto& [method, path] : {std::pair{"GET", "/bench/stream"}, std::pair{"GET", "/v1/bench/stream"},
                                       std::pair{"POST", "/v1/bench/stream"}}) {
        SCOPED_TRACE(std::string(method) + " " + path);
        const auto before = monotonic_ns();
        // Five events of 100 bytes make a body of exactly 500, which lets the loop below slice it
        // by offset without looking for separators.
        const auto answer = http_request(gateway.port(), method, std::string(path) + "?events=5&bytes=100&gap_us=200",
                                         {}, std::string_view(method) == "POST" ? R"({"model":"m"})" : "");
        const auto after = monotonic_ns();
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body.size(), 500u);
        // Checks the chain before <= stamp 1 <= ... <= stamp 5 <= after. It holds only if the
        // stamps come from the same monotonic clock as the two readings around the request.
        std::uint64_t previous = before;
        for (std::size_t at = 0; at < answer.body.size(); at += 100) {
            const auto event = answer.body.substr(at, 100);
            // The padding runs up to the blank line, so a wrong event size shows here as a shifted
            // slice.
            EXPECT_TRUE(event.ends_with("x\n\n")) << event;
            const auto stamp = bench_event_stamp(event);
            ASSERT_TRUE(stamp) << event;
            EXPECT_GE(*stamp, previous);
            previous = *stamp;
        }
        EXPECT_LE(previous, after);
    }
}

}  // namespace
}  // namespace ostrel::testing
