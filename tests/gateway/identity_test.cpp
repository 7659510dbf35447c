/*
 * Runs the whoami, host-setting, profile-usage and device-enrolment calls against a test gateway,
 * checking both what each call returns and what the gateway recorded. A test starts from the stock
 * identity routes and swaps one with answer() when it needs a particular reply. The enrolment
 * tests add a temporary state directory, so consecutive enrol() calls in one test share the
 * device.json that the first wrote. Request counts are cumulative within a test, and they show
 * whether a call reached the gateway, used the stored record or was sent more than once.
 */
#include "gateway/identity/endpoints.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "gateway/identity/enrol.hpp"
#include "gateway/gateway_client_fixture.hpp"
#include "registrations.hpp"
#include "support/gateway_identity_routes.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::gateway::identity {
namespace {

namespace asio = boost::asio;
using feedback::enrol::Enrollment;
using testing::RecordedRequest;
using testing::Response;

class IdentityTest : public testing::GatewayClientFixture {
protected:
    void SetUp() override {
        // This override replaces the base SetUp, so whatever the base prepares would be skipped
        // without this call. It runs before the stock routes are put on the gateway.
        HttpClientFixture::SetUp();
        app::register_entry();  // this build's whoami path
        testing::add_identity_routes(gateway);
    }

    // Routing the same method and path again replaces the earlier answer, which lets loops below
    // feed one endpoint a new body each round. The lambda owns the body, so it can answer repeated
    // requests.
    void answer(std::string method, std::string path, unsigned status, nlohmann::json body) {
        gateway.route(std::move(method), std::move(path),
                      [status, body = std::move(body)](const RecordedRequest&) { return Response::json(status, body); });
    }
};

TEST_F(IdentityTest, WhoamiAsksThisBuildsPathWithTheBearer) {
    const auto whoami = run(fetch_whoami(client(), "bearer-1"));
    ASSERT_TRUE(whoami) << whoami.error().text();
    EXPECT_EQ(whoami->user_id->str(), "user-7");
    EXPECT_EQ(whoami->tenant_id->str(), "tenant-1");
    EXPECT_EQ(whoami->roles, std::vector<std::string>{"member"});
    // The client's base URL ends in a slash, so finding the request under this exact path also
    // shows that joining the two does not double the slash.
    const auto requests = gateway.requests_to("/api/public/ostrel/whoami");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.get("authorization"), "Bearer bearer-1");
}

TEST_F(IdentityTest, WhoamiKeepsUnknownKeysInExtra) {
    // The body holds none of the known fields: absent identifiers decode to empty optionals and
    // absent roles to an empty list, while the two unrecognised keys keep their JSON types in
    // extra.
    answer("GET", "/api/public/ostrel/whoami", 200, {{"plan", "team"}, {"seats", 3}});
    const auto whoami = run(fetch_whoami(client(), "bearer-1"));
    ASSERT_TRUE(whoami) << whoami.error().text();
    EXPECT_FALSE(whoami->user_id);
    EXPECT_FALSE(whoami->email);
    EXPECT_TRUE(whoami->roles.empty());
    const std::map<std::string, json::Value> extra{{"plan", "team"}, {"seats", 3}};
    EXPECT_EQ(whoami->extra, extra);
}

TEST_F(IdentityTest, WhoamiRefusesBadIdentifiersAndRejections) {
    const std::string_view prefix = "malformed whoami response: error decoding response body: ";
    // Each body spoils one field. "Unset" is refused with a message naming 'unset', so the
    // sentinel matches despite the capital; "ada lovelace" fails on its space; the blank tenant
    // only has to name its type; and roles must be a list, not a string.
    const std::pair<nlohmann::json, std::string_view> cases[] = {
        {{{"user_id", "Unset"}}, "'unset' is a retired sentinel, not a user id"},
        {{{"user_id", "ada lovelace"}}, "must not contain whitespace or control characters"},
        {{{"tenant_id", "  "}}, "TenantId"},
        {{{"roles", "admin"}}, "invalid type"},
    };
    for (const auto& [body, fragment] : cases) {
        SCOPED_TRACE(body.dump());
        answer("GET", "/api/public/ostrel/whoami", 200, body);
        const auto whoami = run(fetch_whoami(client(), "bearer-1"));
        ASSERT_FALSE(whoami);
        EXPECT_EQ(whoami.error().kind(), GatewayError::Kind::WhoamiDecode);
        EXPECT_TRUE(whoami.error().text().starts_with(prefix)) << whoami.error().text();
        EXPECT_NE(whoami.error().text().find(fragment), std::string::npos) << whoami.error().text();
    }
    // A rejection that echoes the bearer shows it redacted.
    gateway.route("GET", "/api/public/ostrel/whoami", testing::echo_authorization(500));
    const auto echoed = run(fetch_whoami(client(), "bearer-1-canary-0123456789"));
    ASSERT_FALSE(echoed);
    EXPECT_EQ(echoed.error().text(), "gateway returned status 500 from whoami: refused Bearer [redacted]");
    answer("GET", "/api/public/ostrel/whoami", 403, {{"error", "forbidden"}});
    const auto refused = run(fetch_whoami(client(), "bearer-1"));
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().rejection());
    EXPECT_EQ(refused.error().rejection()->status, 403);
    // One request per case plus the 500 and the 403, so 4 + 2 = 6. A retry after a rejection or a
    // decoding failure would raise the count.
    EXPECT_EQ(gateway.requests_to("/api/public/ostrel/whoami").size(), std::size(cases) + 2);
}

