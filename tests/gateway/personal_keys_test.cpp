/*
 * Lists, sets and deletes a user's provider credentials through the gateway client, and checks the
 * JSON forms, the requests sent, the logged events and the errors. The first three tests need no
 * gateway; they pin down how a status is read and written and how a set request is written. The
 * others use ProviderKeyRoutes, which remembers the keys it is given, so a set shows up in a later
 * list and a delete takes it away again. One sample key runs through them and is searched for in
 * log fields and error texts, where it must not appear.
 */
#include "gateway/personal_keys.hpp"

#include <gtest/gtest.h>

#include "gateway/gateway_client_fixture.hpp"
#include "support/gateway_provider_key_routes.hpp"
#include "support/log_capture.hpp"

namespace ostrel::gateway::personal_keys {
namespace {

using testing::Fault;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::Response;
using Kind = GatewayError::Kind;

constexpr std::string_view kCollection = "/v1/me/provider-credentials";
// Searched for as a substring of log fields and error texts. The expected PUT body below spells it
// out again, so the two must change together.
constexpr std::string_view kApiKey = "sk-live-0123456789abcdef";

// Returns the serialised text, not a JSON value, so that comparisons also cover the order of the
// keys.
std::string written(const ProviderCredentialStatus& status) {
    json::Value out;
    to_json(out, status);
    return out.dump();
}

TEST(ProviderCredentialStatus, ReadsAndWritesBackInOrderLeavingOutWhatIsAbsent) {
    // The first case treats a null time like an absent one and drops the unknown key. The second
    // gives its keys out of order and expects the fixed order back, with times in UTC:
    // 10:00:00.5+02:00 becomes 08:00:00.500Z, the lower-case t and z are accepted, and whole
    // seconds get no fraction.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"configured":false,"credential":"openai","created_at":null,"extra":1})",
         R"({"credential":"openai","configured":false})"},
        {R"({"last_used_at":"2026-03-02T10:00:00.5+02:00","verified_at":"2026-03-01t08:00:00z","label":"work",
             "configured":true,"display_name":"OpenAI","created_at":"2026-03-01T07:30:00Z","credential":"openai"})",
         R"({"credential":"openai","display_name":"OpenAI","configured":true,"label":"work",)"
         R"("created_at":"2026-03-01T07:30:00Z","verified_at":"2026-03-01T08:00:00Z",)"
         R"("last_used_at":"2026-03-02T08:00:00.500Z"})"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto status = json::read_text<ProviderCredentialStatus>(text);
        ASSERT_TRUE(status) << status.error().text();
        EXPECT_EQ(written(*status), expected);
    }
}

TEST(ProviderCredentialStatus, RefusesBadRecords) {
    // Each record has one flaw. The last gives configured twice with opposite values; refusing it
    // avoids silently picking one of them.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"credential":"openai","configured":true,"created_at":"yesterday"})",
         R"(invalid value: string "yesterday", expected an RFC 3339 date-time)"},
        {R"({"credential":"openai","configured":true,"verified_at":5})", "invalid type: integer `5`"},
        {R"({"credential":"openai"})", "missing field `configured`"},
        {R"({"configured":true})", "missing field `credential`"},
        {R"({"credential":"openai","configured":true,"configured":false})", "duplicate field `configured`"},
    };
    for (const auto& [text, fragment] : cases) {
        SCOPED_TRACE(text);
        const auto status = json::read_text<ProviderCredentialStatus>(text);
        ASSERT_FALSE(status);
        EXPECT_NE(status.error().text().find(fragment), std::string::npos) << status.error().text();
    }
}

TEST(SetProviderCredentialRequest, SendsTheLabelOnlyWhenGiven) {
    json::Value out;
    to_json(out, SetProviderCredentialRequest{"k", std::nullopt});
    // Without a label the key is left out altogether, not sent as null.
    EXPECT_EQ(out.dump(), R"({"api_key":"k"})");
    to_json(out, SetProviderCredentialRequest{"k", "work"});
    EXPECT_EQ(out.dump(), R"({"api_key":"k","label":"work"})");
}

