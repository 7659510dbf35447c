/*
 * Runs hand-built requests through dispatch and checks the answer, the log events, the activity
 * lines and the counters. A request first has to name a loopback host; after that it is answered
 * locally, refused over its credential, or handed to the forwarder. The fixture replaces the
 * forwarder with a fake that notes the credential and target it receives, so an unchanged list
 * proves that a request was stopped earlier. State lasts for the whole of a test, so counts and
 * activity lines build up from one run to the next.
 */
#include "proxy/dispatch.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "brand.hpp"
#include "proxy/identity.hpp"
#include "proxy/scoped_token.hpp"
#include "proxy/secret.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::proxy::dispatch {
namespace {

namespace asio = boost::asio;
using models::HostKind;
using testing::LogCapture;

// The expected texts below spell this number out as 48217, so changing it here means changing them
// as well.
constexpr std::uint16_t kPort = 48217;

// The marker for a missing header differs from an empty value, which lets tables expect absence
// with a plain string comparison.
std::string header(const Response& response, std::string_view name) {
    const auto found = response.head.find(name);
    return found == response.head.end() ? std::string("<absent>") : std::string(found->value());
}

// Names come back in the order they are stored. Tests compare the whole list, so an extra header
// or a different order fails them.
std::vector<std::string> header_names(const Response& response) {
    std::vector<std::string> names;
    for (const auto& field : response.head) names.emplace_back(field.name_string());
    return names;
}

// A body that does not hold a string yields a marker, so a comparison fails with a readable value
// instead of throwing.
std::string text_of(const Response& response) {
    const auto* text = std::get_if<std::string>(&response.body);
    return text ? *text : std::string("<stream>");
}

// A serving proxy's state with a real secret, in a configuration home of its own, whose
// forwarding is a fake that records what it was handed.
class Dispatch : public ::testing::Test {
protected:
    // The config home must be set before the secret is loaded, because load_or_mint takes no path
    // and depends on the environment to place its file.
    Dispatch() {
        environment.set("XDG_CONFIG_HOME", (tmp / "config").string());
        state.secret = secret::load_or_mint().value();
        state.install_id = "inst0000001";
        state.port = kPort;
        state.started_at_unix = 1'700'000'000;
        // The fake reads forward_failure and forward_status at the time of the call, so a test can
        // change them between runs. It notes the call before it looks at the failure, so failed
        // calls are recorded too. It captures this, which holds because state belongs to the same
        // fixture.
        state.forward = [this](ForwardCall call) -> asio::awaitable<ForwardResult> {
            forwarded.push_back(call.credential);
            forwarded_targets.emplace_back(call.request.head.target());
            if (forward_failure) co_return std::unexpected(*forward_failure);
            Response response;
            response.head.result(forward_status);
            response.body = std::string("upstream body");
            co_return response;
        };
    }

    // An absent host or authorization leaves the header out, while an empty string sends an empty
    // header. Tests use both forms, since they are separate cases for dispatch.
    Response run(http::verb method, std::string target, std::optional<std::string> authorization = std::nullopt,
                 std::optional<std::string> host = "127.0.0.1:48217") {
        Request request;
        request.head.method(method);
        request.head.target(target);
        if (host) request.head.set(http::field::host, *host);
        if (authorization) request.head.set(http::field::authorization, *authorization);
        // The body hands over no data and only counts how often it is asked, which shows whether
        // dispatch touched it.
        request.body = [this]() -> asio::awaitable<BodyChunk> {
            ++body_pulls;
            co_return std::optional<std::string>();
        };
        // This address turns up again as the peer field in the log checks.
        const asio::ip::tcp::endpoint peer(asio::ip::make_address("127.0.0.1"), 50123);
        return runtime.run(dispatch::dispatch(std::move(request), state, peer, state.forward));
    }

    // Lines run from oldest to newest, so back() belongs to the latest request. At most 100 are
    // fetched, far more than a test here produces.
    std::vector<std::string> activity_lines() const {
        std::vector<std::string> lines;
        for (const auto& entry : state.activity.recent(100)) lines.push_back(entry.line);
        return lines;
    }

