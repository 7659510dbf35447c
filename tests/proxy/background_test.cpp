// The serving proxy's background tasks against the test gateway: heartbeat, event stream with
// the comms inbox, and the MCP probe through the real proxy.
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "feedback/sync.hpp"
#include "json/strict.hpp"
#include "proxy/comms.hpp"
#include "proxy/handle.hpp"
#include "proxy/heartbeat.hpp"
#include "proxy/mcp_probe/handshake.hpp"
#include "proxy/mcp_probe/probe.hpp"
#include "proxy/scoped_token.hpp"
#include "proxy/token_home.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_feedback_routes.hpp"
#include "support/gateway_mcp_routes.hpp"
#include "support/gateway_ostrel_routes.hpp"
#include "support/http_client.hpp"
#include "support/lock_process.hpp"
#include "support/log_capture.hpp"
#include "support/proxy_inputs.hpp"
#include "support/scripted_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/threaded_runtime.hpp"

namespace ostrel::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kPat = "ostrel_pat_background0123456789";

// Polls up to 1000 times, 10 ms apart, so a failing wait takes at least ten seconds, and asks once
// more after the last sleep. The predicate runs on the test's thread and may run many times, but
// not again once it has returned true.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// Runs a real proxy against a gateway inside the test process. A test scripts the gateway's
// answers and sets heartbeat_period, then calls serve, and from there waits for effects on the
// gateway, in the log or on disk, since the background tasks run on the runtime's threads. A log
// capture is made before serve so that the first lines are not missed.
class Background : public ::testing::Test {
protected:
    // Both ends of the range count: ten free ports from 40000 would be 40000 to 40009. The body
    // runs after every member is built, so the auth and ostrel routes are attached before the
    // gateway starts.
    Background() : ports{first, static_cast<std::uint16_t>(first + 9)} {
        gateway.start();
        home.configure(gateway.base_url(), kPat);
    }

    // Reads heartbeat_period at the call, so a test must set it beforehand. The short delays let
    // reconnects happen within milliseconds, and the event limit of 64 * 1024 is the 65536 that
    // the oversized-event test expects in its message. A failed start is recorded here but does
    // not stop the caller.
    handle::ProxyHandle serve(background::Neighbours neighbours = {}) {
        auto in = testing::proxy_inputs("installBG01", runtime, home.env(), ports);
        in.mcp_registry = registry;
        in.drive_signals = drive.sender;
        in.neighbours = std::move(neighbours);
        in.timings.heartbeat_period = heartbeat_period;
        in.timings.reconnect_delay = 5ms;
        in.timings.first_backoff = 5ms;
        in.timings.max_backoff = 40ms;
        in.timings.max_event_bytes = 64 * 1024;
        handle::Faults faults;
        auto served = handle::serve(std::move(in), faults);
        EXPECT_TRUE(served.serving()) << fmt::format("{}", served);
        return served;
    }

    std::filesystem::path inbox() const { return *comms::inbox_dir(home.env()); }

    // A stager that counts its calls.
    background::Neighbours stager() {
        background::Neighbours neighbours;
        // A coroutine lambda reaches its captures through the closure object, not through a copy
        // in the coroutine, so the function stored here has to outlive each awaitable it returns.
        // The URL is captured by value when stager is called.
        neighbours.stage_required_release = [this, expected = gateway.base_url()](
                                                background::RequiredRelease release) -> asio::awaitable<void> {
            EXPECT_EQ(release.gateway, expected);
            // The release has to carry the token issued by the gateway, not the configured kPat,
            // which starts differently.
            EXPECT_TRUE(release.token.starts_with("gw-"));
            ++staged;
            co_return;
        };
        return neighbours;
    }

    // What a heartbeat answered `answer` logs; the proxy stopped after two heartbeats.
    void heartbeat_answered(testing::Response answer, bool tick_fails) {
        testing::LogCapture logs;
        heartbeat_period = 20ms;
        ostrel.set_heartbeat(answer);
        auto served = serve(stager());
        // Waiting for a second heartbeat gives the first answer time to be handled, so that the
        // checks for absent log lines and an untouched counter mean something.
        ASSERT_TRUE(eventually([&] { return ostrel.heartbeats() >= 2; }));
        EXPECT_EQ(staged.load(), 0);
        EXPECT_TRUE(logs.with_message("gateway reports this ostrel as unsupported").empty());
        const auto failed = logs.with_message("ostrel heartbeat tick failed");
        // Compared in both directions: a failure that was expected must be logged, and one that
        // was not expected must not be.
        ASSERT_EQ(!failed.empty(), tick_fails);
        if (tick_fails) {
            EXPECT_EQ(failed[0].field("error"), "upstream rejected heartbeat: status 503: maintenance");
        }
    }

