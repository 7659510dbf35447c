#include "auth/loopback/gateway_url.hpp"

#include <gtest/gtest.h>

#include "gateway/url.hpp"

namespace ostrel::auth::loopback {
namespace {

TEST(AcceptableGatewayUrl, HttpsAnywhereHttpOnlyOnLoopbackAndTheResultIsTheOrigin) {
    struct Case {
        const char* text;
        std::optional<std::string> origin;  // none: refused with Scope
    };
    const Case cases[] = {
        {"https://gw.example", "https://gw.example"},
        {"https://gw.example/v1/path?q=1#frag", "https://gw.example"},
        {"https://gw.example:443/", "https://gw.example"},
        {"https://gw.example:8443/x", "https://gw.example:8443"},
        {"HTTPS://GW.Example", "https://gw.example"},
        {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080"},
        {"http://127.0.0.1", "http://127.0.0.1"},
        {"http://localhost:3000", "http://localhost:3000"},
        {"http://[::1]:9000/", "http://[::1]:9000"},
        {"http://localhost:80", "http://localhost"},
        {"http://gw.example", std::nullopt},
        {"http://10.0.0.1", std::nullopt},
        {"http://127.0.0.2", std::nullopt},
        {"http://localhost.example", std::nullopt},
        {"https://user:pass@gw.example", std::nullopt},
        {"https://user@gw.example", std::nullopt},
        {"http://user@localhost", std::nullopt},
        {"ftp://gw.example", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = is_acceptable_gateway_url(c.text);
        if (c.origin) {
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_EQ(*result, *c.origin);
        } else {
            ASSERT_FALSE(result) << *result;
            EXPECT_EQ(result.error().text(), "feedback belongs to a different gateway or device");
        }
    }
}

TEST(AcceptableGatewayUrl, TextThatIsNoUrlIsInvalid) {
    for (const auto* text : {"", "not a url", "https://", "https://gw.example:99999", "://x"}) {
        SCOPED_TRACE(text);
        const auto result = is_acceptable_gateway_url(text);
        ASSERT_FALSE(result);
        EXPECT_TRUE(std::holds_alternative<feedback::FeedbackError::GatewayUrl>(result.error().kind));
        EXPECT_TRUE(result.error().text().starts_with("feedback gateway url is invalid: ")) << result.error().text();
    }
}

TEST(GatewayUrlFromString, KeepsTheOriginOrFailsTheRecord) {
    EXPECT_EQ(gateway::gateway_url_from_string("https://gw.example/x/"), "https://gw.example");
    const auto refused = gateway::gateway_url_from_string("http://gw.example");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "feedback belongs to a different gateway or device");
}

}  // namespace
}  // namespace ostrel::auth::loopback