    // Members are destroyed in reverse order, so the environment override goes before the
    // directory it points to.
    testing::TempDir tmp;
    testing::ScopedEnvironment environment;
    testing::AsyncRuntime runtime;
    ServerState state;
    std::vector<CallerCredential> forwarded;
    std::vector<std::string> forwarded_targets;
    unsigned forward_status = 200;
    // While set, this takes precedence over forward_status and stays in force for later runs until
    // it is replaced.
    std::optional<ForwardFailure> forward_failure;
    int body_pulls = 0;
};

TEST(IsLoopbackHost, AcceptsOnlyLoopbackNames) {
    for (const auto* host : {"127.0.0.1:48217", "localhost", "LOCALHOST:1", "[::1]:48217", "127.8.9.10", "[::1]",
                             "LocalHost:48217"})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    for (const auto* host : {"10.0.0.1", "::ffff:127.0.0.1", "[::ffff:127.0.0.1]:80", "example.com", "localhost.evil",
                             "128.0.0.1", "", "127.0.0.1:port", "[::2]"})
        EXPECT_FALSE(is_loopback_host(host)) << host;
}

// The request carries the right secret and asks for an endpoint that needs none, so the host alone
// explains the 403.
TEST_F(Dispatch, ForeignHostIsRefusedBeforeAnythingElse) {
    for (const auto* host : {"10.0.0.1", "::ffff:127.0.0.1", "gateway.example.com"}) {
        // A fresh capture for each host keeps the expected count at one.
        LogCapture logs;
        const auto response = run(http::verb::get, "/healthz", "Bearer " + state.secret, host);
        EXPECT_EQ(response.head.result_int(), 403u) << host;
        EXPECT_EQ(text_of(response), "forbidden: non-loopback host\n");
        EXPECT_EQ(header_names(response), (std::vector<std::string>{"content-type", "connection"}));
        EXPECT_EQ(header(response, "x-nimbrel-ostrel-reason"), "<absent>");
        const auto warned = logs.with_message("reject: non-loopback host");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].field("host"), host);
        EXPECT_EQ(warned[0].field("peer"), "127.0.0.1:50123");
        const auto line = activity_lines().back();
        // Only the start of the line is compared; what follows the bracket is left open.
        EXPECT_TRUE(line.starts_with(fmt::format("proxy: GET /healthz → 403 (non-loopback host: {}) [", host))) << line;
    }
    EXPECT_TRUE(forwarded.empty());
    EXPECT_EQ(state.stats.forwarded_total.load(), 0u);
}

// The last entry sends no Host header at all and must still get through.
TEST_F(Dispatch, LoopbackOrMissingHostReachesTheEndpoints) {
    for (const std::optional<std::string>& host :
         {std::optional<std::string>("127.0.0.1:48217"), std::optional<std::string>("localhost"),
          std::optional<std::string>("LOCALHOST:1"), std::optional<std::string>("[::1]:48217"),
          std::optional<std::string>("127.8.9.10"), std::optional<std::string>()})
        EXPECT_EQ(run(http::verb::get, "/healthz", std::nullopt, host).head.result_int(), 200u) << host.value_or("-");
}

TEST_F(Dispatch, LocalEndpointsAnswerWithoutACredential) {
    const auto get = run(http::verb::get, "/healthz");
    EXPECT_EQ(get.head.result_int(), 200u);
    EXPECT_EQ(text_of(get), "ok\n");
    EXPECT_EQ(header_names(get), (std::vector<std::string>{"content-type", "connection"}));
    EXPECT_EQ(header(get, "content-type"), "text/plain");
    EXPECT_EQ(header(get, "connection"), "close");

    const auto head = run(http::verb::head, "/healthz");
    EXPECT_EQ(head.head.result_int(), 200u);
    // HEAD gets the same status as GET but an empty body.
    EXPECT_EQ(text_of(head), "");
    EXPECT_EQ(header(head, "connection"), "close");

    // The query plays no part in matching a local path.
    EXPECT_EQ(text_of(run(http::verb::get, "/healthz?x=1")), "ok\n");

    const auto whoami = run(http::verb::get, "/__ostrel/whoami");
    EXPECT_EQ(whoami.head.result_int(), 200u);
    EXPECT_EQ(header(whoami, "content-type"), "application/json");
    EXPECT_EQ(header(whoami, "connection"), "close");
    // The comparison is on raw text, so it fixes the key order and the lack of spaces as well as
    // the values. The directory goes through a JSON dump to get the same quoting and escaping as
    // in the answer.
    EXPECT_EQ(text_of(whoami),
              fmt::format("{{\"schema\":1,\"product\":\"nimbrel-ostrel\",\"install_id\":\"inst0000001\","
                          "\"config_dir\":{},\"port\":48217,\"pid\":{},\"version\":\"{}\","
                          "\"started_at_unix\":1700000000}}",
                          nlohmann::json(identity::config_dir_display()).dump(), ::getpid(),
                          brand::current().version));
    EXPECT_TRUE(forwarded.empty());
    EXPECT_EQ(state.stats.forwarded_total.load(), 0u) << "local endpoints are not counted";
}