    // Long unless a test watches the heartbeat: a heartbeat's 401 would engage the sign-in latch.
    std::chrono::milliseconds heartbeat_period = 1h;
    // Read by the background tasks until the runtime stops, so declared before it.
    std::atomic<int> staged{0};
    testing::ThreadedRuntime runtime;
    // Must stay above ports, because members are initialised in declaration order and the
    // constructor computes the range from this value.
    std::uint16_t first = testing::free_port_run(10);
    bind::PortRange ports;
    testing::TestGateway gateway;
    // The account accepts the same kPat that the constructor writes into the home, which lets the
    // proxy trade it for a gateway token.
    testing::AuthRoutes auth{gateway, [this] {
                                 testing::AuthAccount a;
                                 a.pat = kPat;
                                 return a;
                             }()};
    testing::OstrelRoutes ostrel{gateway, auth};
    testing::TokenHome home;
    // The proxy holds this same object, so a table swapped in after serve is seen by it without a
    // restart. It starts with no servers.
    std::shared_ptr<mcp_registry::McpRegistry> registry = std::make_shared<mcp_registry::McpRegistry>();
    // Takes its executor from the runtime, so it must be declared after it.
    drive_signal::Channel drive = drive_signal::channel(runtime.io.get_executor());
};

TEST(HeartbeatPayload, KeysInOrderNullActivityAndClampedTotals) {
    // The missing hostname is sent as "unknown" and the activity time of 0 as null. The token
    // totals are capped at the largest signed 64-bit number: both UINT64_MAX and 2^63 come out as
    // 9223372036854775807.
    heartbeat::HeartbeatPayload payload{"sess_1", "0.74.0", std::nullopt, 0, 5, UINT64_MAX, 1ull << 63};
    EXPECT_EQ(heartbeat::payload_json(payload),
              R"({"session_id":"sess_1","ostrel_version":"0.74.0","os":"linux","hostname":"unknown",)"
              R"("last_activity_at":null,"forwarded_total":5,"tokens_in_total":9223372036854775807,)"
              R"("tokens_out_total":9223372036854775807})");
    payload.hostname = "box";
    payload.last_activity_ms = 1767225600000;  // 2026-01-01T00:00:00Z
    EXPECT_NE(heartbeat::payload_json(payload).find(R"("hostname":"box","last_activity_at":"2026-01-01T00:00:00Z")"),
              std::string::npos);
    // A whole second is written without a fraction; 250 ms more adds ".250".
    payload.last_activity_ms += 250;
    EXPECT_NE(heartbeat::payload_json(payload).find(R"("2026-01-01T00:00:00.250Z")"), std::string::npos);
}

TEST_F(Background, HeartbeatCarriesTheGatewayTokenAndTheSession) {
    heartbeat_period = 20ms;
    auto served = serve();
    ASSERT_TRUE(eventually([&] { return ostrel.heartbeats() >= 2; }));
    const auto seen = gateway.requests_to("/v1/ostrel/heartbeat");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_TRUE(seen[0].headers.get("authorization")->starts_with("Bearer gw-"));
    const auto body = json::parse(seen[0].body).value();
    std::vector<std::string> keys;
    // The names are gathered in document order and compared as a list, so a payload with its keys
    // rearranged fails too.
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "ostrel_version", "os", "hostname", "last_activity_at",
                                              "forwarded_total", "tokens_in_total", "tokens_out_total"}));
    EXPECT_EQ(body["session_id"], *served.session_id);
    EXPECT_EQ(body["os"], "linux");
    // No request has gone through the proxy in this test, so there is no activity to report.
    EXPECT_TRUE(body["last_activity_at"].is_null());
}

TEST_F(Background, UnsupportedVersionStagesTheRequiredRelease) {
    testing::LogCapture logs;
    heartbeat_period = 20ms;
    ostrel.set_heartbeat(testing::OstrelRoutes::heartbeat_answer(false, "9.0.0"));
    auto served = serve(stager());
    ASSERT_TRUE(eventually([&] { return staged.load() >= 1; }));
    // Looked up without a further wait once staging has run, so the warning has to be logged
    // before the staging task starts.
    const auto warned = logs.with_message("gateway reports this ostrel as unsupported");
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned[0].field("required"), "9.0.0");
    EXPECT_GE(staged.load(), 1);
}

// Without a minimum version there is no release to stage. Such an answer is dropped: no staging,
// no "unsupported" warning and no failed tick.
TEST_F(Background, IncompatibleWithoutMinimumVersionIsUndecodable) {
    testing::Response answer;
    answer.status = 200;
    answer.body = R"({"compatible":false})";
    heartbeat_answered(answer, false);
}

// Success with an empty body counts as a heartbeat that was accepted, not as a reply that failed
// to parse.
TEST_F(Background, EmptySuccessfulHeartbeatAnswerDoesNothing) {
    testing::Response answer;
    answer.status = 200;
    heartbeat_answered(answer, false);
}

// The answer's status and body both reach the logged error, here as "status 503: maintenance".
TEST_F(Background, RefusedHeartbeatFailsTheTick) {
    testing::Response answer;
    answer.status = 503;
    answer.body = "maintenance";
    heartbeat_answered(answer, true);
}

