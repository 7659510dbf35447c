// The native IPC bus with a fake webview that records every script: request parsing, routing,
// reply and event scripts byte for byte, mount sequences and state publication.
#include "gui/emit.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "gui/ipc_runtime.hpp"
#include "support/log_capture.hpp"

namespace ostrel::gui::emit {
namespace {

using ipc_runtime::DispatchResult;
using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::IpcRequest;

// A webview that keeps every script handed to it, or refuses them.
struct RecordingWebview {
    // Holds accepted scripts only, in delivery order. A refused script leaves no trace here, so
    // tests can count deliveries by size.
    std::vector<std::string> scripts;
    bool refuse = false;
    // The returned function keeps a pointer to this object, so the recorder must stay alive and in
    // place for as long as a bus may call the sink.
    ScriptSink sink() {
        return [this](const std::string& script) -> std::expected<void, std::string> {
            if (refuse) return std::unexpected(std::string("view is gone"));
            scripts.push_back(script);
            return {};
        };
    }
};

// A reply value whose encoder fails the way the JSON writer does.
struct EncodesBadly {};
// The JSON library finds this overload by argument type, so encoding an EncodesBadly throws from
// inside the conversion instead of returning a value.
void to_json(json::Value&, const EncodesBadly&) {
    // It has to be an object: at() with an absent key then throws out_of_range 403, the number a
    // test below looks for. On a null value at() would throw a type error instead.
    const json::Value empty = json::Value::object();
    (void)empty.at("missing");
}

// Spells the expected script out by hand rather than calling reply_script, so a change in the
// production format makes these tests fail. The payload goes in unquoted because it is already
// JSON text.
std::string reply_to(std::uint64_t mount, std::uint64_t id, std::string_view payload) {
    return fmt::format("window.__ostrel && window.__ostrel.reply && window.__ostrel.reply({}, {}, {});", mount, id, payload);
}

class IpcBus : public ::testing::Test {
protected:
    // The members are constructed before this body runs, so the sink can point at view. Each test
    // therefore starts with a webview attached.
    IpcBus() { bus.set_webview(view.sink()); }

    // The table answers by command: "value" a value, "fail" an error, "later" deferred.
    ipc_runtime::Dispatch table() {
        // The mount and id arguments are dropped and stored as 0, so seen can only prove which
        // command and arguments arrived. Any command other than "value" and "fail" is deferred.
        return [this](std::uint64_t, std::uint64_t, const std::string& cmd, const json::Value& args) -> DispatchResult {
            seen.push_back({0, 0, cmd, args});
            if (cmd == "value") return json::Value{{"n", 1}};
            if (cmd == "fail") return ipc_runtime::OstrelError::not_found("unknown command: fail");
            return ipc_runtime::Deferred{};
        };
    }

    // Tests rely on oldest-first order: index 0 is the first line written and back() the newest.
    std::vector<std::string> activity_lines() const {
        std::vector<std::string> out;
        for (const auto& entry : activity.recent(100)) out.push_back(entry.line);
        return out;
    }