// The exemption belongs to a method and path together: HEAD is open on /healthz but not on whoami.
TEST_F(Dispatch, OtherMethodsOnLocalPathsNeedACredential) {
    for (const auto& [method, target] : std::vector<std::pair<http::verb, std::string>>{
             {http::verb::post, "/healthz"}, {http::verb::head, "/__ostrel/whoami"}, {http::verb::post, "/__ostrel/whoami"}}) {
        const auto response = run(method, target);
        EXPECT_EQ(response.head.result_int(), 403u) << target;
        EXPECT_EQ(header(response, "x-nimbrel-ostrel-reason"), "no-credential");
    }
    // With the secret, the same path is no longer local and goes to the forwarder. The count of
    // one also shows that the three refused requests did not reach it.
    EXPECT_EQ(run(http::verb::post, "/healthz", "Bearer " + state.secret).head.result_int(), 200u);
    EXPECT_EQ(forwarded.size(), 1u);
}

// The table separates two kinds of refusal. A credential that is recognised but does not fit the
// route gets 401 with scope-mismatch; an unknown or missing one gets 403. The scheme word ignores
// case and may be left out, and blanks around a bare token are dropped. A scheme with only blanks
// after it counts as no credential. The hook route refuses even the main secret, and refuses a
// hook token when the query names no plugin.
TEST_F(Dispatch, CredentialsAreCheckedPerRoute) {
    const auto codex = scoped_token::host_token(state.secret, HostKind::Codex);
    const auto hook_p1 = scoped_token::hook_token(state.secret, "p1");
    struct Case {
        std::string target;
        std::optional<std::string> authorization;
        unsigned status;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"/v1/messages", "Bearer " + state.secret, 200, "<absent>"},
        {"/v1/messages", "bearer " + state.secret, 200, "<absent>"},
        {"/v1/messages", "  " + state.secret + "  ", 200, "<absent>"},
        {"/v1/responses", "Bearer " + codex, 200, "<absent>"},
        {"/mcp/github", "Bearer " + codex, 200, "<absent>"},
        {"/otel/v1/metrics", codex, 200, "<absent>"},
        {"/v1/ostrel/manifest", "Bearer " + codex, 401, "scope-mismatch"},
        {"/v1/ostrel/manifest", "Bearer " + state.secret, 200, "<absent>"},
        {"/api/public/hooks/track?plugin_id=p1", "Bearer " + hook_p1, 200, "<absent>"},
        {"/api/public/hooks/track?plugin_id=p1", "Bearer " + state.secret, 401, "scope-mismatch"},
        {"/api/public/hooks/track", "Bearer " + hook_p1, 401, "scope-mismatch"},
        {"/v1/messages", "Bearer wrong", 403, "secret-mismatch"},
        {"/v1/messages", std::nullopt, 403, "no-credential"},
        {"/v1/messages", "", 403, "no-credential"},
        {"/v1/messages", "Bearer    ", 403, "no-credential"},
    };
    for (const auto& c : cases) {
        // Taking the size before each run ties the growth to this one case: one more entry on 200,
        // none otherwise.
        const auto before = forwarded.size();
        const auto response = run(http::verb::post, c.target, c.authorization);
        EXPECT_EQ(response.head.result_int(), c.status) << c.target << " " << c.authorization.value_or("-");
        EXPECT_EQ(header(response, "x-nimbrel-ostrel-reason"), c.reason) << c.target;
        EXPECT_EQ(forwarded.size(), before + (c.status == 200 ? 1 : 0)) << c.target;
    }
    EXPECT_EQ(body_pulls, 0) << "dispatch never reads the body";
    // Index 3 is the fourth accepted case, the host token on /v1/responses, since the three before
    // it use the secret. Reordering the table breaks this check.
    EXPECT_EQ(forwarded[3], CallerCredential{CallerCredential::HostScoped{HostKind::Codex}});
    // The cases after the accepted hook request are all refused, so that request remains the last
    // one recorded.
    EXPECT_EQ(forwarded.back(), CallerCredential{CallerCredential::HookScoped{"p1"}});
    // The target arrives with its query intact; removing plugin_id would lose part of the request.
    EXPECT_EQ(forwarded_targets.back(), "/api/public/hooks/track?plugin_id=p1");
}