// A staging task that throws is reported at a later tick, once.
TEST_F(Background, BrokenStagingTaskIsReportedAtALaterTick) {
    testing::LogCapture logs;
    heartbeat_period = 20ms;
    ostrel.set_heartbeat(testing::OstrelRoutes::heartbeat_answer(false, "9.0.0"));
    background::Neighbours neighbours;
    neighbours.stage_required_release = [this](background::RequiredRelease) -> asio::awaitable<void> {
        // Only the first run sees the counter at 1 and throws. Waiting for the fourth run leaves
        // several ticks in which a failure that was not cleared after its report would be logged
        // again, and the size check would catch it.
        if (++staged == 1) throw std::runtime_error("staging broke");
        co_return;
    };
    auto served = serve(std::move(neighbours));
    ASSERT_TRUE(eventually([&] { return staged.load() >= 4; }));
    const auto logged = logs.with_message("required-release staging task did not complete");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, obs::Level::Error);
    EXPECT_EQ(logged[0].field("error"), "staging broke");
}

// A 401 invalidates the fresh token, which engages the sign-in latch: the heartbeat then pauses
// with one warning and sends nothing, while the outbox steps go on every tick.
TEST_F(Background, RejectedHeartbeatPausesUntilSignInButTheOutboxStepsGoOn) {
    testing::LogCapture logs;
    heartbeat_period = 20ms;
    testing::Response rejected;
    rejected.status = 401;
    rejected.body = R"({"error":"invalid_token"})";
    ostrel.set_heartbeat(rejected);
    // The tasks outlive this test's body: the counters are shared with them.
    const auto flushes = std::make_shared<std::atomic<int>>(0);
    const auto retries = std::make_shared<std::atomic<int>>(0);
    background::Neighbours neighbours;
    // Fails on every tick, which gives each tick a log line that can be counted below.
    neighbours.flush_sessions = [flushes](PendingSessions&, const std::string&) -> std::expected<void, std::string> {
        ++*flushes;
        return std::unexpected(std::string("outbox locked"));
    };
    neighbours.retry_feedback = [retries](std::string) {
        ++*retries;
        // The inner lambda captures nothing, so its coroutine stays valid although the lambda
        // itself is a temporary that is gone before the awaitable runs. Adding a capture here
        // would leave the coroutine reading a destroyed closure.
        return []() -> boost::asio::awaitable<std::expected<void, std::string>> {
            co_return std::unexpected(std::string(background::kEnrollmentRequired));
        }();
    };
    auto served = serve(std::move(neighbours));
    ASSERT_TRUE(eventually([&] { return !logs.with_message("ostrel heartbeat paused until the user signs in").empty(); }));
    // Both counts are taken after the pause was logged. Five more retries then prove that ticks go
    // on, while the number of heartbeats sent must stay where it was.
    const auto sent = ostrel.heartbeats();
    const int retried = retries->load();
    ASSERT_TRUE(eventually([&] { return retries->load() >= retried + 5; }));
    EXPECT_EQ(ostrel.heartbeats(), sent);
    EXPECT_EQ(logs.with_message("ostrel heartbeat paused until the user signs in").size(), 1u);
    const auto failed = logs.with_message("ostrel heartbeat tick failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("error"), R"(upstream rejected heartbeat: status 401: {"error":"invalid_token"})");
    // Flush errors must be at least as many as the retries already seen, which holds only if a
    // tick flushes and logs before it retries the feedback.
    EXPECT_GE(logs.with_message("Native session bindings remain unqueued").size(), static_cast<std::size_t>(retried + 5));
    // kEnrollmentRequired is the one retry result in this test, and it must stay silent: a device
    // that is not enrolled is no failure to report on each tick.
    EXPECT_TRUE(logs.with_message("Installation feedback retry remains pending").empty());
}

TEST_F(Background, CommsAnnouncementsLandInPrivateInboxJournals) {
    testing::LogCapture logs;
    auto served = serve();
    ASSERT_TRUE(ostrel.wait_for_streams(1, 10s));
    // The journal's file name keeps only the usable characters of the session id: "../a b/c.d"
    // becomes "abcd". It can therefore not climb out of the inbox, and it shares a journal with
    // m5, whose session id is "abcd" as it stands. The extra field is not written.
    ostrel.push_frame("comms.message", {{"messageId", "m1"}, {"sessionId", "../a b/c.d"}, {"from", "lead"},
                                        {"deliveryClass", "notify"}, {"preview", "héllo"}, {"extra", 1}});
    ostrel.push_frame("comms.message", {{"messageId", "m2"}, {"from", "lead"}, {"deliveryClass", "x"}, {"preview", "p"}});
    // Nothing usable is left of "/./", so there is no file name to write to and the announcement
    // is dropped with an error of its own.
    ostrel.push_frame("comms.message", {{"messageId", "m3"}, {"sessionId", "/./"}, {"from", "lead"},
                                        {"deliveryClass", "x"}, {"preview", "p"}});
    // Lacks the fields a message needs, so it fails to decode. m2 lacks just the session id, which
    // still decodes and is refused later, when it is to be written.
    ostrel.push_frame("comms.message", {{"messageId", "m4"}});
    // A character split across two chunks, CRLF line ends, a second frame of one event.
    const std::string frame =
        R"(data: {"name":"comms.message","value":{"messageId":"m5","sessionId":"abcd","from":"é","deliveryClass":"c","preview":"ü"}})";
    // In UTF-8 "é" takes two bytes, and the added 1 puts the cut between them. Text decoded chunk
    // by chunk would spoil the character; the bytes have to be joined first.
    const auto split = frame.find("é") + 1;
    ostrel.push(frame.substr(0, split));
    // Both data lines belong to one event, as no blank line stands between them. Joined with a
    // newline, as event streams usually do it, they would not be one JSON value, so m5 is
    // journaled only if each line is decoded by itself.
    ostrel.push(frame.substr(split) + "\r\ndata:{\"ignored\":true}\r\n\n");

    // Frames are handled in order: the last one journaled means every one before it was handled.
    const auto journal = inbox() / "abcd.jsonl";
    const std::string expected =
        std::string(R"({"messageId":"m1","sessionId":"../a b/c.d","from":"lead","deliveryClass":"notify","preview":"héllo"})") +
        "\n" + R"({"messageId":"m5","sessionId":"abcd","from":"é","deliveryClass":"c","preview":"ü"})" + "\n";
    EXPECT_TRUE(eventually([&] { return testing::read_file(journal) == expected; })) << testing::read_file(journal);
    // Messages may be private, so the folder and the journal are open to their owner alone.
    EXPECT_EQ(testing::mode_of(inbox()), 0700u);
    EXPECT_EQ(testing::mode_of(journal), 0600u);

    const auto dropped = logs.with_message("comms announcement dropped: it could not be written to the inbox");
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].field("error"), "announcement m2 names no session");
    EXPECT_EQ(dropped[1].field("error"), "announcement m3 has an unusable session id");
    EXPECT_EQ(logs.with_message("ostrel stream frame did not decode; it is skipped").size(), 1u);
    EXPECT_FALSE(logs.with_message("comms stream open").empty());
}

