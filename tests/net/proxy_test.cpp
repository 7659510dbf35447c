#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include "net/client_fixture.hpp"

namespace ostrel::net {
namespace {

using testing::environment;

TEST(ProxySettings, ReadsEitherCaseLowerFirstWithAllProxyAsFallback) {
    const auto both = ProxySettings::from_environment(
        environment({{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:1"}, {"HTTPS_PROXY", "http://s:2"}}));
    EXPECT_EQ(both.http, "http://lower:1");
    EXPECT_EQ(both.https, "http://s:2");

    const auto all = ProxySettings::from_environment(environment({{"ALL_PROXY", "socks5://a:3"}, {"https_proxy", "http://s:2"}}));
    EXPECT_EQ(all.http, "socks5://a:3");
    EXPECT_EQ(all.https, "http://s:2");

    EXPECT_EQ(ProxySettings::from_environment(environment()).http, std::nullopt);
}

TEST(ProxySettings, NeverProxiesLoopbackAndHonoursNoProxy) {
    const auto settings = ProxySettings::from_environment(
        environment({{"HTTP_PROXY", "http://p:1"},
                     {"HTTPS_PROXY", "http://p:2"},
                     {"NO_PROXY", " internal.example, .corp.example ,10.0.0.0/8, 192.168.1.5, [fd00::1] "}}));
    struct Case {
        const char* scheme;
        const char* host;
        std::optional<std::string> proxy;
    };
    const Case cases[] = {
        {"https", "gw.example", "http://p:2"},
        {"http", "gw.example", "http://p:1"},
        {"http", "localhost", std::nullopt},
        {"http", "LOCALHOST", std::nullopt},
        {"http", "127.0.0.1", std::nullopt},
        {"http", "127.8.9.10", std::nullopt},
        {"http", "[::1]", std::nullopt},
        {"https", "internal.example", std::nullopt},
        {"https", "api.internal.example", std::nullopt},
        {"https", "notinternal.example", "http://p:2"},
        {"https", "corp.example", std::nullopt},
        {"https", "a.b.corp.example", std::nullopt},
        {"https", "10.20.30.40", std::nullopt},
        {"https", "11.0.0.1", "http://p:2"},
        {"https", "192.168.1.5", std::nullopt},
        {"https", "192.168.1.6", "http://p:2"},
        {"https", "[fd00::1]", std::nullopt},
        {"ftp", "gw.example", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + "://" + c.host);
        EXPECT_EQ(settings.for_url(c.scheme, c.host), c.proxy);
    }

    const auto everything = ProxySettings::from_environment(environment({{"https_proxy", "http://p:2"}, {"no_proxy", "*"}}));
    EXPECT_EQ(everything.for_url("https", "gw.example"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::net