// The texts are compared in full, so a change of wording or line breaks in dispatch has to be
// repeated here. Directory, hint, brand name and pid are looked up at run time because they depend
// on the machine and the build.
TEST_F(Dispatch, RejectionTextsTellWhatToFix) {
    const auto config_dir = identity::config_dir_display();
    const auto remediation = secret::reapply_hint();
    const auto none = run(http::verb::get, "/v1/models");
    EXPECT_EQ(text_of(none),
              fmt::format("forbidden: no loopback credential presented\n\nThis is the {} loopback proxy. It requires "
                          "an\nAuthorization: Bearer <loopback credential> header on every request.\n\nthis install: "
                          "{} (port 48217)\n\nMost often the client was never enrolled: `sync` writes its MCP "
                          "connectors\nwithout writing the provider block or the API key, so it reaches this "
                          "port\nwith no credential at all.\n\nremediation: {}\n\nIf your client was configured by a "
                          "different ostrel install, it is talking to\nthe wrong proxy.\n",
                          brand::current().display_name, config_dir, remediation));
    // The reason header comes last, after the two that refusals without a reason also carry.
    EXPECT_EQ(header_names(none),
              (std::vector<std::string>{"content-type", "connection", "x-nimbrel-ostrel-reason"}));

    const auto stale = run(http::verb::get, "/v1/models", "Bearer wrong");
    EXPECT_EQ(text_of(stale),
              fmt::format("forbidden: bad loopback secret\n\nThe credential presented does not match the loopback "
                          "secret of the ostrel\ninstall answering on this port. This is a LOCAL ostrel/port "
                          "mismatch, not an\nexpired or wrong gateway API key, and not a region problem. Nothing in "
                          "your\ngateway credentials needs to change.\n\nthis install: {} (port 48217, pid {})\n\nYour "
                          "client was configured by a different ostrel install. If you are running\ntwo ostrels on "
                          "one machine (for example Windows alongside WSL2), they are\nsharing this loopback "
                          "port.\n\nremediation: {}\n",
                          config_dir, ::getpid(), remediation));

    // The three scope refusals share one frame and differ only in what the route says it accepts.
    const auto scope_text = [&](std::string_view accepted) {
        return fmt::format("unauthorized: credential out of scope\n\nThis route accepts {}.\n\nthis install: {} (port "
                           "48217)\n\nremediation: {}\n",
                           accepted, config_dir, remediation);
    };
    // This token is valid for its host, so each refusal below is about the route and not about an
    // unknown credential.
    const auto codex = scoped_token::host_token(state.secret, HostKind::Codex);
    EXPECT_EQ(text_of(run(http::verb::get, "/v1/ostrel/manifest", "Bearer " + codex)),
              scope_text("the loopback secret"));
    EXPECT_EQ(text_of(run(http::verb::post, "/api/public/hooks/track?plugin_id=p1", "Bearer " + codex)),
              scope_text("only the hook token issued for plugin p1; the loopback secret, another plugin's hook token "
                         "and a host token are refused here"));
    // Without a plugin_id there is no plugin to name, so the text says that the request is missing
    // one.
    EXPECT_EQ(text_of(run(http::verb::post, "/api/public/hooks/track", "Bearer " + codex)),
              scope_text("the hook token of the plugin named by plugin_id, and this request names none"));
    EXPECT_EQ(state.stats.forwarded_total.load(), 0u) << "rejections are not counted";
}

