// libcurl sends a request again on a new connection when a reused one dies before the
// response; the client refuses that, and sends again only when asked to.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "net/client_fixture.hpp"

namespace ostrel::net {
namespace {

using testing::RecordedRequest;
using testing::Response;

class Resend : public testing::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // The first request of a connection is answered; a later one is read and dropped.
        gateway.route("POST", "/drop-reused", [](const RecordedRequest& request) {
            auto answer = Response::json(200, {{"echo", request.body}});
            if (request.request_on_connection > 1) answer.fault = testing::Fault::Drop;
            return answer;
        });
    }

    Request post(std::string body) {
        Request request;
        request.method = "POST";
        request.url = gateway.base_url() + "/drop-reused";
        request.shared_body = std::make_shared<const std::string>(std::move(body));
        return request;
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, Resend, ::testing::Values(testing::ClientEngine::Libcurl, testing::ClientEngine::Pooled),
                         testing::engine_name);

TEST_P(Resend, ADroppedRequestOnAReusedConnectionFailsInsteadOfBeingSentAgain) {
    const auto client = make_client();
    ASSERT_TRUE(fetch(client, post("warm-up")));
    gateway.clear();

    const auto dropped = fetch(client, post("once only"));
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind, HttpError::Kind::Request);
    EXPECT_EQ(dropped.error().detail, kClosedBeforeResponse);
    EXPECT_EQ(gateway.requests_to("/drop-reused").size(), 1u);
}

TEST_P(Resend, AFreshConnectionIsOpenedWhenAsked) {
    const auto client = make_client();
    ASSERT_TRUE(fetch(client, post("warm-up")));
    gateway.clear();

    auto request = post("on a new connection");
    request.fresh_connection = true;
    const auto answered = fetch(client, std::move(request));
    ASSERT_TRUE(answered) << answered.error().text();
    EXPECT_EQ(answered->status, 200);
    const auto seen = gateway.requests_to("/drop-reused");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request_on_connection, 1u);
    EXPECT_EQ(seen[0].body, "on a new connection");
}

TEST_P(Resend, ASharedBodyIsSentWholeByEveryRequestThatHoldsIt) {
    const auto client = make_client();
    const auto body = std::make_shared<const std::string>(std::string(200'000, 'b'));
    for (int i = 0; i < 2; ++i) {
        Request request;
        request.method = "PUT";
        request.url = gateway.base_url() + "/drop-reused";
        request.shared_body = body;
        request.fresh_connection = true;
        gateway.route("PUT", "/drop-reused", [](const RecordedRequest& r) { return Response::json(200, {{"n", r.body.size()}}); });
        const auto answered = fetch(client, std::move(request));
        ASSERT_TRUE(answered) << answered.error().text();
    }
    const auto seen = gateway.requests_to("/drop-reused");
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "PUT");
        EXPECT_EQ(r.body, *body);
    }
}

}  // namespace
}  // namespace ostrel::net
