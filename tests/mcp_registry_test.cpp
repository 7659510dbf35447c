#include "mcp_registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel::mcp_registry {
namespace {

TEST(SameGateway, ComparesOriginsOrElseTrimmedTexts) {
    const std::tuple<std::string_view, std::string_view, bool> cases[] = {
        {"https://gw.example.com", "https://gw.example.com/", true},
        {"https://GW.example.com/api", "https://gw.example.com/other?x=1#y", true},
        {"https://gw.example.com:443", "https://gw.example.com", true},
        {"http://gw.example.com:80/", "http://gw.example.com", true},
        {"http://gw.example.com", "https://gw.example.com", false},
        {"https://gw.example.com:8443", "https://gw.example.com", false},
        {"https://a.example.com", "https://b.example.com", false},
        {"wss://gw.example.com", "wss://gw.example.com:443/x", true},
        // Other schemes have an opaque origin that matches nothing, itself included.
        {"file:///srv/gateway", "file:///srv/gateway", false},
        // When either text is no URL, only the texts count.
        {"gateway//", "gateway", true},
        {"gateway", "Gateway", false},
        {"gw.example.com", "https://gw.example.com", false},
        {"https://", "https:///", true},
    };
    for (const auto& [a, b, same] : cases) {
        SCOPED_TRACE(fmt::format("{} vs {}", a, b));
        EXPECT_EQ(same_gateway(a, b), same);
        EXPECT_EQ(same_gateway(b, a), same);
    }
}

}  // namespace
}  // namespace ostrel::mcp_registry