    // Declared before bus because bus is constructed from it, and members are initialised in
    // declaration order.
    feedback::ActivityLog activity;
    Bus bus{activity};
    RecordingWebview view;
    std::vector<IpcRequest> seen;
};

TEST(IpcRequestParse, ReadsStrictlyAndIgnoresUnknownKeys) {
    struct Row {
        const char* text;
        const char* error;  // empty: parses
    };
    // The rows also fix less obvious choices: a repeated key is an error rather than last one
    // wins, surrounding spaces are fine but a second JSON value is not, and an array is not read
    // as positional fields.
    const std::vector<Row> table = {
        {R"({"id":1,"mount":2,"cmd":"state.snapshot","args":{},"extra":true})", ""},
        {R"( {"id":1,"mount":2,"cmd":"x"} )", ""},
        {R"({"id":1,"id":2,"mount":2,"cmd":"x"})", "duplicate field `id`"},
        {R"({"mount":2,"cmd":"x"})", "missing field `id`"},
        {R"({"id":1,"cmd":"x"})", "missing field `mount`"},
        {R"({"id":1,"mount":2})", "missing field `cmd`"},
        {R"({"id":-1,"mount":2,"cmd":"x"})", "invalid value"},
        {R"({"id":1.5,"mount":2,"cmd":"x"})", "invalid type"},
        {R"({"id":1,"mount":2,"cmd":"x"} {})", "expected end of input"},
        {R"(not json)", "syntax error"},
        {R"([1,2,"x"])", "invalid type"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        const auto parsed = ipc_runtime::parse_request(row.text);
        if (std::string_view(row.error).empty()) {
            ASSERT_TRUE(parsed) << parsed.error().text();
        } else {
            ASSERT_FALSE(parsed);
            // Matches a fragment only, so the full message may carry more text around it.
            EXPECT_NE(parsed.error().text().find(row.error), std::string::npos) << parsed.error().text();
        }
    }
    // Absent args become null, not an empty object, and command handlers receive that null as it
    // is.
    const auto without_args = ipc_runtime::parse_request(R"({"id":1,"mount":2,"cmd":"x"})");
    EXPECT_TRUE(without_args->args.is_null());
}

TEST_F(IpcBus, GoodRequestsAreAnsweredOnceAndDeferredOnesNotAtAll) {
    testing::LogCapture logs;
    ipc_runtime::route_inbound(bus, R"({"id":1,"mount":9,"cmd":"value","args":{"a":1}})", table());
    ipc_runtime::route_inbound(bus, R"({"id":2,"mount":9,"cmd":"fail"})", table());
    ipc_runtime::route_inbound(bus, R"({"id":3,"mount":9,"cmd":"later"})", table());
    // Three requests give two scripts: a value and an error each produce one reply, while the
    // deferred request 3 produces none until something finishes it later.
    EXPECT_EQ(view.scripts, (std::vector<std::string>{
                                reply_to(9, 1, R"({"ok":true,"value":{"n":1}})"),
                                reply_to(9, 2,
                                         R"({"ok":false,"error":{"scope":"internal","code":"not_found",)"
                                         R"("message":"unknown command: fail"}})"),
                            }));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].args, (json::Value{{"a", 1}}));
    EXPECT_TRUE(seen[1].args.is_null());
    // Routing a request also records its mount as the current page, which later decides whether
    // deferred replies still go out.
    EXPECT_EQ(bus.current_mount(), 9u);
    const auto dispatched = logs.with_message("ipc dispatch");
    ASSERT_EQ(dispatched.size(), 3u);
    EXPECT_EQ(dispatched[0].field("cmd"), "value");
    EXPECT_EQ(dispatched[0].field("mount"), "9");
}

TEST_F(IpcBus, AMalformedRequestIsAnsweredOnlyWhenItsEnvelopeHasAnId) {
    // The id and mount can be read although cmd is missing, so the reply goes to mount 5, and that
    // mount is remembered.
    ipc_runtime::route_inbound(bus, R"({"id":7,"mount":5})", table());
    // Nothing here yields an id, so no reply can be addressed and only the activity line is left.
    ipc_runtime::route_inbound(bus, "not json", table());
    // This request has an id but no mount, so the reply falls back to mount 5 from the first
    // request. Reordering these calls would change the expected target.
    ipc_runtime::route_inbound(bus, R"({"id":8,"cmd":"x"})", table());
    EXPECT_TRUE(seen.empty());
    const std::string bad = R"({"ok":false,"error":{"scope":"internal","code":"invalid_format","message":"ipc: bad request: )";
    EXPECT_EQ(view.scripts, (std::vector<std::string>{reply_to(5, 7, bad + "missing field `cmd`\"}}"),
                                                      reply_to(5, 8, bad + "missing field `mount`\"}}")}));
    const auto lines = activity_lines();
    // All three failures are logged, including the one that got no reply.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ipc: bad request: missing field `cmd`");
    EXPECT_TRUE(lines[1].starts_with("ipc: bad request: "));
}

TEST_F(IpcBus, AMalformedRequestWithoutAnyMountIsAnsweredToMountZero) {
    // No earlier request has set a mount on this bus, so the fallback used for a missing mount is
    // still 0.
    ipc_runtime::route_inbound(bus, R"({"id":4})", table());
    ASSERT_EQ(view.scripts.size(), 1u);
    EXPECT_TRUE(view.scripts[0].starts_with("window.__ostrel && window.__ostrel.reply && window.__ostrel.reply(0, 4, "));
}

TEST_F(IpcBus, ADeferredReplyReachesANewPageUntilItsFirstRequest) {
    testing::LogCapture logs;
    ipc_runtime::route_inbound(bus, R"({"id":1,"mount":100,"cmd":"later"})", table());
    // The page reloads (mount 200) but has not asked anything yet: the old reply goes through.
    finish_request_value(bus, json::Value("first"), ReplyTarget{100, 1});
    // The one script is the finished reply; the deferred request itself sent nothing.
    EXPECT_EQ(view.scripts.size(), 1u);
    ipc_runtime::route_inbound(bus, R"({"id":1,"mount":200,"cmd":"later"})", table());
    // The request from mount 200 made that page current, so a target of mount 100 no longer
    // matches. The reply is logged with its mount and id and never reaches the webview.
    finish_request_value(bus, json::Value("second"), ReplyTarget{100, 2});
    EXPECT_EQ(view.scripts.size(), 1u);
    const auto dropped = logs.with_message("reply dropped: webview mount replaced");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].field("mount"), "100");
    EXPECT_EQ(dropped[0].field("id"), "2");
}