TEST_F(IdentityTest, HostSettingsPostTheirBodies) {
    ASSERT_TRUE(run(set_host_enabled(client(), "bearer-1", HostEnabledRequest{"claude-code", true})));
    // An absent filter must go out as an explicit null, as the body check below shows, not as a
    // missing key.
    ASSERT_TRUE(run(set_host_model_filter(client(), "bearer-1", HostModelFilterRequest{"codex", std::nullopt})));
    ASSERT_TRUE(run(set_host_model_filter(
        client(), "bearer-1",
        HostModelFilterRequest{"opencode", std::vector{models::ModelProtocol::OpenAi, models::ModelProtocol::Gemini}})));

    const auto enabled = gateway.requests_to("/v1/ostrel/profile/enabled_hosts");
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(enabled[0].body, R"({"host_id":"claude-code","enabled":true})");
    EXPECT_EQ(enabled[0].headers.get("content-type"), "application/json");
    EXPECT_EQ(enabled[0].headers.get("authorization"), "Bearer bearer-1");
    const auto filters = gateway.requests_to("/v1/ostrel/profile/host-model-filter");
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0].body, R"({"host_id":"codex","model_protocols":null})");
    EXPECT_EQ(filters[1].body, R"({"host_id":"opencode","model_protocols":["openai","gemini"]})");

    answer("POST", "/v1/ostrel/profile/enabled_hosts", 500, {{"message", "down"}});
    const auto failed = run(set_host_enabled(client(), "bearer-1", HostEnabledRequest{"codex", false}));
    ASSERT_FALSE(failed);
    // The error names the endpoint "enabled-hosts", with a hyphen, although the URL path has an
    // underscore. Its last part is the message value taken from the JSON body.
    EXPECT_EQ(failed.error().text(), "gateway returned status 500 from enabled-hosts: down");
    // One request from the successful call above and one from this failure: the 500 is not
    // retried.
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/profile/enabled_hosts").size(), 2u);
}

TEST_F(IdentityTest, UsageDecodesDefaultsAndRefusesMissingWindows) {
    const auto usage = run(fetch_profile_usage(client(), "bearer-1"));
    ASSERT_TRUE(usage) << usage.error().text();
    EXPECT_EQ(usage->d30.requests, 80);
    EXPECT_FALSE(usage->d1.previous_cost_microdollars);
    EXPECT_TRUE(usage->top_models.empty());
    EXPECT_EQ(usage->conversations, ConversationSummary{});

    // Starts from the full stock answer and drops one key, so the missing window is the only
    // possible cause of the failure. The counters tested above may be absent, but d30 may not.
    auto body = testing::IdentityAnswers{}.usage;
    body.erase("d30");
    answer("GET", "/v1/ostrel/profile/usage", 200, body);
    const auto missing = run(fetch_profile_usage(client(), "bearer-1"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "malformed ostrel profile usage response: error decoding response body: missing field `d30`");
}

// ---- enrolment ----

using Enrolled = std::expected<Enrollment, feedback::FeedbackError>;

// The runtime hands back default-constructible results only.
asio::awaitable<std::optional<Enrolled>> boxed(asio::awaitable<Enrolled> task) { co_return co_await std::move(task); }

class EnrolTest : public IdentityTest {
protected:
    // The state directory variable points into the temporary directory, so device.json is written
    // there and not in the developer's own state directory.
    platform::Environment env() { return testing::environment({{"XDG_STATE_HOME", state_.path().string()}}); }
    std::filesystem::path device_json() { return feedback::feedback_dir(env()).value() / "device.json"; }

    // The outer dereference unwraps the optional added by boxed(), leaving the expected with
    // either the record or the error. A different user stands for a different device owner, so it
    // cannot be served from user-7's record.
    Enrolled enrol(bool force, std::string user = "user-7") {
        return *run(boxed(enroll_and_store_device(
            client(), "bearer-1", EnrolSubject{"host-a", "install-1", std::move(user), force}, env())));
    }

    // GoogleTest builds a new fixture object for each test, so a test begins without a stored
    // record.
    testing::TempDir state_;
};

TEST_F(EnrolTest, EnrolsOnceAndKeepsThePrivateRecord) {
    const auto first = enrol(false);
    ASSERT_TRUE(first) << first.error().text();
    // The client was given the URL with a trailing slash, but the record holds it without one.
    // Later look-ups by gateway compare against this form.
    EXPECT_EQ(first->gateway, gateway.base_url());
    EXPECT_EQ(first->device_id.str(), "device-1");
    EXPECT_EQ(first->credential, "ostrdev_1_test-device-credential");
    const auto requests = gateway.requests_to("/v1/ostrel/device");
    ASSERT_EQ(requests.size(), 1u);
    // The fingerprint hashes three parts joined by newlines, with none at the end: a fixed tag,
    // the installation and the user. nlohmann::json sorts object keys, so the expected text has
    // fingerprint before label.
    EXPECT_EQ(requests[0].body, nlohmann::json({{"fingerprint", sha256_hex("ostrel-device-fingerprint-v01\ninstall-1\nuser-7")},
                                                {"label", "host-a"}})
                                    .dump());

    struct stat st {};
    ASSERT_EQ(::stat(device_json().c_str(), &st), 0);
    // The mask drops the file-type bits. The record contains the device credential, so only its
    // owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Two layers: the expected reports a failed read, and the optional inside it says whether
    // there is a record for this gateway.
    const auto stored = feedback::enrol::try_read_enrollment(device_json().parent_path(), gateway.base_url());
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, *first);

    // The same user without force: the stored record, and no request.
    const auto again = enrol(false);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/device").size(), 1u);
}