// Known strings are planted in queries and headers, then searched for in everything the proxy
// writes or answers. Fingerprints must still appear, so that a mismatch can be traced.
TEST_F(Dispatch, RejectionsLogFingerprintsNeverCredentials) {
    const std::string canary = "CANARY-presented-credential-7f3a";
    const auto codex = scoped_token::host_token(state.secret, HostKind::Codex);
    LogCapture logs;
    // In order: a missing credential with the canary in the query, an unknown credential, two
    // valid ones on the wrong route, and an accepted request that repeats the secret in its query.
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"/v1/messages?api_key=" + canary, ""},
        {"/v1/messages", "Bearer " + canary},
        {"/v1/ostrel/manifest", "Bearer " + codex},
        {"/api/public/hooks/track?plugin_id=p1", "Bearer " + state.secret},
        {"/v1/messages?token=" + state.secret, "Bearer " + state.secret},
    };
    // The answers are kept because they are searched too: a refusal must not echo what was
    // presented.
    std::vector<std::string> bodies;
    for (const auto& [target, authorization] : requests)
        bodies.push_back(text_of(run(http::verb::post, target, authorization)));

    const auto stale = logs.with_message("reject: stale loopback secret");
    ASSERT_EQ(stale.size(), 1u);
    // Both fingerprints are logged, which lets a reader compare the presented and expected values
    // without seeing either.
    EXPECT_EQ(stale[0].field("presented_fp"), secret::fingerprint(canary));
    EXPECT_EQ(stale[0].field("expected_fp"), secret::fingerprint(state.secret));
    EXPECT_EQ(stale[0].field("presented_len"), std::to_string(canary.size()));
    EXPECT_EQ(stale[0].field("secret_path"), secret::loopback_key_path()->string());
    const auto scope = logs.with_message("reject: credential does not fit the route");
    ASSERT_EQ(scope.size(), 2u);
    // Events keep the order of the requests, so the manifest refusal comes first and the hook
    // refusal second.
    EXPECT_EQ(scope[0].field("route"), "Other");
    EXPECT_EQ(scope[1].field("route"), "Hook(p1)");
    EXPECT_EQ(scope[1].field("presented_fp"), secret::fingerprint(state.secret));
    EXPECT_EQ(logs.with_message("reject: missing loopback bearer (unauthenticated caller)").size(), 1u);

    for (const auto& needle : {canary, state.secret, codex}) {
        // Each field of each captured event is searched, including those of requests that were
        // accepted.
        for (const auto& event : logs.events())
            for (const auto& [name, value] : event.fields)
                EXPECT_EQ(value.find(needle), std::string::npos) << event.message << " " << name;
        for (const auto& line : activity_lines()) EXPECT_EQ(line.find(needle), std::string::npos) << line;
        for (const auto& body : bodies) EXPECT_EQ(body.find(needle), std::string::npos);
    }
    const auto lines = activity_lines();
    // Five requests give four lines: one stale secret, two scope refusals and one forwarded. The
    // first request leaves only a log event.
    ASSERT_EQ(lines.size(), 4u) << "no activity line for a missing credential; one per forwarded request";
    // The activity line shows the path without its query.
    EXPECT_TRUE(lines[0].starts_with(fmt::format(
        "proxy: POST /v1/messages → 403 (stale secret; presented_fp={} expected_fp={}; secret_path={}; {}) [",
        secret::fingerprint(canary), secret::fingerprint(state.secret), secret::loopback_key_path()->string(),
        secret::reapply_hint())))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with(fmt::format(
        "proxy: POST /v1/ostrel/manifest → 401 (credential out of scope for this route; presented_fp={}) [",
        secret::fingerprint(codex))))
        << lines[1];
}

// The request is built by hand because run() sets neither a user agent nor a content length. Its
// body is left unset, which works only because dispatch does not read it.
TEST_F(Dispatch, RequestInLogsItsFieldsWithCredentialQueryValuesRedacted) {
    LogCapture logs;
    Request request;
    request.head.method(http::verb::post);
    // The query mixes ordinary and credential names, one of them capitalised, and ends with an
    // empty value. Redaction replaces just the value, so api_key=s3cr3t becomes
    // api_key=<redacted>, while beta=true and the bare x= stay as they are and the order is kept.
    request.head.target("/v1/messages?beta=true&api_key=s3cr3t&Token=t0k&code=c0de&x=");
    request.head.set(http::field::host, "localhost:48217");
    request.head.set(http::field::user_agent, "agent/1.0");
    request.head.set(http::field::content_length, "42");
    request.head.set(http::field::authorization, "Bearer " + state.secret);
    const asio::ip::tcp::endpoint peer(asio::ip::make_address("::1"), 50200);
    // The answer is dropped, since only the log event matters here.
    runtime.run(dispatch::dispatch(std::move(request), state, peer, state.forward));

    const auto events = logs.with_message("req in");
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events[0];
    EXPECT_EQ(event.level, obs::Level::Trace);
    EXPECT_EQ(event.target, "nimbrel_ostrel::proxy");
    std::vector<std::string> names;
    for (const auto& [name, value] : event.fields) names.push_back(name);
    // Comparing the names as a list fixes the order of the fields as well as their presence.
    EXPECT_EQ(names, (std::vector<std::string>{"req_id", "method", "path", "query", "peer", "host", "ua",
                                               "content_length"}));
    const auto req_id = event.field("req_id").value();
    // A request id is eight lowercase hex digits.
    EXPECT_EQ(req_id.size(), 8u);
    EXPECT_EQ(req_id.find_first_not_of("0123456789abcdef"), std::string::npos) << req_id;
    EXPECT_EQ(event.field("method"), "POST");
    EXPECT_EQ(event.field("path"), "/v1/messages");
    EXPECT_EQ(event.field("query"), "beta=true&api_key=<redacted>&Token=<redacted>&code=<redacted>&x=");
    // An IPv6 peer is written in brackets, which keeps the port apart from the address.
    EXPECT_EQ(event.field("peer"), "[::1]:50200");
    EXPECT_EQ(event.field("host"), "localhost:48217");
    EXPECT_EQ(event.field("ua"), "agent/1.0");
    EXPECT_EQ(event.field("content_length"), "42");
    EXPECT_NE(new_request_id(), new_request_id());
}