TEST_F(Background, DocumentFramesBecomeDriveSignals) {
    auto served = serve();
    ASSERT_TRUE(ostrel.wait_for_streams(1, 10s));
    const std::string doc = "0b6f2a8e-3c1d-4f5a-9b7e-2d4c6a8e0f13";
    // The share level ends up as the signal's detail, which is how "edit" is found again below.
    ostrel.push_frame("document.shared", {{"document_id", doc}, {"subject_kind", "user"}, {"subject_value", "u"},
                                          {"level", "edit"}, {"by", "user_1"}});
    ostrel.push_frame("document.other", {{"x", 1}});
    std::optional<drive_signal::DriveSignal> got;
    // try_receive takes the signal out of the channel, so it has to be stored within the
    // predicate; a second call after success would find nothing.
    ASSERT_TRUE(eventually([&] { return (got = drive.receiver.try_receive()).has_value(); }));
    const auto* shared = std::get_if<drive_signal::Shared>(&got->value);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->record->document_id.str(), doc);
    EXPECT_EQ(shared->record->detail, "edit");
}

TEST_F(Background, StreamBacksOffOnRefusalsAndReconnectsAfterACleanEnd) {
    testing::LogCapture logs;
    testing::Response busy;
    busy.status = 503;
    busy.body = "busy";
    // Four refusals walk through the whole backoff: it starts at 5 ms, doubles to 10 and 20, and
    // reaches the 40 ms cap that serve sets. A fifth would show the cap holding.
    ostrel.refuse_streams(4, busy);
    auto served = serve();
    ASSERT_TRUE(ostrel.wait_for_streams(1, 20s));
    const auto failed = logs.with_message("comms stream failed");
    ASSERT_EQ(failed.size(), 4u);
    std::vector<std::string> delays;
    for (const auto& f : failed) delays.push_back(*f.field("retry_in"));
    EXPECT_EQ(delays, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms"}));
    EXPECT_EQ(failed[0].field("error"), "gateway answered 503: busy");

    // A stream the gateway ends properly is no failure: it gets its own log line. wait_for_streams
    // counts the accepted streams since the start, so 2 means that one reconnect went through.
    ostrel.end_stream();
    ASSERT_TRUE(ostrel.wait_for_streams(2, 20s));
    EXPECT_EQ(logs.with_message("comms stream closed by the gateway; reconnecting").size(), 1u);
}

TEST_F(Background, RejectedSubscriptionInvalidatesTheToken) {
    testing::LogCapture logs;
    auto served = serve();
    ASSERT_TRUE(ostrel.wait_for_streams(1, 10s));
    // The tokens are revoked before the stream is cut, so the reconnect goes out with a token that
    // the gateway no longer takes. In the other order it could succeed before the revocation.
    auth.revoke_tokens();
    ostrel.cut_stream();
    ASSERT_TRUE(eventually([&] {
        // Searches all failures instead of the first, because the cut connection may have logged
        // an error of its own before the refused subscription did.
        for (const auto& e : logs.with_message("comms stream failed"))
            if (e.field("error") == "gateway rejected the comms subscription") return true;
        return false;
    }));
}

// An event that never ends would grow without bound: past the limit the session fails.
TEST_F(Background, AnEventPastTheLimitEndsTheSession) {
    testing::LogCapture logs;
    auto served = serve();
    ASSERT_TRUE(ostrel.wait_for_streams(1, 10s));
    // One finished line and one unfinished line of 40960 letters each: neither passes 65536 bytes
    // alone, but together they do. The limit thus has to cover the whole event, not a single line
    // or chunk.
    ostrel.push("data: " + std::string(40 * 1024, 'a') + "\n");
    ostrel.push(std::string(40 * 1024, 'b'));
    // The failure ends that session only; the task connects again.
    ASSERT_TRUE(ostrel.wait_for_streams(2, 20s));
    const auto failed = logs.with_message("comms stream failed");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed[0].field("error"), "stream event exceeds 65536 bytes without an end");
}