TEST_F(EnrolTest, ForcedEnrolmentKeepsTheInstallationOnlyForTheSameDevice) {
    const auto first = enrol(false);
    ASSERT_TRUE(first) << first.error().text();
    // Force skips the stored record and asks again, but the stock route answers with device-1 once
    // more, so the installation id carries over.
    const auto same = enrol(true);
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_EQ(same->installation_id, first->installation_id);

    // Same user but a new device id, so the forced enrolment below must produce a new installation
    // id instead of keeping the old one.
    answer("POST", "/v1/ostrel/device", 200,
           {{"device_id", "device-2"}, {"consumer_id", "user-7"}, {"credential", "ostrdev_1_other"}});
    const auto other = enrol(true);
    ASSERT_TRUE(other) << other.error().text();
    EXPECT_NE(other->installation_id, first->installation_id);
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/device").size(), 3u);
}

TEST_F(EnrolTest, FailedEnrolmentLeavesTheRecordUntouched) {
    ASSERT_TRUE(enrol(false));
    const auto before = testing::read_file(device_json());

    // Both bodies come with status 200. The first fails while decoding, for want of a credential;
    // the second decodes, but its credential lacks the accepted form and is refused before
    // anything is stored.
    const std::pair<nlohmann::json, std::string> cases[] = {
        {{{"device_id", "device-9"}, {"consumer_id", "user-8"}},
         "device enrolment failed: malformed device enrolment response: error decoding response body: missing field "
         "`credential`"},
        {{{"device_id", "device-9"}, {"consumer_id", "user-8"}, {"credential", "not-a-device-credential"}},
         "device enrollment is required"},
    };
    for (const auto& [body, text] : cases) {
        SCOPED_TRACE(body.dump());
        answer("POST", "/v1/ostrel/device", 200, body);
        // No force is needed: the stored record belongs to user-7, so asking for user-8 goes to
        // the gateway.
        const auto failed = enrol(false, "user-8");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), text);
        EXPECT_EQ(testing::read_file(device_json()), before);
    }
}

TEST_F(EnrolTest, ARecordOfAnotherGatewayIsNotReused) {
    ASSERT_TRUE(enrol(false));
    // Rewrites the stored record under another gateway's URL and leaves the rest alone, so the
    // gateway is the only reason not to reuse it. The second request counted below confirms the
    // new enrolment.
    auto record = feedback::enrol::try_read_enrollment(device_json().parent_path(), gateway.base_url()).value().value();
    record.gateway = "https://other.example.test";
    ASSERT_TRUE(feedback::enrol::write_enrollment(record, device_json().parent_path()));

    const auto again = enrol(false);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->gateway, gateway.base_url());
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/device").size(), 2u);

    // A file that cannot be parsed is reported as an error, not treated as a missing record that a
    // new enrolment could replace.
    testing::write_file(device_json(), "{not json");
    const auto damaged = enrol(false);
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().text().starts_with("feedback data is invalid: ")) << damaged.error().text();
}

}  // namespace
}  // namespace ostrel::gateway::identity