TEST_F(IpcBus, FinishedErrorsAlsoGoOutAsTheErrorEvent) {
    const auto error = ipc_runtime::OstrelError::of(ErrorScope::Host, ErrorCode::ElevationRequired, "needs admin");
    // With no reply target the error still reaches the page, as an event.
    finish_request_value(bus, std::unexpected(error), std::nullopt);
    // A value with no target has nobody to go to and sends nothing, which is why three calls give
    // three scripts in total and not four.
    finish_request_value(bus, json::Value(1), std::nullopt);
    // With a target the error goes out twice, first as the event and then as the reply; the
    // expected list fixes that order.
    finish_request_value(bus, std::unexpected(error), ReplyTarget{3, 4});
    const std::string error_text = R"({"scope":"host","code":"elevation_required","message":"needs admin"})";
    const std::string event = "window.__ostrel && window.__ostrel.emit && window.__ostrel.emit(\"error\", " + error_text + ");";
    EXPECT_EQ(view.scripts, (std::vector<std::string>{event, event, reply_to(3, 4, R"({"ok":false,"error":)" + error_text + "}")}));
}

TEST_F(IpcBus, AValueThatCannotBeEncodedIsAnsweredAsAnInternalError) {
    // The encoder's exception is caught and turned into an error result, which then takes the same
    // path as any failed request: an error event, then a reply with ok false.
    finish_request<EncodesBadly>(bus, EncodesBadly{}, ReplyTarget{1, 2});
    ASSERT_EQ(view.scripts.size(), 2u);
    // Stops right after the exception number so that the rest of the library's wording is not
    // pinned.
    const std::string prefix = R"({"scope":"internal","code":"internal","message":"reply encode failed: [json.exception.out_of_range.403])";
    EXPECT_TRUE(view.scripts[0].starts_with("window.__ostrel && window.__ostrel.emit && window.__ostrel.emit(\"error\", " + prefix))
        << view.scripts[0];
    EXPECT_TRUE(view.scripts[1].starts_with(
        "window.__ostrel && window.__ostrel.reply && window.__ostrel.reply(1, 2, {\"ok\":false,\"error\":" + prefix))
        << view.scripts[1];
}

TEST_F(IpcBus, FinishedValuesAreRepliedAndEncodeFailuresNamed) {
    finish_request<json::Value>(bus, json::Value::parse("{}"), ReplyTarget{1, 1});
    EXPECT_EQ(view.scripts.back(), reply_to(1, 1, R"({"ok":true,"value":{}})"));
    // The context and the cause are joined into one message as "context: cause", and the JSON form
    // gets no separate detail key.
    const auto error = ipc_runtime::OstrelError::with_context(ErrorScope::Internal, ErrorCode::Internal,
                                                              "reply encode failed", json::Error{"boom"});
    EXPECT_EQ(error.message, "reply encode failed: boom");
    EXPECT_FALSE(json::Value(error).contains("detail"));
}

TEST(IpcScripts, AreByteExact) {
    // Quotes inside the value are escaped, but angle brackets pass through unchanged.
    EXPECT_EQ(emit_script("state.changed", json::Value{{"a", "<\"x\">"}}),
              R"(window.__ostrel && window.__ostrel.emit && window.__ostrel.emit("state.changed", {"a":"<\"x\">"});)");
    // The byte 0xFF is not valid UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, instead of
    // making the encoder throw.
    EXPECT_EQ(emit_script("log", json::Value(std::string("\xff"))),
              "window.__ostrel && window.__ostrel.emit && window.__ostrel.emit(\"log\", \"\xEF\xBF\xBD\");");
    // The largest 64-bit mount must print in full as an unsigned decimal, without wrapping to a
    // negative number.
    EXPECT_EQ(reply_script(18446744073709551615ull, 1, json::Value{{"ok", true}, {"value", nullptr}}),
              R"(window.__ostrel && window.__ostrel.reply && window.__ostrel.reply(18446744073709551615, 1, {"ok":true,"value":null});)");
    EXPECT_EQ(kFailedReply,
              R"({"ok":false,"error":{"scope":"internal","code":"internal","message":"reply encode failed"}})");
}