class PersonalKeysTest : public testing::GatewayClientFixture {
protected:
    // Takes a whole Response rather than a status and body, so a route can also carry a fault such
    // as a dropped connection. The response is copied for each request.
    void answer(std::string method, std::string path, Response response) {
        gateway.route(std::move(method), std::move(path), [response](const RecordedRequest&) { return response; });
    }

    // Names the slots the gateway reports as configured, in the order it lists them. Each call
    // sends one GET, which counts in the request totals below.
    std::vector<std::string> configured() {
        const auto slots = run(list_personal_keys(client(), "bearer-1"));
        // ASSERT_TRUE returns without a value, so it cannot be used in a function that returns a
        // vector. On failure the loop falls back to an empty list instead of reading a missing
        // value.
        EXPECT_TRUE(slots) << slots.error().text();
        std::vector<std::string> names;
        for (const auto& slot : slots.value_or(std::vector<ProviderCredentialStatus>{}))
            if (slot.configured) names.push_back(slot.credential);
        return names;
    }
};

TEST_F(PersonalKeysTest, ListsSetsAndRemovesWithTheBearerAndNothingElse) {
    const testing::ProviderKeyRoutes routes(gateway);
    // Created before the first call so that the events of all the calls below are captured.
    const LogCapture capture;

    EXPECT_EQ(configured(), std::vector<std::string>{});
    const auto set = run(set_personal_key(client(), "bearer-1", "openai", SetProviderCredentialRequest{std::string(kApiKey), "work"}));
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_EQ(written(*set), fmt::format(R"({{"credential":"openai","configured":true,"label":"work","created_at":"{}"}})",
                                         testing::provider_keys_stored_at));
    const auto unlabelled = run(set_personal_key(client(), "bearer-1", "anthropic", SetProviderCredentialRequest{"sk-2", {}}));
    ASSERT_TRUE(unlabelled) << unlabelled.error().text();
    EXPECT_FALSE(unlabelled->label);
    EXPECT_EQ(routes.key("openai"), kApiKey);
    // The names come back in alphabetical order, although openai was set first.
    EXPECT_EQ(configured(), (std::vector<std::string>{"anthropic", "openai"}));
    const auto removed = run(delete_personal_key(client(), "bearer-1", "openai"));
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(configured(), std::vector<std::string>{"anthropic"});

    const auto requests = gateway.requests();
    // Three lists, two sets and one delete. The loop below indexes the expected table by request
    // number, so the sizes must agree before it runs.
    ASSERT_EQ(requests.size(), 6u);
    const std::tuple<std::string_view, std::string_view, std::string_view> sent[] = {
        {"GET", kCollection, ""},
        {"PUT", "/v1/me/provider-credentials/openai", R"({"api_key":"sk-live-0123456789abcdef","label":"work"})"},
        {"PUT", "/v1/me/provider-credentials/anthropic", R"({"api_key":"sk-2"})"},
        {"GET", kCollection, ""},
        {"DELETE", "/v1/me/provider-credentials/openai", ""},
        {"GET", kCollection, ""},
    };
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& [method, path, body] = sent[i];
        SCOPED_TRACE(requests[i].target);
        EXPECT_EQ(requests[i].method, method);
        EXPECT_EQ(requests[i].path, path);
        EXPECT_EQ(requests[i].body, body);
        EXPECT_EQ(requests[i].headers.get("authorization"), "Bearer bearer-1");
        // Only the PUTs carry a body, so only they may declare a content type; for GET and DELETE
        // the header must be absent.
        EXPECT_EQ(requests[i].headers.get("content-type"),
                  method == "PUT" ? std::optional<std::string>("application/json") : std::nullopt);
        EXPECT_FALSE(requests[i].headers.get("x-session-id"));
    }

    // The list call concerns no single slot, so its event must have no credential field. The set
    // of openai ran before that of anthropic, so the first set_personal_key event is the one for
    // openai.
    const std::pair<std::string_view, std::optional<std::string>> spans[] = {
        {"list_personal_keys", std::nullopt}, {"set_personal_key", "openai"}, {"delete_personal_key", "openai"}};
    for (const auto& [name, credential] : spans) {
        SCOPED_TRACE(name);
        const auto events = capture.with_message(name);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0].target, "nimbrel_ostrel::gateway::personal_keys");
        EXPECT_EQ(events[0].field("credential"), credential);
        EXPECT_EQ(events[0].field("endpoint"), "provider-credentials");
        EXPECT_TRUE(events[0].field("latency_ms"));
    }
    EXPECT_EQ(capture.with_message("delete_personal_key")[0].field("status"), "204");
    // Goes through the fields of all captured events, not just those checked above, so a key
    // logged under an unexpected field name is caught too.
    for (const auto& event : capture.events())
        for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find(kApiKey), std::string::npos) << name;
}