// Values that cannot be used become empty or zero and raise no error. The user agent holds bytes
// outside ASCII and is dropped whole, not cut short; 12x gives 0, not 12; the missing host and
// query give empty strings.
TEST(RequestInfo, UnreadableHeadersAndLengthsBecomeEmpty) {
    http::request_header<> head;
    head.method(http::verb::get);
    head.target("/p");
    head.set(http::field::user_agent, "caf\xc3\xa9");
    head.set(http::field::content_length, "12x");
    const auto info = request_info(head, {});
    EXPECT_EQ(info.ua, "");
    EXPECT_EQ(info.host, "");
    EXPECT_EQ(info.content_length, 0u);
    EXPECT_EQ(info.query, "");
}

// Follows one state through three forwarded requests: an upstream answer, a failure answered from
// its own error, and a failure that brings its own response.
TEST_F(Dispatch, ForwardedAnswersAreCountedAndFailuresAnsweredWithTheirStatus) {
    forward_status = 429;
    const auto ok = run(http::verb::post, "/v1/messages", "Bearer " + state.secret);
    EXPECT_EQ(ok.head.result_int(), 429u);
    EXPECT_EQ(text_of(ok), "upstream body");
    // An upstream 429 still counts as forwarded, and its status is kept as it came; only the
    // activity level marks it as a warning.
    EXPECT_EQ(state.stats.forwarded_total.load(), 1u);
    EXPECT_EQ(state.stats.last_status.load(), 429u);
    // The bound is the start time set in the fixture, so the stamp has to come from a later
    // moment.
    EXPECT_GT(state.stats.last_forwarded_at_unix.load(), 1'700'000'000u);
    EXPECT_TRUE(activity_lines().back().starts_with("proxy: POST /v1/messages → 429 (")) << activity_lines().back();
    EXPECT_EQ(state.activity.recent(1)[0].level, feedback::ActivityLevel::Warn);

    // With no response attached, the error supplies both the status and the text, to which a
    // newline is added.
    forward_failure = ForwardFailure{ProxyError{ProxyError::BodyTooLarge{8388608}}, std::nullopt};
    const auto failed = run(http::verb::post, "/v1/messages", "Bearer " + state.secret);
    EXPECT_EQ(failed.head.result_int(), 413u);
    EXPECT_EQ(text_of(failed), ProxyError{ProxyError::BodyTooLarge{8388608}}.text() + "\n");
    EXPECT_EQ(header_names(failed), (std::vector<std::string>{"content-type", "connection"}));
    EXPECT_EQ(state.stats.forwarded_total.load(), 2u);
    // The caller saw 413 while the statistics hold 502, so last_status does not tell what a client
    // received after a failure.
    EXPECT_EQ(state.stats.last_status.load(), 502u) << "a failure counts as 502 whatever the answer";
    EXPECT_TRUE(activity_lines().back().starts_with("proxy: POST /v1/messages → error: request body exceeds 8388608"))
        << activity_lines().back();

    // The attached response replaces the one made from the error, so the caller gets 401 and its
    // text. The request is still counted, and still as 502.
    forward_failure = ForwardFailure{ProxyError{ProxyError::AuthTimeout{}}, plain_text_response(401, "sign in\n")};
    const auto replaced = run(http::verb::post, "/mcp/github", "Bearer " + state.secret);
    EXPECT_EQ(replaced.head.result_int(), 401u);
    EXPECT_EQ(text_of(replaced), "sign in\n");
    EXPECT_EQ(state.stats.forwarded_total.load(), 3u);
    EXPECT_EQ(state.stats.last_status.load(), 502u);
}

}  // namespace
}  // namespace ostrel::proxy::dispatch
