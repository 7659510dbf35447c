#include "gateway/client.hpp"

#include <gtest/gtest.h>

#include "net/client_fixture.hpp"
#include "support/log_capture.hpp"

namespace ostrel::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Fault;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::Response;

TEST(Endpoint, JoinsBaseAndPathWithOneSlash) {
    EXPECT_EQ(endpoint("https://gw.example", "/v1/ostrel/whoami"), "https://gw.example/v1/ostrel/whoami");
    EXPECT_EQ(endpoint("https://gw.example///", "/v1/ostrel/whoami"), "https://gw.example/v1/ostrel/whoami");
    EXPECT_EQ(endpoint("https://gw.example/base/", "/health"), "https://gw.example/base/health");
    EXPECT_EQ(endpoint("https://gw.example", ""), "https://gw.example");
}

TEST(RecordOutcome, RecordsStatusAndWholeMilliseconds) {
    net::Response response;
    response.status = 204;
    RequestTrace trace;
    record_outcome(trace, response, std::chrono::steady_clock::now() - 5s);
    EXPECT_EQ(trace.status, 204u);
    ASSERT_TRUE(trace.latency_ms);
    EXPECT_GE(*trace.latency_ms, 5000u);
    EXPECT_LT(*trace.latency_ms, 60000u);
}

class CheckStatusTest : public testing::HttpClientFixture {
protected:
    // Sends a GET of `path` with a bearer token and runs check_status on the answer.
    std::expected<std::string, GatewayError> call(std::string_view path) {
        const GatewayClient gateway_client{gateway.base_url() + "/", make_client()};
        return runtime.run([&]() -> asio::awaitable<std::expected<std::string, GatewayError>> {
            net::Request request;
            request.url = endpoint(gateway_client.base_url, path);
            request.bearer_auth("tok-0123456789abcdef-secret");
            auto response = co_await gateway_client.http.send(std::move(request));
            if (!response) co_return std::unexpected(GatewayError::transport<GatewayError::Kind::WhoamiFetch>(response.error()));
            auto checked = co_await check_status(std::move(*response), "whoami");
            if (!checked) co_return std::unexpected(checked.error());
            auto body = co_await checked->body.read_all(1u << 20);
            if (!body) co_return std::unexpected(GatewayError::transport<GatewayError::Kind::WhoamiDecode>(body.error()));
            co_return *body;
        }());
    }
};

TEST_F(CheckStatusTest, PassesSuccessOnUnchanged) {
    gateway.route("GET", "/ok", [](const RecordedRequest&) { return Response{.status = 201, .headers = {}, .body = "made"}; });
    const LogCapture capture;
    const auto result = call("/ok");
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, "made");
    EXPECT_TRUE(capture.with_message("gateway rejected the request").empty());
    EXPECT_EQ(gateway.requests().at(0).headers.get("Authorization"), "Bearer tok-0123456789abcdef-secret");
}

TEST_F(CheckStatusTest, TurnsOtherStatusesIntoRejectedAfterOneWarning) {
    gateway.route("GET", "/down", [](const RecordedRequest&) { return Response{.status = 503, .headers = {}, .body = {}}; });
    gateway.route("GET", "/denied", [](const RecordedRequest&) {
        return Response::json(401, {{"code", 42}, {"error_key", "auth.expired"}, {"message", "token expired"}});
    });
    gateway.route("GET", "/moved", [](const RecordedRequest&) {
        return Response{.status = 304, .headers = {}, .body = {}};
    });
    struct Case {
        const char* path;
        std::uint16_t status;
        std::string text;
        std::optional<std::string> code;
        std::optional<std::string> error_key;
    };
    const Case cases[] = {
        {"/down", 503, "gateway returned status 503 from whoami: no response body", {}, {}},
        {"/denied", 401, "gateway returned status 401 from whoami: token expired", "42", "auth.expired"},
        {"/moved", 304, "gateway returned status 304 from whoami: no response body", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const LogCapture capture;
        const auto result = call(c.path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.text);
        ASSERT_NE(result.error().rejection(), nullptr);
        EXPECT_EQ(result.error().rejection()->status, c.status);
        EXPECT_EQ(result.error().rejection()->endpoint, "whoami");

        const auto warnings = capture.with_message("gateway rejected the request");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, obs::Level::Warn);
        EXPECT_EQ(warnings[0].target, "nimbrel_ostrel::gateway");
        EXPECT_EQ(warnings[0].field("endpoint"), "whoami");
        EXPECT_EQ(warnings[0].field("status"), std::to_string(c.status));
        EXPECT_EQ(warnings[0].field("code"), c.code);
        EXPECT_EQ(warnings[0].field("error_key"), c.error_key);
        for (const auto& event : capture.events()) {
            for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find("secret"), std::string::npos) << name;
        }
    }
}

TEST_F(CheckStatusTest, ReadsOnlyTheStartOfAHugeRejectionBody) {
    gateway.route("GET", "/huge", [](const RecordedRequest&) {
        return Response{.status = 500, .headers = {}, .body = "   oops ", .filler_bytes = 64u << 20};
    });
    const auto result = call("/huge");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "gateway returned status 500 from whoami: oops " + std::string(235, 'x'));
}

TEST_F(CheckStatusTest, AnUnreadableRejectionBodyIsLoggedAndReadAsEmpty) {
    gateway.route("GET", "/broken", [](const RecordedRequest&) {
        return Response{.status = 502, .headers = {}, .body = "partial", .fault = Fault::StallBody};
    });
    const LogCapture capture;
    const auto result = runtime.run([&]() -> asio::awaitable<std::expected<std::string, GatewayError>> {
        net::Request request;
        request.url = gateway.base_url() + "/broken";
        request.timeout = 300ms;
        auto response = co_await make_client().send(std::move(request));
        if (!response) co_return std::unexpected(GatewayError::transport<GatewayError::Kind::HealthCheck>(response.error()));
        auto checked = co_await check_status(std::move(*response), "health");
        if (!checked) co_return std::unexpected(checked.error());
        co_return std::string("accepted");
    }());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "gateway returned status 502 from health: no response body");
    const auto unreadable = capture.with_message("gateway rejection body unreadable");
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0].target, "nimbrel_ostrel::gateway::errors");
    EXPECT_EQ(unreadable[0].field("status"), "502");
    EXPECT_TRUE(unreadable[0].field("error")->starts_with("timed out: ")) << *unreadable[0].field("error");
}

}  // namespace
}  // namespace ostrel::gateway
