// Secrets the program sends or receives never reach an error text or a log line, whatever the
// gateway answers: an echoing rejection, a truncated answer, an answer that quotes the secret
// in a field of the wrong type, or a corrupt credential cache file.
#include <gtest/gtest.h>

#include "auth/cache.hpp"
#include "auth/credential_home.hpp"
#include "auth/plugin_oauth/store.hpp"
#include "gateway/auth.hpp"
#include "gateway/gateway_client_fixture.hpp"
#include "support/log_capture.hpp"

namespace ostrel::auth {
namespace {

using testing::RecordedRequest;
using testing::Response;

constexpr std::string_view kCanary = "cnry7q2x";
constexpr auto kCanarySession = "sess_6f1d6a8e-5a0c-5e7b-9d0f-2b8c9e4a1f00";

enum class Answer { JsonRejection, PlainRejection, Truncated, Malformed };

class SecretCanaryTest : public testing::GatewayClientFixture {
protected:
    void SetUp() override {
        GatewayClientFixture::SetUp();
        for (const auto* path : {"/v1/auth/ostrel/pat", "/v1/auth/ostrel/session", "/v1/auth/ostrel/session-pat",
                                 "/v1/auth/ostrel/oauth-client", "/oauth/token"}) {
            gateway.route("POST", path, [this](const RecordedRequest& r) { return answer(r); });
        }
        other.start();
        other.route("POST", "/oauth/token", [this](const RecordedRequest& r) { return answer(r); });
        gateway.route("POST", "/oauth/moved",
                      [this](const RecordedRequest&) { return Response::redirect(307, other.base_url() + "/oauth/token"); });
    }

    // What the gateway makes of a request: everything it was sent, echoed back as `mode` says,
    // next to a fresh secret of its own.
    Response answer(const RecordedRequest& request) const {
        const auto echo = request.headers.get("authorization").value_or("") + " " + request.body;
        const auto minted = std::string(kCanary) + "-minted";
        switch (mode) {
            case Answer::JsonRejection: return Response::json(401, {{"message", "refused " + echo}, {"error", echo}});
            case Answer::PlainRejection: return Response{.status = 403, .headers = {}, .body = "refused " + echo};
            case Answer::Truncated:
                return Response{.status = 200, .headers = {}, .body = R"({"token":")" + minted + R"(","access_token":")" + minted};
            case Answer::Malformed:
                return Response::json(200, {{"token", minted},
                                            {"ttl", echo},
                                            {"access_token", minted},
                                            {"expires_in", echo},
                                            {"pat", {{"value", minted}}},
                                            {"client_id", "c"},
                                            {"client_secret", minted},
                                            {"scopes", echo},
                                            {"token_endpoint", "x"}});
        }
        return Response{};
    }

    Answer mode = Answer::JsonRejection;
    testing::TestGateway other;
};

TEST_F(SecretCanaryTest, NoSecretReachesAnErrorOrALogLine) {
    const testing::LogCapture capture;
    const auto canary = std::string(kCanary);
    const auto pat = "nb-prod-" + canary + "-pat";
    const auto code = canary + "-one-time-code";
    const auto gateway_token = canary + "-gateway-token";
    const plugin_oauth::LoadedClient oauth_client{{"hook-client", gateway.base_url() + "/oauth/token", {}, {}},
                                                  canary + "-client-secret"};
    const auto c = client();
    std::vector<std::string> errors;
    const auto failed = [&](const auto& result, std::string_view what) {
        EXPECT_FALSE(result) << what;
        if (!result) errors.push_back(result.error().text());
    };

    for (const auto m : {Answer::JsonRejection, Answer::PlainRejection, Answer::Truncated, Answer::Malformed}) {
        mode = m;
        failed(run(gateway::pat_exchange(c, pat, kCanarySession)), "pat");
        failed(run(gateway::exchange_session(c, {code}, kCanarySession)), "session");
        failed(run(gateway::exchange_session_pat(c, {code, "laptop"}, kCanarySession)), "session-pat");
        failed(run(gateway::provision_oauth_client(c, gateway_token)), "oauth-client");
        failed(run(gateway::mint_plugin_hook_token(c, oauth_client, gateway.base_url() + "/oauth/token", "p1")),
               "hook-token");
    }
    // The client secret does not follow a redirect to another origin either.
    failed(run(gateway::mint_plugin_hook_token(c, oauth_client, gateway.base_url() + "/oauth/moved", "p1")),
           "moved hook-token");
    EXPECT_TRUE(other.requests().empty());

    // A credential cache cut short in the middle of its token.
    const testing::CredentialHome home;
    home.write_pat(pat);
    const auto config = home.config(gateway.base_url(), "~/pat.txt", false);
    testing::write_file(home.cache_file(), R"({"output":{"token":")" + canary + "-cached");
    failed(cache::read(home.env()), "cache read");
    EXPECT_EQ(cache::load_with_age(config, gateway.base_url(), 30, home.env()).value(), std::nullopt);
    EXPECT_EQ(capture.with_message("discarding unreadable credential cache").size(), 1u);

    ASSERT_FALSE(errors.empty());
    for (const auto& text : errors) EXPECT_EQ(text.find(canary), std::string::npos) << text;
    // The rejections still say what the gateway meant, with the secret blanked.
    EXPECT_NE(errors[0].find("refused Bearer [redacted]"), std::string::npos) << errors[0];
    for (const auto& event : capture.events()) {
        EXPECT_EQ(event.message.find(canary), std::string::npos) << event.message;
        for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find(canary), std::string::npos) << name << "=" << value;
    }
}

}  // namespace
}  // namespace ostrel::auth