TEST_F(IpcBus, StateIsPublishedOnlyWhenItsFingerprintChanged) {
    payload::StatePayload state;
    state.gateway_url = "https://gw.example";
    // The first publish has nothing to compare with, so it is sent.
    bus.publish_state(state);
    state.last_probe_at_unix = 5;  // volatile: no new push
    bus.publish_state(state);
    EXPECT_EQ(view.scripts.size(), 1u);
    EXPECT_TRUE(view.scripts[0].starts_with(R"(window.__ostrel && window.__ostrel.emit && window.__ostrel.emit("state.changed", {"gateway_url":"https://gw.example",)"));

    bus.note_mount(1);  // a new page
    bus.publish_state(state);
    EXPECT_EQ(view.scripts.size(), 2u);
    // Noting the same mount again is not a new page, so the remembered fingerprint stays and the
    // next publish is skipped.
    bus.note_mount(1);
    bus.publish_state(state);
    EXPECT_EQ(view.scripts.size(), 2u);

    // A refused delivery must not count as published. The same state is sent again once the view
    // accepts scripts, which brings the count from 2 to 3.
    view.refuse = true;
    state.gateway_url = "https://other.example";
    bus.publish_state(state);
    EXPECT_EQ(activity_lines().back(), "webview delivery failed: view is gone");
    view.refuse = false;
    bus.publish_state(state);
    EXPECT_EQ(view.scripts.size(), 3u);

    // Publishing with no webview must not store the fingerprint either, or the publish after
    // set_webview would be skipped and the count would stay at 3.
    bus.clear_webview();
    state.gateway_url = "https://third.example";
    bus.publish_state(state);
    EXPECT_FALSE(bus.eval_script("x"));
    bus.set_webview(view.sink());
    bus.publish_state(state);
    EXPECT_EQ(view.scripts.size(), 4u);
}

TEST(IpcPageEvents, PayloadsFollowTheChannelTable) {
    state::AppState state;
    state.gateway_status = payload::GatewayStatus{payload::GatewayStatus::Reachable{3}};
    state.verified_identity = state::VerifiedIdentity{"a@x", std::nullopt, std::nullopt, std::nullopt, 10};
    state.last_probe_at_unix = 77;
    EXPECT_EQ(payload::text(gateway_changed_payload(state)),
              R"({"state":"reachable","identity":{"email":"a@x","user_id":null,"tenant_id":null,"exp_unix":null,"verified_at_unix":10},)"
              R"("verified_identity":{"email":"a@x","user_id":null,"tenant_id":null,"exp_unix":null,"verified_at_unix":10},)"
              R"("lastProbeAtUnix":77,"signedIn":true})");
    // The verified identity is still set here, yet signedIn turns false: it also depends on the
    // gateway status, not on the identity alone.
    state.gateway_status = payload::GatewayStatus{payload::GatewayStatus::Probing{}};
    EXPECT_FALSE(gateway_changed_payload(state)["signedIn"].get<bool>());

    // The failed and terminal flags follow from the phase name: "started" sets neither, "failed"
    // sets both. A missing summary is written as null rather than left out.
    EXPECT_EQ(payload::text(sync_terminal_payload("started", "Sync started…")),
              R"({"phase":"started","summary":"Sync started…","failed":false,"terminal":false,"plugins":null})");
    EXPECT_EQ(payload::text(sync_terminal_payload("failed", std::nullopt)),
              R"({"phase":"failed","summary":null,"failed":true,"terminal":true,"plugins":null})");

    struct Step {
        std::uint64_t current, total;
        const char* detail;
    };
    // The counter is added only when the total is above 1: 1 of 1 stays "skills", while 1 of 2
    // becomes "skills (1/2)".
    for (const auto& step : std::vector<Step>{{0, 0, "skills"}, {1, 1, "skills"}, {1, 2, "skills (1/2)"}, {3, 7, "skills (3/7)"}}) {
        const auto object = sync_step_payload("hosts", "skills", step.current, step.total);
        EXPECT_EQ(object["detail"], step.detail);
        EXPECT_FALSE(object.contains("plugins"));
    }
    // Only the "plugins" phase carries the extra plugins object, with done copied from current.
    // The json delimiter is needed because the text contains a closing parenthesis followed by a
    // quote, which would end a plain raw string early.
    EXPECT_EQ(payload::text(sync_step_payload("plugins", "p", 3, 7)),
              R"json({"phase":"plugins","item":"p","current":3,"total":7,"detail":"p (3/7)","plugins":{"done":3,"total":7}})json");
}

}  // namespace
}  // namespace ostrel::gui::emit