TEST_F(Background, ConfigurationSwapReconnectsAtOnce) {
    testing::LogCapture logs;
    auto served = serve();
    ASSERT_TRUE(ostrel.wait_for_streams(1, 10s));
    // The configuration on disk is unchanged and the gateway has not closed anything, so the swap
    // alone must drop the open stream and bring up a second one.
    ASSERT_TRUE(handle::swap_runtime_config(served));
    ASSERT_TRUE(ostrel.wait_for_streams(2, 20s));
    EXPECT_EQ(logs.with_message("comms stream dropped: runtime config swapped").size(), 1u);
}

// The probe through the served proxy to the gateway's MCP servers.
class Probe : public Background {
protected:
    // Each given server gets a route on the gateway and a registry entry that points to it.
    // "ghost" is added to the registry alone, so the gateway does not know it, and a probe returns
    // one result more than the servers passed in. The table is filled completely before it is
    // swapped in, so a reader does not meet a half-built one.
    void servers(std::map<std::string, testing::McpServerSettings> settings) {
        mcp = std::make_unique<testing::McpRoutes>(gateway, auth, settings);
        auto table = std::make_shared<mcp_registry::McpRegistryTable>();
        for (const auto& [slug, s] : settings)
            (*table)[slug] = mcp_registry::McpRegistryEntry{fmt::format("{}/api/v1/mcp/{}/mcp", gateway.base_url(), slug),
                                                            slug, std::nullopt, {}, {}};
        (*table)["ghost"] = mcp_registry::McpRegistryEntry{fmt::format("{}/api/v1/mcp/ghost/mcp", gateway.base_url()),
                                                           "ghost", std::nullopt, {}, {}};
        registry->swap_in(table);
    }

    // Runs the probe on the runtime's threads and blocks the test's thread until it is done, which
    // also keeps the local inputs alive for as long as the coroutine may use them. Calling it from
    // a runtime thread could block the very loop that has to finish the work.
    std::vector<mcp_probe::McpServerAuth> probe(const handle::ProxyHandle& served,
                                                std::chrono::milliseconds timeout = 6s) {
        // Loopback probes never go through an environment proxy.
        mcp_probe::ProbeInputs inputs{"installBG01", home.env({{"http_proxy", "http://127.0.0.1:9"}}),
                                      runtime.blocking.get_executor(), timeout};
        return asio::co_spawn(runtime.io, mcp_probe::probe_all(served.loopback, registry->snapshot(), inputs),
                              asio::use_future)
            .get();
    }

    // Null until servers is called; it also keeps the per-server call counts that the tests read.
    std::unique_ptr<testing::McpRoutes> mcp;
};

TEST_F(Probe, EachServerFormEndsInItsState) {
    testing::McpServerSettings stateless;
    stateless.stateless = true;
    testing::McpServerSettings sse;
    sse.sse = true;
    testing::McpServerSettings broken;
    broken.fail_status = 500;
    // Longer than an error excerpt and padded with white space, so the result shows both the
    // trimming and the cut: the 200 letters kept are counted after the leading spaces are gone.
    broken.fail_body = "  " + std::string(300, 'x') + "\n";
    servers({{"classic", {}}, {"events", sse}, {"plain", stateless}, {"zbroken", broken}});
    auto served = serve();
    const auto results = probe(served);
    ASSERT_EQ(results.size(), 5u);
    std::vector<std::string> ids;
    for (const auto& r : results) ids.push_back(r.id);
    // Results come back in the order of the server names, with ghost sorted in between. The
    // numbered checks below depend on this order.
    EXPECT_EQ(ids, (std::vector<std::string>{"classic", "events", "ghost", "plain", "zbroken"}));

    using S = mcp_probe::McpAuthState;
    EXPECT_EQ(results[0].state, S::Authenticated) << results[0].error.value_or("");
    ASSERT_EQ(results[0].tools.size(), 1u);
    EXPECT_EQ(results[0].tools[0].name, "search_docs");
    EXPECT_TRUE(results[0].session_id && results[0].session_id->starts_with("mcp-session-"));
    // The result names the address on the local proxy, not the gateway address held in the
    // registry.
    EXPECT_EQ(results[0].url, fmt::format("http://127.0.0.1:{}/mcp/classic", served.loopback.port));
    EXPECT_EQ(results[1].state, S::Authenticated) << results[1].error.value_or("");
    EXPECT_EQ(results[2].state, S::NotRegistered);
    EXPECT_EQ(results[3].state, S::Authenticated) << results[3].error.value_or("");
    // A stateless server hands out no session, and the counts show that its tools are listed with
    // one call and no initialize.
    EXPECT_FALSE(results[3].session_id);
    EXPECT_EQ(mcp->calls("plain", "initialize"), 0u);
    EXPECT_EQ(mcp->calls("plain", "tools/list"), 1u);
    EXPECT_EQ(results[4].state, S::UpstreamError);
    EXPECT_EQ(results[4].http_status, 500);
    EXPECT_EQ(results[4].error, std::string(200, 'x') + "…");
    // Error texts are meant to be shown, so the loopback secret must not turn up in any of them.
    for (const auto& r : results) EXPECT_EQ(r.error.value_or("").find(*served.loopback.secret), std::string::npos);
}

