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

    // Every spelling of a loopback destination goes direct; names and addresses that only
    // look alike go through the proxy.
    const std::pair<const char*, bool> loopback[] = {
        {"localhost.", true},         {"LocalHost.", true},          {"app.localhost", true},
        {"a.b.LOCALHOST.", true},     {"127.1", true},               {"127.0.1", true},
        {"2130706433", true},         {"0x7f.1", true},              {"0x7F000001", true},
        {"0177.0.0.1", true},         {"127.255.255.254", true},     {"[::ffff:127.0.0.1]", true},
        {"[::ffff:127.9.8.7]", true}, {"[0:0:0:0:0:0:0:1]", true},   {"localhost.example", false},
        {"notlocalhost", false},      {"localhost..", false},        {"128.1", false},
        {"0x80.1", false},            {"2130706432", true},          {"4294967296", false},
        {"127.0.0.1.example", false}, {"[::ffff:10.0.0.1]", false},  {"[::2]", false},
        {"127.256.0.1", false},       {"0128.0.0.1", false},
    };
    for (const auto& [host, direct] : loopback) {
        SCOPED_TRACE(host);
        EXPECT_EQ(settings.for_url("http", host), direct ? std::nullopt : std::optional<std::string>("http://p:1"));
    }

    const auto everything = ProxySettings::from_environment(environment({{"https_proxy", "http://p:2"}, {"no_proxy", "*"}}));
    EXPECT_EQ(everything.for_url("https", "gw.example"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::net