TEST_F(PersonalKeysTest, SlotIsOneEncodedSegmentOrRefusedBeforeSending) {
    // Registers slot names whose characters need escaping. In the paths below a space becomes %20,
    // a plus %2B and a percent sign %25; escaping the percent sign keeps it from being read as the
    // start of another escape.
    const testing::ProviderKeyRoutes routes(gateway, {"team key", "a+b%"});
    ASSERT_TRUE(run(set_personal_key(client(), "bearer-1", "team key", SetProviderCredentialRequest{"k1", {}})));
    ASSERT_TRUE(run(set_personal_key(client(), "bearer-1", "a+b%", SetProviderCredentialRequest{"k2", {}})));
    ASSERT_TRUE(run(delete_personal_key(client(), "bearer-1", "team key")));
    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/v1/me/provider-credentials/team%20key");
    EXPECT_EQ(requests[1].path, "/v1/me/provider-credentials/a%2Bb%25");
    EXPECT_EQ(requests[2].path, "/v1/me/provider-credentials/team%20key");
    // Looking the key up by its plain name shows that the encoded segment decodes back to the slot
    // that was meant.
    EXPECT_EQ(routes.key("a+b%"), "k2");
    EXPECT_FALSE(routes.key("team key"));

    // None of these can stand as one path segment: a slash would split it, dot segments would be
    // resolved away or climb out of the collection, and an empty name would address the collection
    // itself.
    for (const std::string slot : {"a/b", "../admin", "..", ".", ""}) {
        SCOPED_TRACE(slot);
        const auto set = run(set_personal_key(client(), "bearer-1", slot, SetProviderCredentialRequest{std::string(kApiKey), {}}));
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().text(), "refused unsafe path: " + slot);
        const auto removed = run(delete_personal_key(client(), "bearer-1", slot));
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind(), Kind::UnsafePath);
    }
    // Still the three requests from above: the ten refused calls, a set and a delete for each of
    // five names, sent nothing.
    EXPECT_EQ(gateway.requests().size(), 3u);
}