TEST_F(Probe, EmptyRegistryAndStoppedProxy) {
    auto served = serve();
    const auto none = probe(served);
    // An empty registry yields one record without id and URL instead of an empty list, so a reader
    // can tell "no servers" from "no result".
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].state, mcp_probe::McpAuthState::NoServers);
    EXPECT_TRUE(none[0].id.empty() && none[0].url.empty());

    servers({{"docs", {}}});
    // Wait for the shutdown to finish before probing. The handle still names the old port, where
    // nothing answers now, and each registered server reports that on its own.
    ASSERT_TRUE(served.served()->shutdown_and_wait(5s));
    for (const auto& r : probe(served)) EXPECT_EQ(r.state, mcp_probe::McpAuthState::ProxyUnreachable) << r.id;
}

TEST_F(Probe, SecretIsWithheldFromAPortNotOurs) {
    servers({{"docs", {}}});
    testing::ScriptedListener stranger(testing::json_answer(R"({"hello":"world"})"));
    // The final false says that the port has not been confirmed as ours, so the probe has to find
    // out who listens before it sends the secret. The stranger answers with valid JSON that does
    // not identify our proxy.
    handle::LoopbackEndpoint endpoint{stranger.port(), "canary-loopback-secret-0123456789", false};
    mcp_probe::ProbeInputs inputs{"installBG01", home.env(), runtime.blocking.get_executor(), 6s};
    const auto results =
        asio::co_spawn(runtime.io, mcp_probe::probe_all(endpoint, registry->snapshot(), inputs), asio::use_future).get();
    for (const auto& r : results) {
        EXPECT_EQ(r.state, mcp_probe::McpAuthState::LocalError) << r.id;
        EXPECT_NE(r.error.value_or("").find("withheld"), std::string::npos);
    }
    // Looks for the beginning of the secret instead of all of it, so that a shortened copy in any
    // request is found as well.
    for (const auto& seen : stranger.requests()) EXPECT_EQ(seen.find("canary-loopback-secret"), std::string::npos);
}

// A server that does not answer in time ends in its own state; the others are not held up.
TEST_F(Probe, ASilentServerTimesOut) {
    testing::McpServerSettings slow;
    slow.delay = 60s;
    servers({{"slow", slow}});
    auto served = serve();
    // Two seconds against a server that waits sixty: the probe's own limit must end the wait.
    // ghost still gets its proper state, so one slow server does not spoil the whole result.
    const auto results = probe(served, 2s);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].id, "ghost");
    EXPECT_EQ(results[0].state, mcp_probe::McpAuthState::NotRegistered);
    EXPECT_EQ(results[1].id, "slow");
    EXPECT_EQ(results[1].state, mcp_probe::McpAuthState::ProbeTimeout) << results[1].error.value_or("");
}

// A confirmed port that refuses the secret is our proxy under another secret.
TEST_F(Probe, AWrongSecretIsALoopbackMismatch) {
    servers({{"docs", {}}});
    auto served = serve();
    // The port is the real one and marked as confirmed, so the secret is sent at once and the
    // proxy answers 403. This concerns the connection to the proxy and not a single server, which
    // is why docs and ghost end in the same state.
    handle::LoopbackEndpoint endpoint{served.loopback.port, "not-the-secret", true};
    mcp_probe::ProbeInputs inputs{"installBG01", home.env(), runtime.blocking.get_executor(), 6s};
    const auto results =
        asio::co_spawn(runtime.io, mcp_probe::probe_all(endpoint, registry->snapshot(), inputs), asio::use_future).get();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
        EXPECT_EQ(r.state, mcp_probe::McpAuthState::LoopbackMismatch) << r.id;
        EXPECT_EQ(r.http_status, 403) << r.id;
    }
}

