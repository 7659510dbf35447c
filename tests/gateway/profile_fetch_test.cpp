/*
 * Reads profiles from JSON text, writes them back, and fetches one over HTTP from a local test
 * gateway. The parsing tests need no network and compare the whole written string, so key order,
 * defaults and left-out keys are all part of the check. The fetch tests run the coroutine through
 * a fixture that adds the identity routes first, then look at both the result and the requests the
 * gateway recorded.
 */
#include "gateway/profile_fetch.hpp"

#include <gtest/gtest.h>

#include "net/client_fixture.hpp"
#include "support/gateway_identity_routes.hpp"

namespace ostrel::gateway::profile_fetch {
namespace {

using testing::RecordedRequest;
using testing::Response;

std::string written(const OstrelProfileResponse& profile) {
    json::Value out;
    to_json(out, profile);
    return out.dump();
}

// Shows which absent fields are still written: `models` and `providers` come out as empty arrays
// and `organization_uuid` as null, while `default_model`, `model_limits` and `model_names` do not
// appear.
TEST(OstrelProfileResponse, MinimalProfileWritesBackInOrder) {
    const auto profile = json::read_text<OstrelProfileResponse>(R"({"inference_gateway_base_url":"u","auth_scheme":"s"})");
    ASSERT_TRUE(profile) << profile.error().text();
    EXPECT_EQ(written(*profile),
              R"({"inference_gateway_base_url":"u","auth_scheme":"s","models":[],"organization_uuid":null,"providers":[]})");
}

// The output order is fixed and does not follow the input: `auth_scheme` comes first in the text
// but second in the result, and the names b, a come back as a, b. The unknown member is dropped, a
// false `personal_key` is left out while a true one is written, and provider q gains an empty
// `clients`. 4294967295 is the largest unsigned 32-bit value and must survive unchanged.
TEST(OstrelProfileResponse, FullProfileRoundTripsWithItsOmissions) {
    const auto profile = json::read_text<OstrelProfileResponse>(R"({
        "auth_scheme":"s","inference_gateway_base_url":"u","default_model":"m","organization_uuid":"org",
        "providers":[{"name":"p","credential":"c","clients":["claude","gemini"],"configured":true,"personal_key":false},
                     {"name":"q","credential":"d","configured":false,"config_issue":"no key","display_name":"Q",
                      "personal_key":true,"unknown":1}],
        "model_limits":{"m":{"context_window":4294967295,"max_output_tokens":8}},
        "model_names":{"b":"B","a":"A"}})");
    ASSERT_TRUE(profile) << profile.error().text();
    EXPECT_EQ(written(*profile),
              R"({"inference_gateway_base_url":"u","auth_scheme":"s","models":[],"default_model":"m",)"
              R"("organization_uuid":"org","providers":[)"
              R"({"name":"p","credential":"c","clients":["claude","gemini"],"configured":true,"models":[]},)"
              R"({"name":"q","credential":"d","clients":[],"configured":false,"models":[],"config_issue":"no key",)"
              R"("display_name":"Q","personal_key":true}],)"
              R"("model_limits":{"m":{"context_window":4294967295,"max_output_tokens":8}},)"
              R"("model_names":{"a":"A","b":"B"}})");
}

// Each case pairs a document with a fragment its error must contain, which leaves the surrounding
// wording free to change. 4294967296 is one past the limit the round trip accepts and -1 is one
// below zero, so the two mark both ends of the range. A repeated key is refused even though either
// value would do alone.
TEST(OstrelProfileResponse, RefusesBadRecords) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"auth_scheme":"s"})", "missing field `inference_gateway_base_url`"},
        {R"({"inference_gateway_base_url":"u","auth_scheme":"s","providers":[{"name":"p","credential":"c","clients":["cohere"],"configured":true}]})",
         "unknown variant `cohere`"},
        {R"({"inference_gateway_base_url":"u","auth_scheme":"s","providers":[{"name":"p","credential":"c"}]})",
         "missing field `configured`"},
        {R"({"inference_gateway_base_url":"u","auth_scheme":"s","model_limits":{"m":{"context_window":200000}}})",
         "missing field `max_output_tokens`"},
        {R"({"inference_gateway_base_url":"u","auth_scheme":"s","model_limits":{"m":{"context_window":4294967296,"max_output_tokens":1}}})",
         "4294967296"},
        {R"({"inference_gateway_base_url":"u","auth_scheme":"s","model_limits":{"m":{"context_window":-1,"max_output_tokens":1}}})",
         "-1"},
        {R"({"inference_gateway_base_url":"u","auth_scheme":"s","auth_scheme":"t"})", "duplicate field `auth_scheme`"},
    };
    for (const auto& [text, fragment] : cases) {
        SCOPED_TRACE(text);
        const auto profile = json::read_text<OstrelProfileResponse>(text);
        // Must stop here on success, because the next line reads the error, which exists only when
        // parsing failed.
        ASSERT_FALSE(profile);
        EXPECT_NE(profile.error().text().find(fragment), std::string::npos) << profile.error().text();
    }
}

class FetchProfileTest : public testing::HttpClientFixture {
protected:
    void SetUp() override {
        HttpClientFixture::SetUp();
        testing::add_identity_routes(gateway);
    }
    // Builds a new GatewayClient for each call and blocks until the coroutine ends. The token is
    // passed bare; the `Bearer ` prefix seen in the recorded header is added by the code under
    // test.
    std::expected<OstrelProfileResponse, GatewayError> fetch() {
        return runtime.run(fetch_ostrel_profile(GatewayClient{gateway.base_url(), make_client()}, "bearer-1"));
    }
};

TEST_F(FetchProfileTest, FetchesWithTheBearerAlone) {
    const auto profile = fetch();
    ASSERT_TRUE(profile) << profile.error().text();
    EXPECT_EQ(profile->models, std::vector<std::string>{"model-a"});
    const auto requests = gateway.requests_to("/v1/ostrel/profile");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.get("authorization"), "Bearer bearer-1");
    EXPECT_FALSE(requests[0].headers.get("x-session-id"));
}

TEST_F(FetchProfileTest, ReportsRejectionsAndBadBodiesOnce) {
    // Replaces the route added in SetUp. The `message` member of the body is expected after the
    // colon in the error text.
    gateway.route("GET", "/v1/ostrel/profile", [](const RecordedRequest&) { return Response::json(403, {{"message", "no"}}); });
    const auto refused = fetch();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "gateway returned status 403 from profile: no");

    // The status is a success here, so the error has to come from decoding the body, where a
    // required field is missing.
    gateway.route("GET", "/v1/ostrel/profile", [](const RecordedRequest&) { return Response::json(200, {{"auth_scheme", "s"}}); });
    const auto malformed = fetch();
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().text(),
              "malformed ostrel profile response: error decoding response body: missing field `inference_gateway_base_url`");
    // Two fetches and two requests in total: neither the 403 nor the unreadable body led to a
    // retry.
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/profile").size(), 2u);
}

}  // namespace
}  // namespace ostrel::gateway::profile_fetch
