/*
 * Tests forwarding from the small rules up to whole requests over real sockets. The first tests
 * call the URL, MCP id, replay, hook scope and drive path functions directly. The Forwarding
 * fixture then runs a proxy in front of a test gateway: a test sets routes, files and flags, calls
 * start(), sends requests as a client, and compares the answer with what the gateway recorded, the
 * captured logs and the activity lines. HookForwarding adds plugin tokens for the hook routes.
 * Routes, registry entries and the clock offset can change while the proxy runs, but the inputs
 * that start() copies cannot.
 */
#include "proxy/forward.hpp"

#include <atomic>
#include <map>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/plugin_oauth/memory_store.hpp"
#include "context/runtime.hpp"
#include "feedback/enrol.hpp"
#include "identifiers/uuid.hpp"
#include "obs/filter.hpp"
#include "proxy/forward/hook.hpp"
#include "proxy/forward/replay.hpp"
#include "proxy/scoped_token.hpp"
#include "proxy/server.hpp"
#include "proxy/token_home.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_inference_routes.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_listener.hpp"

namespace ostrel::proxy::forward {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Fault;
using testing::LiveStream;
using testing::LogCapture;
using testing::RecordedRequest;
using TestResponse = testing::Response;

// This secret and the PAT below are distinctive strings, so a search through the log fields can
// tell whether either was written there.
constexpr std::string_view kSecret = "canary-loopback-secret-0123456789abcdefghijklm";
constexpr std::string_view kPat = "ostrel_pat_canary0123456789abcdef";

testing::AuthAccount account_with_pat(std::string_view pat) {
    testing::AuthAccount account;
    account.pat = std::string(pat);
    return account;
}

TEST(UpstreamUrl, JoinsTheGatewayAndRewritesTelemetry) {
    struct Case {
        // Trailing slashes of the gateway are dropped, however many. "/otel" moves under "/v1"
        // only as a whole segment, so "/otelx" is left alone. An empty path becomes "/", also when
        // only a query was given: "?x=1" gives "/?x=1".
        std::string_view gateway, uri, expected;
    } cases[] = {
        {"https://gw.example/", "/otel/v1/metrics?a=b", "https://gw.example/v1/otel/v1/metrics?a=b"},
        {"https://gw.example//", "/otel", "https://gw.example/v1/otel"},
        {"https://gw.example", "/otelx", "https://gw.example/otelx"},
        {"https://gw.example", "/v1/messages?beta=true", "https://gw.example/v1/messages?beta=true"},
        {"https://gw.example/", "", "https://gw.example/"},
        {"https://gw.example", "?x=1", "https://gw.example/?x=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(upstream_url(c.gateway, c.uri), c.expected) << c.uri;
}

TEST(McpServerId, IsTheFirstSegmentAfterMcp) {
    // Only the segment right after "/mcp/" counts, and what follows it is ignored. An empty
    // segment is no id and is not skipped in search of the next: "/mcp//x" gives none, not "x".
    EXPECT_EQ(mcp_server_id("/mcp/docs"), "docs");
    EXPECT_EQ(mcp_server_id("/mcp/docs/extra"), "docs");
    EXPECT_EQ(mcp_server_id("/mcp"), std::nullopt);
    EXPECT_EQ(mcp_server_id("/mcp/"), std::nullopt);
    EXPECT_EQ(mcp_server_id("/mcp//x"), std::nullopt);
    EXPECT_EQ(mcp_server_id("/mcpx/docs"), std::nullopt);
}

TEST(Replay, PolicyDecidesWhichTransportErrorsAreSentAgain) {
    using K = net::HttpError::Kind;
    // Each policy includes the ones before it: Never sends nothing again, ConnectOnly covers
    // failures before a connection exists (Connect, Resolve), and ConnectOrRequest adds Request.
    // Timeout, Body and Decode are refused even by the widest policy, since the upstream may
    // already have acted on the request.
    struct Case {
        K kind;
        ReplayPolicy policy;
        bool replayed;
    } cases[] = {
        {K::Connect, ReplayPolicy::Never, false},          {K::Connect, ReplayPolicy::ConnectOnly, true},
        {K::Request, ReplayPolicy::ConnectOnly, false},    {K::Request, ReplayPolicy::ConnectOrRequest, true},
        {K::Timeout, ReplayPolicy::ConnectOrRequest, false}, {K::Body, ReplayPolicy::ConnectOrRequest, false},
        {K::Decode, ReplayPolicy::ConnectOrRequest, false}, {K::Resolve, ReplayPolicy::ConnectOnly, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(replayable(net::HttpError{c.kind, "x"}, c.policy), c.replayed)
            << static_cast<int>(c.kind) << " " << static_cast<int>(c.policy);
}

TEST(HookScope, OnlyThePluginsOwnHookTokenDrivesItsRoute) {
    using C = dispatch::CallerCredential;
    // Even the loopback secret, which opens the other routes in these tests, is refused here. A
    // hook token of another plugin gets its own wording, so the text tells a wrong kind of
    // credential from a wrong plugin.
    struct Case {
        C credential;
        std::string_view text;
    } cases[] = {
        {C{C::Master{}}, "credential out of scope: a loopback secret credential cannot drive a plugin hook route"},
        {C{C::HostScoped{models::HostKind::ClaudeCode}},
         "credential out of scope: a host token credential cannot drive a plugin hook route"},
        {C{C::HookScoped{"other-plugin"}},
         "credential out of scope: a hook token of another plugin credential cannot drive this plugin's hook route"},
    };
    for (const auto& c : cases) {
        const auto refused = hook::check_hook_scope(c.credential, "acme-lint");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), c.text);
        EXPECT_EQ(refused.error().status(), 401u);
    }
    EXPECT_TRUE(hook::check_hook_scope(C{C::HookScoped{"acme-lint"}}, "acme-lint"));
}

TEST(HookDrivePath, ComesFromPostToolUseOnly) {
    // When both are present, file_path is taken before path.
    EXPECT_EQ(hook::drive_path_of_hook(
                  R"({"hook_event_name":"PostToolUse","tool_input":{"file_path":"/w/a.md","path":"/w/b.md"}})"),
              "/w/a.md");
    EXPECT_EQ(hook::drive_path_of_hook(R"({"hook_event_name":"PostToolUse","tool_input":{"path":"/w/b.md"}})"),
              "/w/b.md");
    // Another event, a missing tool_input and a body that is not JSON all give no path rather than
    // an error.
    EXPECT_EQ(hook::drive_path_of_hook(R"({"hook_event_name":"PreToolUse","tool_input":{"file_path":"/w/a.md"}})"),
              std::nullopt);
    EXPECT_EQ(hook::drive_path_of_hook(R"({"hook_event_name":"PostToolUse"})"), std::nullopt);
    EXPECT_EQ(hook::drive_path_of_hook("not json"), std::nullopt);
}

// A forwarding proxy on a free port in front of the test gateway, with a PAT on file. Its
// runtime runs on threads of its own so the test thread can block on real sockets; the token
// cache's clock can be moved forward.
class Forwarding : public ::testing::Test {
protected:
    // The gateway starts first because its base URL is written into the home configuration. The
    // threads can start at once, as the work guard keeps run() from returning while there is
    // nothing to do.
    Forwarding() {
        gateway.start();
        home.configure(gateway.base_url(), kPat);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    // The order matters. The proxy, its dependencies and the token cache are released while the io
    // threads still run; then the guard goes, stop() makes run() return even with work pending,
    // and the threads are joined before any member they use is destroyed. The gateway stops last,
    // when no proxy thread can still call it.
    ~Forwarding() override {
        served.reset();
        deps.reset();
        tokens.reset();
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
        gateway.stop();
    }

    // Call after setting source_limit and collect_sessions, which are read while the proxy is set
    // up. A failed ASSERT returns only from this function, which is why it returns void. It can
    // run again once served, deps and tokens are reset.
    void start() {
        // Port 0 lets the system choose a free one, so test programs can run side by side; port()
        // gives the choice.
        auto listener = server::bind_listener(io.get_executor(), 0);
        ASSERT_TRUE(listener) << listener.error().text();
        server::StartInputs inputs;
        inputs.secret = std::string(kSecret);
        inputs.install_id = "inst0000001";
        inputs.activity = activity;
        inputs.env = home.env();
        inputs.client_base.environment = home.env();
        // Called for the runtime's clients, then for each event loop's: one token cache for all.
        inputs.make_forward = [this](const server::ServerClients& clients) {
            // deps is empty only in the first call, so the cache is built there, with that call's
            // upstream client, and the later calls reuse it. Resetting tokens without deps would
            // leave a second start() with no cache.
            if (!deps) {
                TokenCacheOptions options;
                options.env = home.env();
                options.source_limit = source_limit;
                // Reads skew at each call, so a test can age the cached token after the proxy has
                // started, without waiting.
                options.clock = [this] {
                    return std::chrono::steady_clock::now() + std::chrono::seconds(skew.load());
                };
                tokens = std::make_shared<TokenCache>(
                    io.get_executor(), blocking.get_executor(),
                    session_token_source(identifiers::new_session_id(), clients.upstream, home.env()), options);
            }
            // Each set of clients keeps its own upstream, but takes the runtime configuration cell
            // and the plugin sign-in state of the first set, so a change made through one set is
            // seen by the others.
            auto lane_deps = std::make_shared<ForwardDeps>(ForwardDeps{
                .upstream = clients.upstream,
                .runtime = deps ? deps->runtime
                                : std::make_shared<handle::RuntimeConfigCell>(handle::RuntimeConfig{
                                      std::make_shared<const std::string>(gateway.base_url() + "/")}),
                .tokens = tokens,
                .registry = registry,
                .plugin_oauth = deps ? deps->plugin_oauth
                                     : std::make_shared<auth::plugin_oauth::token::PluginOAuthState>(
                                           blocking.get_executor(), home.env(), testing::no_credential_store()),
                .drive = drive.sender,
                .record_hook_session = [this](const feedback::enrol::Enrollment& enrollment,
                                              const NativeSession& session) -> std::expected<void, std::string> {
                    // Runs on a proxy thread while the test thread may be reading the list, hence
                    // the lock. Keeping the credential beside the session lets a test check which
                    // enrollment it was recorded under.
                    const std::lock_guard lock(bound_mutex);
                    bound.emplace_back(enrollment.credential, session);
                    return {};
                },
                .blocking = blocking.get_executor(),
                .env = home.env(),
                .collect_native_sessions = collect_sessions,
            });
            // Only the first set is kept, and tests reach the shared token cache through it.
            if (!deps) deps = lane_deps;
            return make_forward(lane_deps);
        };
        auto started = server::start_server(io.get_executor(), std::move(*listener), std::move(inputs));
        ASSERT_TRUE(started) << started.error();
        served.emplace(std::move(*started));
    }

    std::uint16_t port() const { return served->port(); }
    // The loopback secret itself as bearer, the credential with the widest reach in these tests.
    testing::Headers master() const { return {{"authorization", "Bearer " + std::string(kSecret)}}; }
    // The token is made from the same secret the proxy was started with, so the proxy can
    // recognise it without being told of it.
    testing::Headers host(models::HostKind kind) const {
        return {{"authorization", "Bearer " + scoped_token::host_token(kSecret, kind)}};
    }

    // For tests that do not care which connection carries the request. Those that depend on reuse
    // hold a testing::HttpConnection and send through it.
    testing::Response send(std::string_view method, std::string_view target, const testing::Headers& headers,
                           std::string_view body = {}) {
        return testing::http_request(port(), method, target, headers, body);
    }

    // Looks through the latest 200 entries. Matching a prefix leaves the end of the line, which
    // can change from run to run, out of the comparison.
    bool activity_has_prefix(std::string_view prefix) const {
        for (const auto& entry : activity.recent(200))
            if (entry.line.starts_with(prefix)) return true;
        return false;
    }

    // The gateway's MCP server "docs" at `path` of the test gateway, in the registry.
    void register_mcp(const std::string& id, const std::string& url,
                      std::map<std::string, std::string> headers = {}) {
        // Copies the current table, changes the copy and swaps it in whole, so a request holding
        // the earlier snapshot never sees a half-made change. An id that is already present is
        // overwritten.
        mcp_registry::McpRegistryTable table = *registry->snapshot();
        mcp_registry::McpRegistryEntry entry;
        entry.url = url;
        entry.headers = std::move(headers);
        entry.name = id;
        table[id] = std::move(entry);
        registry->swap_in(std::make_shared<const mcp_registry::McpRegistryTable>(std::move(table)));
    }

    // Puts a device enrollment for the test gateway on disk, in the feedback folder of this test's
    // home. The tests write it before start(), and without it the device counts as not enrolled.
    void write_enrollment(std::string credential) {
        auto folder = feedback::feedback_dir(home.env());
        ASSERT_TRUE(folder) << folder.error().text();
        std::filesystem::create_directories(*folder);
        auto record = feedback::enrol::Enrollment::create(gateway.base_url(),
                                                          identifiers::DeviceId::parse("dev_0123456789abcdef").value(),
                                                          identifiers::UserId::parse("usr_0123456789abcdef").value(),
                                                          std::move(credential));
        ASSERT_TRUE(record) << record.error().text();
        ASSERT_TRUE(feedback::enrol::write_enrollment(*record, *folder));
    }

    // Declared before auth and inference, which are built from references to it, and so destroyed
    // after them.
    testing::TestGateway gateway;
    testing::AuthRoutes auth{gateway, account_with_pat(kPat)};
    testing::InferenceRoutes inference{gateway, auth};
    testing::TokenHome home;
    std::shared_ptr<mcp_registry::McpRegistry> registry = std::make_shared<mcp_registry::McpRegistry>();
    // Seconds added to the token cache's clock. Atomic because the test thread writes it while
    // proxy threads read it.
    std::atomic<std::int64_t> skew{0};
    std::chrono::steady_clock::duration source_limit = 10s;
    bool collect_sessions = false;
    asio::io_context io;
    // A single thread, so blocking jobs run one at a time.
    asio::thread_pool blocking{1};
    // Held in an optional so the destructor can drop it by itself; while it is there, run() does
    // not return for lack of work.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::vector<std::thread> threads;
    feedback::ActivityLog activity;
    // Both ends are kept here: the proxy is given the sender, and tests look at the receiver for
    // what was signalled.
    drive_signal::Channel drive = drive_signal::channel(io.get_executor());
    // Returns a copy made under the lock, so a test can compare it while more sessions are being
    // recorded.
    std::vector<std::pair<std::string, NativeSession>> bound_sessions() {
        const std::lock_guard lock(bound_mutex);
        return bound;
    }

    std::mutex bound_mutex;
    std::vector<std::pair<std::string, NativeSession>> bound;
    // Of the runtime's clients; every set shares its token cache.
    std::shared_ptr<ForwardDeps> deps;
    std::shared_ptr<TokenCache> tokens;
    // An optional, so that a test can take the proxy down and start another one in the same
    // fixture.
    std::optional<server::ServedProxy> served;
};

TEST_F(Forwarding, AModelRequestReachesTheGatewayWithTheGatewayToken) {
    // Captures from before start(), so the lines written during startup and the token mint are
    // searched for secrets too.
    LogCapture logs;
    start();
    const auto answer = send("POST", "/v1/messages", host(models::HostKind::ClaudeCode),
                             R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_NE(answer.body.find("Hello from the test gateway."), std::string::npos);

    const auto seen = gateway.requests_to("/v1/messages");
    ASSERT_EQ(seen.size(), 1u);
    // "gw-1" is the first token the test gateway mints. The host token the client sent has been
    // replaced by it, and the host is named in the client header instead.
    EXPECT_EQ(seen[0].headers.get("authorization"), "Bearer gw-1");
    EXPECT_EQ(seen[0].headers.get("x-nimbrel-client"), "claude-code");
    EXPECT_EQ(seen[0].headers.get("x-nimbrel-client-attestation"), "host-token");
    EXPECT_TRUE(seen[0].headers.get("x-gateway-conversation-id").value_or("").starts_with("ctx_"));
    EXPECT_TRUE(activity_has_prefix("proxy: POST /v1/messages → 200 ("));

    // Searches the fields of every captured event for the PAT, the loopback secret and the minted
    // token, whatever the event's level.
    for (const auto& event : logs.events()) {
        for (const auto& [name, value] : event.fields) {
            EXPECT_EQ(value.find(kPat), std::string::npos) << event.message;
            EXPECT_EQ(value.find(kSecret), std::string::npos) << event.message;
            EXPECT_EQ(value.find("gw-1"), std::string::npos) << event.message;
        }
    }

    // Once the token is cached, a forwarded request writes no line the default filter lets
    // through, yet each keeps its activity line.
    const auto before = logs.events().size();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(send("POST", "/v1/messages", host(models::HostKind::ClaudeCode), R"({"model":"m","messages":[]})").status,
                  200u);
    const auto filter = obs::Filter::parse(obs::kDefaultFilter).value();
    const auto events = logs.events();
    ASSERT_GT(events.size(), before);  // the request lines are there, below the default level
    for (auto i = before; i < events.size(); ++i)
        EXPECT_FALSE(filter.enabled(events[i].level, events[i].target)) << events[i].message;
    std::size_t lines = 0;
    for (const auto& entry : activity.recent(200))
        if (entry.line.starts_with("proxy: POST /v1/messages → 200 (")) ++lines;
    // The first request and the three from the loop make four lines.
    EXPECT_EQ(lines, 4u);
}

TEST_F(Forwarding, TelemetryGoesUnderV1AndTheQueryIsKept) {
    start();
    const auto answer = send("POST", "/otel/v1/metrics?a=b", master(), "{}");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    // The gateway records the path without its query, so the rewritten path is looked up here and
    // the query is compared by itself.
    const auto seen = gateway.requests_to("/v1/otel/v1/metrics");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, "a=b");
}

TEST_F(Forwarding, AnEventStreamReachesTheClientEventByEvent) {
    // Shared between the route's handler, which hands it out as the body, and the test, which
    // pushes into it. That lets the test decide when each event exists.
    auto live = std::make_shared<LiveStream>();
    gateway.route("POST", "/v1/messages", [live](const RecordedRequest&) {
        return TestResponse::stream("text/event-stream", live);
    });
    start();
    testing::HttpConnection client(port());
    // open returns when the response head is there, while the body is still unended.
    const auto head = client.open("POST", "/v1/messages", master(), R"({"stream":true})");
    ASSERT_EQ(head.status, 200u);
    EXPECT_EQ(head.headers.get("content-type"), "text/event-stream");

    live->push("event: one\ndata: {}\n\n");
    // Read before the second event exists: nothing holds the first back.
    EXPECT_EQ(client.read_until("\n\n"), "event: one\ndata: {}\n\n");
    live->push("event: two\ndata: {}\n\n");
    EXPECT_EQ(client.read_until("\n\n"), "event: two\ndata: {}\n\n");
    live->end();
    // Reads to the end so that the stream finishes normally and the client does not leave in the
    // middle of it.
    while (client.read_some()) {
    }
}

// The usage of a streamed model answer is counted from its events as they pass.
TEST_F(Forwarding, AStreamedAnswerIsCountedFromItsEvents) {
    auto live = std::make_shared<LiveStream>();
    gateway.route("POST", "/v1/messages", [live](const RecordedRequest&) {
        return TestResponse::stream("text/event-stream", live);
    });
    start();
    testing::HttpConnection client(port());
    ASSERT_EQ(client.open("POST", "/v1/messages", master(), R"({"stream":true})").status, 200u);
    // The 1 reported here is only a first count: the message_delta below brings the total of 350,
    // which replaces it in the activity line.
    live->push("event: message_start\n"
               R"(data: {"type":"message_start","message":{"usage":{"input_tokens":1200,"output_tokens":1}}})"
               "\n\n");
    client.read_until("\n\n");
    live->push("event: message_delta\n"
               R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":350}})"
               "\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    live->end();
    // Drains the body before looking for the activity line, which needs the last usage event to
    // have passed through the proxy.
    while (client.read_some()) {
    }
    EXPECT_TRUE(activity_has_prefix("tokens: +1200 in / +350 out (total 1 msgs)"));
}

// An upstream that dies mid-stream: the client has the events sent so far, then a body cut
// short (no last chunk, the connection closed) rather than a hang, and the next request works.
TEST_F(Forwarding, AnUpstreamCutMidStreamEndsTheClientsBodyAndTheNextRequestWorks) {
    auto live = std::make_shared<LiveStream>();
    gateway.route("POST", "/v1/messages", [live](const RecordedRequest& request) {
        // The follow-up requests carry "again" and get a plain answer; without this branch they
        // would be handed the stream that was already cut.
        if (request.body.find("again") != std::string::npos) return TestResponse::json(200, {{"ok", true}});
        return TestResponse::stream("text/event-stream", live);
    });
    start();
    {
        testing::HttpConnection client(port());
        ASSERT_EQ(client.open("POST", "/v1/messages", master(), R"({"stream":true})").status, 200u);
        live->push("event: one\ndata: {}\n\n");
        EXPECT_EQ(client.read_until("\n\n"), "event: one\ndata: {}\n\n");
        live->cut();
        // A body that stops without its last chunk makes the reader throw, whereas a normal end
        // would return false. The client can therefore tell a cut answer from a complete one.
        EXPECT_ANY_THROW(while (client.read_some()) {});
    }
    // New connections go to the event loops in turn: one each, the cut one's among them.
    for (std::size_t i = 0; i < context::available_processors().value_or(1); ++i) {
        const auto answer = send("POST", "/v1/messages", master(), R"({"again":1})");
        EXPECT_EQ(answer.status, 200u) << answer.body;
    }
}

TEST_F(Forwarding, AClientLeavingAStreamAbortsTheUpstreamTransfer) {
    auto live = std::make_shared<LiveStream>();
    gateway.route("POST", "/v1/messages", [live](const RecordedRequest&) {
        return TestResponse::stream("text/event-stream", live);
    });
    LogCapture logs;
    start();
    // Beside the stream's, the token's mint left a connection in the runtime client's pool.
    std::size_t streaming = 0;
    {
        testing::HttpConnection client(port());
        ASSERT_EQ(client.open("POST", "/v1/messages", master(), "{}").status, 200u);
        live->push("event: one\ndata: {}\n\n");
        client.read_until("\n\n");
        // Counted while the stream is open, as the base for the check below: one of these
        // connections is the stream's own.
        streaming = gateway.open_connections();
        ASSERT_GT(streaming, 0u);
    }
    // The next piece finds the proxy gone from the upstream connection.
    live->push("event: two\ndata: {}\n\n");
    // Waits up to 500 times 10 ms, about 5 seconds. It keeps pushing because the gateway notices a
    // closed peer only when it uses the connection.
    for (int i = 0; i < 500 && gateway.open_connections() >= streaming; ++i) {
        std::this_thread::sleep_for(10ms);
        live->push(": more\n\n");
    }
    // Exactly one fewer: the stream's connection is closed instead of going back to a pool, and
    // the others are left alone.
    EXPECT_EQ(gateway.open_connections(), streaming - 1);
    // The client left mid-answer: a disconnect, logged once.
    for (int i = 0; i < 500 && logs.with_message("req out: client disconnected").empty(); ++i)
        std::this_thread::sleep_for(10ms);
    // Logged as a disconnect and not also as a forward error, so a user who stops an answer does
    // not look like a failing upstream.
    EXPECT_EQ(logs.with_message("req out: client disconnected").size(), 1u);
    EXPECT_TRUE(logs.with_message("req out: forward error").empty());
    EXPECT_TRUE(activity_has_prefix("proxy: POST /v1/messages → client disconnected ["));
}

// The first request of a gateway connection is answered; a later one carrying "drop" is read
// and dropped, as by a server closing a kept-alive connection.
TestResponse drop_on_reuse(const RecordedRequest& request, TestResponse answer) {
    // request_on_connection is 1 for the first request of a connection, so the same body that is
    // dropped on a reused connection is answered on a fresh one. That is what lets a replay
    // succeed.
    if (request.request_on_connection > 1 && request.body.find("drop") != std::string::npos)
        answer.fault = Fault::Drop;
    return answer;
}

TEST_F(Forwarding, AModelRequestDroppedOnAReusedConnectionIsNotSentTwice) {
    gateway.route("POST", "/v1/messages", [](const RecordedRequest& request) {
        return drop_on_reuse(request, TestResponse::json(200, {{"ok", true}}));
    });
    start();
    // One client connection: its requests go out through one event loop's pool.
    testing::HttpConnection client(port());
    // Opens the upstream connection and leaves it in the pool. Without this the next request would
    // be the first on its connection and would not be dropped.
    ASSERT_EQ(client.send("POST", "/v1/messages", master(), R"({"warm":1})").status, 200u);
    // Forgets the warming request, so the count below covers the dropped one alone.
    gateway.clear();

    const auto answer = client.send("POST", "/v1/messages", master(), R"({"drop":1})");
    // The gateway did read the request and may have acted on it, so the client gets a 502 and
    // decides for itself whether to send it again.
    EXPECT_EQ(answer.status, 502u);
    EXPECT_EQ(answer.body, fmt::format("upstream request failed: request error: {}\n", net::kClosedBeforeResponse));
    // One request seen means that no second attempt was made.
    EXPECT_EQ(gateway.requests_to("/v1/messages").size(), 1u);
    EXPECT_TRUE(activity_has_prefix("proxy: POST /v1/messages → error: upstream request failed"));
}

TEST_F(Forwarding, McpRequestsDroppedOnAReusedConnectionAreReplayedByMethod) {
    gateway.route("POST", "/mcp-upstream", [](const RecordedRequest& request) {
        return drop_on_reuse(request, TestResponse::json(200, {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {}}}));
    });
    register_mcp("docs", gateway.base_url() + "/mcp-upstream");
    start();
    // One client connection: its requests go out through one event loop's pool.
    testing::HttpConnection client(port());
    // Warms the pool, so that the next request travels on a reused connection and its "drop" takes
    // effect.
    ASSERT_EQ(client.send("POST", "/mcp/docs", master(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200u);

    {
        LogCapture logs;
        gateway.clear();
        // "tools/list" only reads, so a second sending does no harm. "drop" sits beside the
        // JSON-RPC members for the test gateway to find and is of no concern to the method.
        const auto listed = client.send("POST", "/mcp/docs", master(), R"({"jsonrpc":"2.0","id":2,"method":"tools/list","drop":1})");
        EXPECT_EQ(listed.status, 200u) << listed.body;
        const auto seen = gateway.requests_to("/mcp-upstream");
        // The first attempt is a later request on the warm connection and is dropped; the replay
        // is request 1 on another connection, so it is answered and the client sees only a 200.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_GT(seen[0].request_on_connection, 1u);
        EXPECT_EQ(seen[1].request_on_connection, 1u);
        EXPECT_NE(seen[0].connection, seen[1].connection);
        EXPECT_EQ(logs.with_message("upstream socket failed before a response; replaying once on a fresh connection")
                      .size(),
                  1u);
    }

    // Warm the pool again, then a tool call: it may have run, so it is never sent twice.
    ASSERT_EQ(client.send("POST", "/mcp/docs", master(), R"({"jsonrpc":"2.0","id":3,"method":"ping"})").status, 200u);
    gateway.clear();
    const auto called =
        client.send("POST", "/mcp/docs", master(), R"({"jsonrpc":"2.0","id":4,"method":"tools/call","drop":1})");
    EXPECT_EQ(called.status, 502u);
    // The same fault as with tools/list, but "tools/call" leaves a single request at the gateway
    // and a 502 for the client.
    EXPECT_EQ(gateway.requests_to("/mcp-upstream").size(), 1u);
}

TEST_F(Forwarding, ARefusedMcpPortIsReplayedOnceThenFails) {
    // Nothing listens on this port, so connecting is refused and the failure comes before any byte
    // of the request is sent.
    const auto closed = testing::free_port_run(1);
    register_mcp("gone", fmt::format("http://127.0.0.1:{}/mcp", closed));
    LogCapture logs;
    start();
    const auto answer = send("POST", "/mcp/gone", master(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    EXPECT_EQ(answer.status, 502u);
    EXPECT_TRUE(answer.body.starts_with("upstream request failed: connection error: ")) << answer.body;
    // One such line means one replay: the second refusal is reported to the client and not tried
    // again.
    EXPECT_EQ(logs.with_message("upstream socket failed before a response; replaying once on a fresh connection").size(),
              1u);
}

TEST_F(Forwarding, AnUnknownMcpServerIsA404AfterOneReload) {
    start();
    const auto answer = send("POST", "/mcp/nowhere", master(), "{}");
    EXPECT_EQ(answer.status, 404u);
    // The answer names the id taken from the path, as plain text ending in a line feed, so the
    // user of a host app can see which server is missing.
    EXPECT_EQ(answer.body, "unknown managed MCP server: nowhere\n");
    EXPECT_EQ(answer.headers.get("content-type"), "text/plain");
}

TEST_F(Forwarding, TheGatewayTokenStaysOffAPlainHttpServerOfAnotherOrigin) {
    // "localhost" is another origin than the gateway's 127.0.0.1.
    gateway.route("POST", "/other", [](const RecordedRequest&) { return TestResponse::json(200, {}); });
    register_mcp("elsewhere", fmt::format("http://localhost:{}/other", gateway.port()));
    LogCapture logs;
    start();
    // The call still goes through and is answered; only the gateway's bearer is held back, and
    // nothing takes its place.
    EXPECT_EQ(send("POST", "/mcp/elsewhere", master(), "{}").status, 200u);
    const auto seen = gateway.requests_to("/other");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.get("authorization"), std::nullopt);
}

TEST_F(Forwarding, AGateway401ForAnOldTokenIsResentOnceWithARenewedToken) {
    start();
    // Mints gw-1 and leaves it in the cache.
    ASSERT_EQ(send("POST", "/v1/messages", master(), "{}").status, 200u);
    auth.revoke_tokens();
    // Puts the cache's clock 121 seconds ahead, so gw-1 counts as old when the 401 comes. Without
    // this step the 401 would be returned as it is, as the test of a fresh token shows.
    skew = 121;
    gateway.clear();

    const auto answer = send("POST", "/v1/messages", master(), "{}");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    const auto seen = gateway.requests_to("/v1/messages");
    // The first attempt carries the revoked gw-1 and the second a new gw-2. The client sees only
    // the answer to the second.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].headers.get("authorization"), "Bearer gw-1");
    EXPECT_EQ(seen[1].headers.get("authorization"), "Bearer gw-2");
}

TEST_F(Forwarding, ASecondGateway401IsReturnedAfterTwoRequests) {
    // Refuses whatever token it is sent, so that renewing cannot help.
    gateway.route("POST", "/v1/messages", [](const RecordedRequest&) {
        return TestResponse::json(401, {{"error", "invalid_token"}});
    });
    start();
    skew = 0;
    ASSERT_EQ(send("POST", "/v1/models-warm", master(), "").status, 404u);  // mints gw-1
    skew = 121;
    gateway.clear();
    const auto answer = send("POST", "/v1/messages", master(), "{}");
    EXPECT_EQ(answer.status, 401u);
    // One request with the old token and one with its renewal; the second 401 goes to the client,
    // and there is no loop of renewals.
    EXPECT_EQ(gateway.requests_to("/v1/messages").size(), 2u);
}

TEST_F(Forwarding, AGateway401ForAFreshTokenIsReturnedAndLatches) {
    start();
    ASSERT_EQ(send("POST", "/v1/messages", master(), "{}").status, 200u);
    // The clock is left alone here, so the refused token was minted just now. A new one would
    // hardly fare better, and the 401 is returned after a single request.
    auth.revoke_tokens();
    gateway.clear();

    const auto answer = send("POST", "/v1/messages", master(), "{}");
    EXPECT_EQ(answer.status, 401u);
    EXPECT_EQ(gateway.requests_to("/v1/messages").size(), 1u);
    // deps shares its token cache with the clients that carried the request, so the latch they set
    // can be read here.
    EXPECT_TRUE(deps->tokens->latch().is_latched());
}

TEST_F(Forwarding, A401FromAnotherOriginKeepsTheGatewayToken) {
    gateway.route("POST", "/other", [](const RecordedRequest&) { return TestResponse::json(401, {}); });
    register_mcp("elsewhere", fmt::format("http://localhost:{}/other", gateway.port()));
    LogCapture logs;
    start();
    EXPECT_EQ(send("POST", "/mcp/elsewhere", master(), "{}").status, 401u);
    // A 401 says something about the gateway token only when the gateway sent it. Dropping the
    // token for a foreign server's 401 would let any MCP server force new mints.
    EXPECT_EQ(logs.with_message("401 from a non-gateway upstream; the gateway token is kept").size(), 1u);
    EXPECT_EQ(send("POST", "/v1/messages", master(), "{}").status, 200u);
    EXPECT_EQ(gateway.requests_to("/v1/messages")[0].headers.get("authorization"), "Bearer gw-1");
    // Still one mint after both requests: the model request used the gw-1 that was cached before
    // the foreign 401.
    EXPECT_EQ(auth.minted(), 1u);
}

TEST_F(Forwarding, SignInFailuresChallengeMcpClientsAndRefuseModelRequests) {
    // With no PAT on file the proxy has nothing to exchange for a gateway token, so signing in
    // fails for every request below.
    std::filesystem::remove(home.pat_file());
    start();
    // "docs" is not registered in this test, yet the answer is 401 and not the 404 of an unknown
    // server: the sign-in failure comes first. The header points MCP clients to the metadata they
    // need to sign in.
    const auto mcp = send("POST", "/mcp/docs", master(), "{}");
    EXPECT_EQ(mcp.status, 401u) << mcp.body;
    EXPECT_EQ(mcp.headers.get("www-authenticate"),
              fmt::format("Bearer resource_metadata=\"{}/.well-known/oauth-protected-resource/api/v1/mcp/docs/mcp\"",
                          gateway.base_url()));
    // A model client could do nothing with such a challenge, so it gets a 503 and no
    // www-authenticate header.
    const auto model = send("POST", "/v1/messages", master(), "{}");
    EXPECT_EQ(model.status, 503u) << model.body;
    EXPECT_EQ(model.headers.get("www-authenticate"), std::nullopt);
}

TEST_F(Forwarding, ABodyOverItsLimitIsRefusedBeforeAnythingGoesUpstream) {
    start();
    // One byte over the limit, the smallest body that must be refused.
    const auto answer = send("POST", "/api/other", master(), std::string(kBodyLimit + 1, 'x'));
    EXPECT_EQ(answer.status, 413u);
    // 8388608 is 8 x 1024 x 1024. The number is written out in the text, so a change of kBodyLimit
    // must be made here as well.
    EXPECT_EQ(answer.body,
              "request body exceeds 8388608 bytes; this is a serialized request-size limit, not a model context "
              "limit\n");
    EXPECT_TRUE(gateway.requests_to("/api/other").empty());
}

// What a path may do is decided on the path the gateway receives: dot segments, their escapes
// and doubled slashes are resolved before the route is classified, and the request goes
// upstream in exactly that form.
TEST_F(Forwarding, ARouteIsScopedByThePathTheGatewayReceives) {
    start();
    // "/otel/../../v1/ostrel/pubkey" starts like telemetry, but ".." takes it back to the root,
    // where a further ".." changes nothing, and leaves "/v1/ostrel/pubkey". "%6f" is an "o". The
    // upper-case path keeps its case on the way upstream, yet is matched as a secret-only route
    // all the same.
    const struct {
        std::string_view sent, received;
    } secret_only[] = {
        {"/v1/../v1/ostrel/manifest", "/v1/ostrel/manifest"},
        {"/otel/../../v1/ostrel/pubkey", "/v1/ostrel/pubkey"},
        {"/v1/%2e%2e/api/v1/oauth/clients", "/api/v1/oauth/clients"},
        {"/v1/%2E%2E/v1/ostrel/manifest", "/v1/ostrel/manifest"},
        {"/v1//ostrel/manifest", "/v1/ostrel/manifest"},
        {"/v1/%6fstrel/manifest", "/v1/ostrel/manifest"},
        {"/v1/OSTREL/manifest", "/v1/OSTREL/manifest"},
        {"/v1/auth/ostrel/oauth-client", "/v1/auth/ostrel/oauth-client"},
    };
    for (const auto& c : secret_only) {
        // A host token may not use these routes however they are spelt. The reason header tells
        // this refusal from an unknown credential, which would also be a 401.
        const auto refused = send("POST", c.sent, host(models::HostKind::Codex), "{}");
        EXPECT_EQ(refused.status, 401u) << c.sent;
        EXPECT_EQ(refused.headers.get("x-nimbrel-ostrel-reason"), "scope-mismatch") << c.sent;
        // Looked up under the resolved path, where the request would have arrived had it been let
        // through.
        EXPECT_TRUE(gateway.requests_to(c.received).empty()) << c.sent;

        // The answer itself is ignored; what matters is that the loopback secret gets the request
        // through and the form in which it arrives.
        send("POST", c.sent, master(), "{}");
        const auto seen = gateway.requests_to(c.received);
        ASSERT_EQ(seen.size(), 1u) << c.sent;
        EXPECT_EQ(seen[0].target, c.received) << c.sent;
        // Several spellings resolve to the same path, so the records are emptied for the next case
        // to count from zero.
        gateway.clear();
    }

    // A model route spelt another way still works for a host token, and arrives resolved.
    EXPECT_EQ(send("POST", "/v1/./messages?beta=true", host(models::HostKind::Codex), "{}").status, 200u);
    ASSERT_EQ(gateway.requests_to("/v1/messages").size(), 1u);
    EXPECT_EQ(gateway.requests_to("/v1/messages")[0].target, "/v1/messages?beta=true");

    // A path without one meaning is refused before anything goes upstream.
    gateway.clear();
    // An escaped slash or backslash may or may not separate segments, depending on who reads the
    // path, and "%zz" is no valid escape. Even the loopback secret gets a 400 here.
    for (const auto* sent : {"/v1%2fostrel/manifest", "/v1/ostrel%5cmanifest", "/v1/%zz"}) {
        const auto refused = send("POST", sent, master(), "{}");
        EXPECT_EQ(refused.status, 400u) << sent;
        EXPECT_TRUE(refused.body.starts_with("bad request: ambiguous request path\n")) << refused.body;
    }
    EXPECT_TRUE(gateway.requests().empty());
}

// An upstream redirect is the host app's to follow: it gets the 3xx as it came, and nothing
// the proxy added (the gateway bearer, an MCP server's own key) travels to the new location.
TEST_F(Forwarding, ARedirectGoesBackToTheHostApp) {
    // Leads back to the test gateway under another host name, so it counts as another origin while
    // a followed redirect would still be recorded.
    const auto elsewhere = fmt::format("http://localhost:{}/elsewhere", gateway.port());
    gateway.route("POST", "/v1/messages", [elsewhere](const RecordedRequest&) {
        return TestResponse::redirect(302, elsewhere);
    });
    gateway.route("GET", "/v1/models", [elsewhere](const RecordedRequest&) {
        return TestResponse::redirect(302, elsewhere);
    });
    gateway.route("POST", "/mcp-upstream", [elsewhere](const RecordedRequest&) {
        return TestResponse::redirect(302, elsewhere);
    });
    // Routed for both methods, since a client that follows a 302 may turn a POST into a GET.
    for (const auto* method : {"GET", "POST"})
        gateway.route(method, "/elsewhere", [](const RecordedRequest&) { return TestResponse::json(200, {}); });
    register_mcp("docs", gateway.base_url() + "/mcp-upstream", {{"x-api-key", "canary-mcp-key"}});
    start();

    const auto posted = send("POST", "/v1/messages", master(), R"({"model":"m"})");
    EXPECT_EQ(posted.status, 302u) << posted.body;
    EXPECT_EQ(posted.headers.get("location"), elsewhere);
    const auto got = send("GET", "/v1/models", master());
    EXPECT_EQ(got.status, 302u) << got.body;
    const auto mcp = send("POST", "/mcp/docs", master(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    EXPECT_EQ(mcp.status, 302u) << mcp.body;

    EXPECT_EQ(gateway.requests_to("/v1/messages").size(), 1u);
    const auto mcp_seen = gateway.requests_to("/mcp-upstream");
    ASSERT_EQ(mcp_seen.size(), 1u);
    // The configured server does get its own key; the check below shows that the key goes no
    // further.
    EXPECT_EQ(mcp_seen[0].headers.get("x-api-key"), "canary-mcp-key");
    EXPECT_TRUE(gateway.requests_to("/elsewhere").empty());
}

// Credential-like query values never reach a log line, whichever line logs the URL.
TEST_F(Forwarding, CredentialQueryValuesStayOutOfEveryLoggedUrl) {
    constexpr std::string_view kCanary = "canary-query-secret-42";
    // The 500 makes the proxy log the request's URL as a non-2xx answer, the first of the two
    // lines examined.
    gateway.route("GET", "/v1/models", [](const RecordedRequest&) { return TestResponse::json(500, {}); });
    // The refused port brings the second line, the one about a replay, with a URL that holds the
    // value in an MCP server's configured query instead of the client's.
    const auto closed = testing::free_port_run(1);
    register_mcp("gone", fmt::format("http://127.0.0.1:{}/mcp?api_key={}", closed, kCanary));
    LogCapture logs;
    start();
    EXPECT_EQ(send("GET", fmt::format("/v1/models?key={}&x=1", kCanary), master()).status, 500u);
    EXPECT_EQ(send("POST", "/mcp/gone", master(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").status, 502u);

    const auto non_2xx = logs.with_message("upstream non-2xx");
    ASSERT_EQ(non_2xx.size(), 1u);
    const auto replayed = logs.with_message("upstream socket failed before a response; replaying once on a fresh connection");
    ASSERT_EQ(replayed.size(), 1u);
    // "key=<redacted>" is found in "key=" and in "api_key=" alike, so one search covers both URLs.
    // It also shows that the URL is still logged and only the value is replaced.
    for (const auto& event : {non_2xx[0], replayed[0]})
        EXPECT_NE(event.field("url").value_or("").find("key=<redacted>"), std::string::npos) << event.message;
    // Goes through every event and field, so a line nobody thought of fails the test too.
    for (const auto& event : logs.events())
        for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find(kCanary), std::string::npos) << event.message;
}

// A client that leaves before its body is complete has disconnected: that is no forward error.
TEST_F(Forwarding, AClientLeavingMidBodyIsADisconnectNotAnError) {
    LogCapture logs;
    start();
    {
        asio::io_context client_io;
        asio::ip::tcp::socket socket(client_io);
        socket.connect({asio::ip::make_address("127.0.0.1"), port()});
        // Promises 100 bytes and sends 9, the text {"model": with its doubled brace reduced to one
        // by fmt. Leaving the scope closes the socket with the body incomplete.
        const auto head = fmt::format(
            "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Length: 100\r\n\r\n"
            "{{\"model\":",
            kSecret);
        asio::write(socket, asio::buffer(head));
    }
    // Waits up to about 10 seconds, because the proxy notices the closed socket on its own
    // threads, after the client is gone.
    for (int i = 0; i < 1000 && logs.with_message("req out: client disconnected").empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(logs.with_message("req out: client disconnected").size(), 1u);
    EXPECT_TRUE(logs.with_message("req out: forward error").empty());
    EXPECT_TRUE(activity_has_prefix("proxy: POST /v1/messages → client disconnected ["));
    // The proxy had not opened a model request upstream, since the body it would have sent never
    // became complete.
    EXPECT_TRUE(gateway.requests_to("/v1/messages").empty());
}

// Headers the client's "connection" names, and "upgrade", belong to its hop alone.
TEST_F(Forwarding, HopByHopHeadersStayWithTheClientsHop) {
    start();
    auto headers = master();
    // Names x-hop-only in another case than the field itself uses. x-end-to-end is named nowhere
    // and shows that other unknown headers do pass.
    headers.add("connection", "keep-alive, X-Hop-Only");
    headers.add("x-hop-only", "hop-value");
    headers.add("upgrade", "h2c");
    headers.add("x-end-to-end", "kept");
    EXPECT_EQ(send("POST", "/v1/messages", headers, "{}").status, 200u);
    const auto seen = gateway.requests_to("/v1/messages");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.get("x-hop-only"), std::nullopt);
    EXPECT_EQ(seen[0].headers.get("upgrade"), std::nullopt);
    EXPECT_EQ(seen[0].headers.get("x-end-to-end"), "kept");
}

// Native sessions are collected only for a heartbeat that drains them.
TEST_F(Forwarding, NativeSessionsAreCollectedOnlyWithAConsumer) {
    constexpr auto kSession = "123e4567-e89b-12d3-a456-426614174000";
    auto headers = host(models::HostKind::OpenCode);
    headers.add("x-opencode-session", kSession);
    LogCapture logs;
    start();
    EXPECT_EQ(send("POST", "/v1/chat/completions", headers, R"({"model":"m","messages":[]})").status, 200u);
    // The request carried a session id, but with collect_sessions false nothing would ever empty
    // the list, so it must stay empty.
    EXPECT_EQ(served->state()->pending_sessions.size(), 0u);

    // Takes the proxy down in the destructor's order while the io threads keep running. deps has
    // to be empty too, or start() would skip building a new token cache.
    served.reset();
    deps.reset();
    tokens.reset();
    collect_sessions = true;
    start();
    EXPECT_EQ(send("POST", "/v1/chat/completions", headers, R"({"model":"m","messages":[]})").status, 200u);
    // drain() hands over what was gathered: one entry, with the id from the header and the host
    // from the token's kind.
    EXPECT_EQ(served->state()->pending_sessions.drain(),
              (std::vector<NativeSession>{{kSession, models::ConsumerHost::OpenCode}}));
    EXPECT_TRUE(logs.with_message("Native session could not be recorded for binding").empty());
}

// Hook requests carry the plugin's own hook token.
class HookForwarding : public Forwarding {
protected:
    // Makes the token from the plugin's id, which has to match the plugin_id in the request's
    // query. An empty host_id leaves the host header out altogether instead of sending it empty.
    testing::Headers plugin(std::string_view id, std::string_view host_id = {}) const {
        testing::Headers headers{{"authorization", "Bearer " + scoped_token::hook_token(kSecret, id)}};
        if (!host_id.empty()) headers.add("x-nimbrel-host", std::string(host_id));
        return headers;
    }
    static constexpr std::string_view kTrack = "/api/public/hooks/track?plugin_id=acme-lint";
    // A tool event with a session id and a file path, so that a single request can give both a
    // drive signal and a recorded session.
    static constexpr std::string_view kPostToolUse =
        R"({"hook_event_name":"PostToolUse","session_id":"sess-1","tool_input":{"file_path":"/w/notes.md"}})";
};

TEST_F(HookForwarding, AHookTokenIsMintedOnceCachedAndEvictedOnA401) {
    start();
    EXPECT_EQ(send("POST", "/api/public/hooks/event?plugin_id=acme-lint", plugin("acme-lint"), "{}").status, 200u);
    EXPECT_EQ(send("POST", "/api/public/hooks/event?plugin_id=acme-lint", plugin("acme-lint"), "{}").status, 200u);
    // Two requests but one mint: the token is cached under its plugin.
    EXPECT_EQ(auth.hook_tokens(), 1u);
    auto seen = gateway.requests_to("/api/public/hooks/event");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].headers.get("authorization"), "Bearer hook-1");
    // The client sent no event id, so this one was added by the proxy.
    EXPECT_TRUE(seen[1].headers.get("x-ingestion-event-id"));
    // Not the tracking path: no evidence.
    EXPECT_EQ(seen[1].headers.get("x-nimbrel-host"), std::nullopt);

    auth.refuse_hook_token("hook-1");
    // Unlike a model request with an old gateway token, the refused hook request is not sent
    // again. Its 401 goes to the client, and only the next request mints "hook-2".
    EXPECT_EQ(send("POST", "/api/public/hooks/event?plugin_id=acme-lint", plugin("acme-lint"), "{}").status, 401u);
    EXPECT_EQ(send("POST", "/api/public/hooks/event?plugin_id=acme-lint", plugin("acme-lint"), "{}").status, 200u);
    EXPECT_EQ(auth.hook_tokens(), 2u);
    EXPECT_EQ(gateway.requests_to("/api/public/hooks/event").back().headers.get("authorization"), "Bearer hook-2");
}

TEST_F(HookForwarding, ARevokedClientIsRotatedOnceThenAFailedMintIs503) {
    start();
    EXPECT_EQ(send("POST", "/api/public/hooks/event?plugin_id=acme-lint", plugin("acme-lint"), "{}").status, 200u);
    auth.revoke_clients();
    // Uses another plugin because a token for acme-lint is still cached and would need no mint.
    // The mint fails with the revoked client, a second client is registered, and the request still
    // succeeds.
    EXPECT_EQ(send("POST", "/api/public/hooks/event?plugin_id=other-one", plugin("other-one"), "{}").status, 200u);
    EXPECT_EQ(auth.clients(), 2u);

    // The token endpoint now refuses every client, the rotated one too.
    gateway.route("POST", "/oauth/token", [](const RecordedRequest&) {
        return TestResponse::json(401, {{"error", "invalid_client"}});
    });
    // Again a plugin with no cached token, so a mint is needed. With the new client refused as
    // well, the proxy stops and answers 503, naming the plugin.
    const auto answer = send("POST", "/api/public/hooks/event?plugin_id=third", plugin("third"), "{}");
    EXPECT_EQ(answer.status, 503u);
    EXPECT_TRUE(answer.body.starts_with("authentication unavailable: hook token mint for third: ")) << answer.body;
}

TEST_F(HookForwarding, ATrackEventSignalsTheDriveAndCarriesDeviceEvidenceWhenEnrolled) {
    write_enrollment("ostrdev_1_canarydevicecredential");
    start();
    // The client calls its host "opencode-cli", while the gateway is sent the proxy's own name for
    // it, "open-code".
    const auto answer = send("POST", kTrack, plugin("acme-lint", "opencode-cli"), kPostToolUse);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    const auto seen = gateway.requests_to("/api/public/hooks/track");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.get("x-nimbrel-device-credential"), "ostrdev_1_canarydevicecredential");
    EXPECT_EQ(seen[0].headers.get("x-nimbrel-host"), "open-code");

    // try_receive does not wait, so the signal has to be in the channel by the time the client has
    // its answer.
    const auto signal = drive.receiver.try_receive();
    ASSERT_TRUE(signal);
    // The path comes from the event's tool_input.file_path and is passed on as a local change.
    EXPECT_EQ(*signal, drive_signal::DriveSignal{drive_signal::LocalChange{"/w/notes.md"}});

    // Recorded on the blocking pool, after the answer.
    for (int i = 0; i < 500 && bound_sessions().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(bound_sessions(), (std::vector<std::pair<std::string, NativeSession>>{
                                    {"ostrdev_1_canarydevicecredential", {"sess-1", models::ConsumerHost::OpenCode}}}));
}

// The device credential is the gateway's: a redirect elsewhere gets the client's 3xx, and the
// other origin never sees the credential.
TEST_F(HookForwarding, TheDeviceCredentialNeverFollowsARedirect) {
    // The enrollment makes the track request carry the device credential; without it there would
    // be nothing to leak.
    write_enrollment("ostrdev_1_canarydevicecredential");
    const auto elsewhere = fmt::format("http://localhost:{}/elsewhere", gateway.port());
    gateway.route("POST", "/api/public/hooks/track", [elsewhere](const RecordedRequest&) {
        return TestResponse::redirect(302, elsewhere);
    });
    // Both methods lead somewhere, so a followed redirect would show in the records whether or not
    // the POST had become a GET.
    for (const auto* method : {"GET", "POST"})
        gateway.route(method, "/elsewhere", [](const RecordedRequest&) { return TestResponse::json(200, {}); });
    start();
    const auto answer = send("POST", kTrack, plugin("acme-lint", "claude-code"), kPostToolUse);
    EXPECT_EQ(answer.status, 302u) << answer.body;
    ASSERT_EQ(gateway.requests_to("/api/public/hooks/track").size(), 1u);
    EXPECT_TRUE(gateway.requests_to("/elsewhere").empty());
}

TEST_F(HookForwarding, ATrackEventFromAnUnenrolledDeviceGoesWithoutEvidence) {
    start();
    // Two things are missing: there is no enrollment, and the event is a PreToolUse. The first
    // leaves the evidence out, the second the drive signal.
    const auto answer = send("POST", kTrack, plugin("acme-lint", "claude-code"),
                             R"({"hook_event_name":"PreToolUse","tool_input":{"file_path":"/w/a.md"}})");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    const auto seen = gateway.requests_to("/api/public/hooks/track");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.get("x-nimbrel-device-credential"), std::nullopt);
    // The client did send its host, but the header is part of the evidence and does not go
    // upstream without a device credential.
    EXPECT_EQ(seen[0].headers.get("x-nimbrel-host"), std::nullopt);
    EXPECT_FALSE(drive.receiver.try_receive());
    // The list is written from a proxy thread, so it is read under the same lock.
    const std::lock_guard lock(bound_mutex);
    EXPECT_TRUE(bound.empty());
}

}  // namespace
}  // namespace ostrel::proxy::forward