TEST(ProbeHandshake, ExcerptsAndToolLists) {
    using mcp_probe::handshake::excerpt;
    // Trimming comes before measuring: what is left is exactly 200 bytes, which still fits without
    // an ellipsis.
    EXPECT_EQ(excerpt("\n\n" + std::string(200, 'a') + "\n"), std::string(200, 'a'));
    // The limit counts bytes: 199 letters and a two-byte "é" make 201. Cutting at 200 would split
    // the character, so the cut moves back to 199.
    EXPECT_EQ(excerpt(std::string(199, 'a') + "é"), std::string(199, 'a') + "…");
    EXPECT_EQ(excerpt("   "), "");

    using mcp_probe::handshake::parse_tools_list;
    EXPECT_EQ(parse_tools_list("application/json", R"({"result":{}})").error(),
              "MCP tools/list response did not contain a result.tools array");
    // The error member wins even though a valid tools array stands beside it.
    EXPECT_EQ(parse_tools_list("", R"({"result":{"tools":[]},"error":{"code":-32000,"message":"no"}})").error(),
              "MCP tools/list returned JSON-RPC error -32000: no");
    // Only the prefix is compared, as the rest is the JSON parser's own wording.
    EXPECT_TRUE(parse_tools_list("", "nope").error().starts_with("MCP tools/list response: "));
    // The same reply as an event stream with CRLF line ends; the content type decides that the
    // data line has to be unpacked first.
    const auto tools =
        parse_tools_list("text/event-stream", "event: message\r\ndata: {\"result\":{\"tools\":[{\"name\":\"a\"}]}}\r\n\r\n");
    ASSERT_TRUE(tools) << tools.error();
    EXPECT_EQ(tools->size(), 1u);
}

// Values that are not known appear as null instead of being left out, so a reader can count on
// each key being there.
TEST(ProbeRecord, SerialisesEveryKey) {
    mcp_probe::McpServerAuth none;
    none.state = mcp_probe::McpAuthState::NoServers;
    EXPECT_EQ(json::Value(none).dump(),
              R"({"id":"","url":"","state":"no-servers","tools":[],"http_status":null,"latency_ms":null,)"
              R"("error":null,"session_id":null,"probed_at_unix":0})");
}

// The serving proxy with the feedback outbox of an enrolled device: the heartbeat's outbox steps
// are the production ones, over this test's home.
class ServedFeedback : public Background {
protected:
    // The gateway issues the credential for the same device and user ids that go into the
    // enrollment, and the record is written to the home where the proxy looks for it. Call this
    // before scope or outbox, which dereference the enrollment without a check.
    void enrol_device() {
        credential = feedback_routes.issue_credential("canary-served-credential", "device-9", "consumer-9");
        const auto record = feedback::enrol::Enrollment::create(
            gateway.base_url(), identifiers::DeviceId::parse("device-9").value(),
            identifiers::UserId::parse("consumer-9").value(), credential);
        ASSERT_TRUE(record) << record.error().text();
        enrollment = *record;
        ASSERT_TRUE(feedback::enrol::write_enrollment(*enrollment, folder()));
    }
    std::filesystem::path folder() const { return feedback::feedback_dir(home.env()).value(); }
    feedback::outbox::OutboxScope scope() const { return feedback::outbox::OutboxScope::from_enrollment(*enrollment); }
    std::filesystem::path outbox() const { return feedback::outbox::outbox_path(folder(), scope()); }
    // A snapshot that cannot be read looks like an outbox without sessions. That suits polling for
    // an entry to appear, but an empty map alone does not prove that nothing was recorded.
    std::map<std::string, std::vector<std::string>> sessions() const {
        auto state = feedback::outbox::snapshot(outbox(), scope());
        return state ? state->sessions : std::map<std::string, std::vector<std::string>>{};
    }

    background::Neighbours outbox_steps() {
        background::Neighbours neighbours;
        // The environment is captured by value because the step is called from the heartbeat task,
        // long after this method has returned.
        neighbours.flush_sessions = [env = home.env()](PendingSessions& queue,
                                                       const std::string& gateway) -> std::expected<void, std::string> {
            auto flushed = feedback::sync::flush_native_sessions(queue, gateway, env);
            if (!flushed) return std::unexpected(flushed.error().text());
            return {};
        };
        neighbours.retry_feedback = [env = home.env(), blocking = runtime.blocking.get_executor()](std::string gateway) {
            return deliver(std::move(gateway), env, blocking);
        };
        return neighbours;
    }
    // Takes its arguments by value, so they live in the coroutine itself. The awaitable then does
    // not depend on the lambda that called it, which a coroutine lambda with captures would.
    static asio::awaitable<std::expected<void, std::string>> deliver(std::string gateway, platform::Environment env,
                                                                     asio::any_io_executor blocking) {
        auto pass = feedback::sync::run_receipts(std::move(gateway), std::move(env), std::move(blocking));
        auto delivered = co_await std::move(pass);
        if (!delivered) co_return std::unexpected(delivered.error().text());
        co_return std::expected<void, std::string>{};
    }