TEST_F(PersonalKeysTest, FailuresBecomeTheirVariants) {
    const testing::ProviderKeyRoutes routes(gateway);
    using Call = std::function<std::expected<void, GatewayError>(PersonalKeysTest&)>;
    // The three calls return different types, so these factories wrap each as a Call that keeps
    // only success or the error, letting one table hold them all. The fixture comes in as a
    // parameter; run() and client() are public, so they can be used through a base-class
    // reference.
    const auto list = [](std::string bearer) -> Call {
        return [bearer](PersonalKeysTest& t) -> std::expected<void, GatewayError> {
            auto slots = t.run(list_personal_keys(t.client(), bearer));
            if (!slots) return std::unexpected(slots.error());
            return {};
        };
    };
    const auto set = [](std::string bearer) -> Call {
        return [bearer](PersonalKeysTest& t) -> std::expected<void, GatewayError> {
            auto slot = t.run(set_personal_key(t.client(), bearer, "openai", SetProviderCredentialRequest{std::string(kApiKey), {}}));
            if (!slot) return std::unexpected(slot.error());
            return {};
        };
    };
    const auto remove = [](std::string slot) -> Call {
        return [slot](PersonalKeysTest& t) { return t.run(delete_personal_key(t.client(), "bearer-1", slot)); };
    };
    const auto json_answer = [](unsigned status, std::string_view body) {
        return Response::json(status, nlohmann::json::parse(body));
    };
    // The connection ends without an HTTP answer, so the failure comes from the transport and
    // there is no status to report.
    Response dropped;
    dropped.fault = Fault::Drop;
    struct Case {
        std::string_view name;
        // Left empty, the case uses whatever answers its path at that point; a route installed by
        // an earlier case stays in place.
        std::optional<std::tuple<std::string, std::string, Response>> route;  // method, path, answer
        Call call;
        Kind kind;
        // The complete error text, except for PostRequest, where it is only the beginning.
        std::string text;
    };
    const std::string slot_path = std::string(kCollection) + "/openai";
    // Order matters. The list without a bearer and the delete of an empty slot depend on the stock
    // routes, so they come before the cases that replace them. A rejection shows the message value
    // if the body has one, and otherwise the whole body. In the last echo case the key sits where
    // a boolean belongs, so the decoder quotes it, and the quoted text must be redacted as well.
    const Case cases[] = {
        {"list without bearer", {}, list(""), Kind::Rejected,
         R"(gateway returned status 401 from provider-credentials: {"error":"unauthorized"})"},
        {"delete of an empty slot", {}, remove("openai"), Kind::Rejected,
         R"(gateway returned status 404 from provider-credentials: {"error":"not_found"})"},
        {"set answered 500", std::tuple{"PUT", slot_path, json_answer(500, R"({"message":"vault down"})")}, set("b"),
         Kind::Rejected, "gateway returned status 500 from provider-credentials: vault down"},
        {"list answered with an object",
         std::tuple{"GET", std::string(kCollection), json_answer(200, R"({"credential":"openai","configured":true})")},
         list("b"), Kind::AuthDecode,
         "malformed gateway response: error decoding response body: invalid type: map, expected a sequence"},
        {"set answered with a list", std::tuple{"PUT", slot_path, json_answer(200, "[]")}, set("b"), Kind::AuthDecode,
         "malformed gateway response: error decoding response body: invalid type: sequence, expected struct "
         "ProviderCredentialStatus"},
        {"set rejection echoing the key",
         std::tuple{"PUT", slot_path, json_answer(422, fmt::format(R"({{"message":"key {} is invalid"}})", kApiKey))},
         set("b"), Kind::Rejected, "gateway returned status 422 from provider-credentials: key [redacted] is invalid"},
        {"set answer echoing the key",
         std::tuple{"PUT", slot_path, json_answer(200, fmt::format(R"({{"credential":"openai","configured":"{}"}})", kApiKey))},
         set("b"), Kind::AuthDecode,
         R"(malformed gateway response: error decoding response body: invalid type: string "[redacted]", expected a boolean)"},
        {"delete dropped", std::tuple{"DELETE", slot_path, dropped}, remove("openai"),
         Kind::PostRequest, "gateway request failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.route) answer(std::get<0>(*c.route), std::get<1>(*c.route), std::get<2>(*c.route));
        const auto result = c.call(*this);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), c.kind);
        EXPECT_TRUE(result.error().text().starts_with(c.text)) << result.error().text();
        // What follows the prefix of a transport failure depends on the system and the network
        // library, so only the other kinds are compared in full.
        if (c.kind != Kind::PostRequest) {
            EXPECT_EQ(result.error().text(), c.text);
        }
        // Applies to each case, including those whose answer repeats the key that was sent.
        EXPECT_EQ(result.error().text().find(kApiKey), std::string::npos);
    }
}

}  // namespace
}  // namespace ostrel::gateway::personal_keys