    // The token is made for acme-lint, the same id as in the query. A hook route refuses other
    // tokens, so the two must change together.
    testing::Response track(const handle::ProxyHandle& served, std::string_view host_id, std::string_view body) {
        testing::Headers headers{
            {"authorization", "Bearer " + scoped_token::hook_token(*served.loopback.secret, "acme-lint")},
            {"x-nimbrel-host", std::string(host_id)}};
        return testing::http_request(served.loopback.port, "POST", "/api/public/hooks/track?plugin_id=acme-lint",
                                     headers, body);
    }

    testing::FeedbackRoutes feedback_routes{gateway};
    std::string credential;
    std::optional<feedback::enrol::Enrollment> enrollment;
};

TEST_F(ServedFeedback, AHookSessionIsRecordedUnderItsReceiptHostWithoutHoldingTheAnswer) {
    gateway.route("POST", "/api/public/hooks/track",
                  [](const testing::RecordedRequest&) { return testing::Response::json(200, {{"ok", true}}); });
    enrol_device();
    auto served = serve();
    std::filesystem::create_directories(folder());
    // The lock is held by another process while both hooks are sent. If the proxy waited for the
    // outbox before answering, the requests would hang here, as the release comes only after them.
    auto holder = testing::lock_holder(feedback::outbox::lock_outbox_path(outbox()));

    // Another process holds the outbox lock: the hook is answered all the same.
    const auto answer = track(served, "codex-cli", R"({"session_id":"sess-9","hook_event_name":"Stop"})");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(track(served, "claude", R"({"session_id":"sess-10"})").status, 200u);

    holder->release();
    // The session is written after the lock is free, so it has to be waited for. The heartbeat
    // period is an hour and no outbox steps were passed to serve, so the entry comes from the hook
    // itself.
    ASSERT_TRUE(eventually([&] { return !sessions().empty(); }));
    // The key is a JSON array of host and session id; "codex-cli" from the header has become
    // "codex". The claude session was answered too but has no entry here.
    EXPECT_EQ(sessions(), (std::map<std::string, std::vector<std::string>>{{R"(["codex","sess-9"])", {}}}));
}

TEST_F(ServedFeedback, AHeartbeatTickFlushesQueuedSessionsAndDeliversDueReceipts) {
    enrol_device();
    auto receipt = feedback::ConsumerReceiptRequest{
        "install-1", "pub-heartbeat", "res-unplanned", "rev-1", 1,
        identifiers::Sha256Digest::parse(std::string(64, 'b')).value(), feedback::ReceiptHost::Codex,
        rfc3339::parse("2026-12-17T09:00:00Z").value(),
        {feedback::FileReadback{"rev-1", "SKILL.md", identifiers::Sha256Digest::parse(std::string(64, 'a')).value(),
                                12, false, feedback::ContentCheck::Verified, feedback::ContentCheck::Verified}},
        {}};
    // Queued before the proxy starts, so the receipt can only go out through the outbox step of a
    // heartbeat.
    const auto key = feedback::outbox::enqueue_receipt(outbox(), scope(), receipt);
    ASSERT_TRUE(key) << key.error().text();
    heartbeat_period = 20ms;
    auto served = serve(outbox_steps());
    ASSERT_TRUE(served.served()->state()->pending_sessions.insert({"sess-model", models::ConsumerHost::OpenCode}));

    // One wait for both halves of the step: the session has reached the outbox file and the
    // receipt has reached the gateway.
    ASSERT_TRUE(eventually([&] {
        return sessions().contains(R"(["open-code","sess-model"])") &&
               !feedback_routes.received().empty();
    }));
    EXPECT_EQ(served.served()->state()->pending_sessions.size(), 0u);
    // The gateway sees the receipt before its acknowledgement is written back to the outbox, so
    // this needs a wait of its own. A snapshot that fails just counts as not yet.
    ASSERT_TRUE(eventually([&] {
        const auto state = feedback::outbox::snapshot(outbox(), scope());
        return state && state->entries.at(*key).delivery.acknowledged();
    }));
    EXPECT_EQ(feedback_routes.received()[0].target, testing::kFeedbackReceiptsPath);
}

TEST_F(ServedFeedback, UnenrolledTheOutboxStepsSaySomethingOnlyWhenTheyFail) {
    testing::LogCapture logs;
    heartbeat_period = 20ms;
    auto served = serve(outbox_steps());
    ASSERT_TRUE(served.served()->state()->pending_sessions.insert({"sess-model", models::ConsumerHost::Codex}));
    // Three heartbeats give the outbox steps several chances to log, so the two missing messages
    // below are not merely early.
    ASSERT_TRUE(eventually([&] { return ostrel.heartbeats() >= 3; }));
    EXPECT_TRUE(logs.with_message("Native session bindings remain unqueued").empty());
    EXPECT_TRUE(logs.with_message("Installation feedback retry remains pending").empty());
    // Kept for when the device is enrolled. Stopped first: a heartbeat takes the queue out while it
    // tries and puts back what it could not record.
    ASSERT_TRUE(served.served()->shutdown_and_wait(5s));
    EXPECT_EQ(served.served()->state()->pending_sessions.size(), 1u);
    EXPECT_TRUE(feedback_routes.received().empty());
}

}  // namespace
}  // namespace ostrel::proxy
