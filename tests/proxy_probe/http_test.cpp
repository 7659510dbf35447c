/*
 * Checks URL parsing, the health probe and the port check, using real loopback sockets where a
 * connection is needed: a listener with a scripted answer, or a port where nothing listens. A
 * probe ends in one of four states: no URL, a status line read, connection refused, or an HTTP
 * error for a bad URL or a bad answer. Latency must be present for an answered or refused
 * connection and absent when the URL is missing or cannot be parsed.
 */
#include "proxy_probe/http.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/scripted_listener.hpp"

namespace ostrel::proxy_probe::http {
namespace {

using testing::ScriptedListener;

TEST(ParseTarget, SplitsHostAndPort) {
    struct Case {
        const char* url;
        const char* host;
        std::uint16_t port;
    };
    // Without a port the scheme decides: 80 for http, 443 for https, in either case of letters. An
    // IPv6 host keeps its brackets. In "a]:80" the whole text is the host, and the 80 is the
    // scheme's default.
    for (const auto& c : {Case{"http://127.0.0.1:48217/v1/messages", "127.0.0.1", 48217},
                          Case{"HTTP://example.com", "example.com", 80}, Case{"https://example.com/x", "example.com", 443},
                          Case{"http://[::1]:48217/path", "[::1]", 48217}, Case{"http://a]:80", "a]:80", 80}}) {
        const auto target = parse_target(c.url);
        ASSERT_TRUE(target) << c.url << ": " << target.error().text();
        EXPECT_EQ(target->first, c.host) << c.url;
        EXPECT_EQ(target->second, c.port) << c.url;
    }
}

TEST(ParseTarget, RefusesWhatCannotBeProbed) {
    struct Case {
        const char* url;
        const char* error;
    };
    // 99999 is above 65535, the largest port. A bracketed address needs an explicit port: in
    // "[::1]" the text after the last colon, "1]", is read as one.
    for (const auto& c : {Case{"ftp://host", "unsupported scheme: ftp"}, Case{"localhost:48217", "missing scheme in localhost:48217"},
                          Case{"http:///path", "missing host"},
                          Case{"http://host:99999", "port '99999' is not a number: number too large to fit in target type"},
                          Case{"http://host:x1", "port 'x1' is not a number: invalid digit found in string"},
                          Case{"http://[::1]", "port '1]' is not a number: invalid digit found in string"}}) {
        const auto target = parse_target(c.url);
        ASSERT_FALSE(target) << c.url;
        EXPECT_EQ(target.error().text(), c.error);
    }
}

TEST(ProbeHealth, WithoutUrlIsUnconfigured) {
    // An empty string counts as no URL, and the result leaves `url` unset instead of echoing it.
    for (const auto& url : {std::optional<std::string>(), std::optional<std::string>("")}) {
        const auto health = probe_health(url);
        EXPECT_EQ(health.state, HealthState::Unconfigured);
        EXPECT_FALSE(health.url);
        EXPECT_FALSE(health.latency_ms);
        EXPECT_GT(health.probed_at_unix, 0u);
        // The JSON is const, so operator[] cannot add a key: "url" must be written as null, not
        // left out.
        const nlohmann::json json = health;
        EXPECT_EQ(json["state"], "unconfigured");
        EXPECT_TRUE(json["url"].is_null());
    }
}

TEST(ProbeHealth, AnyStatusLineMeansListening) {
    // A 404 still proves that something speaks HTTP at the port, which is what Listening means.
    ScriptedListener listener("HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n");
    const auto url = fmt::format("http://127.0.0.1:{}/ignored?x=1", listener.port());
    const auto health = probe_health(url);
    EXPECT_EQ(health.state, HealthState::Listening);
    EXPECT_EQ(health.http_status, 404);
    EXPECT_TRUE(health.latency_ms);
    EXPECT_FALSE(health.error);
    EXPECT_EQ(health.url, url);
    ASSERT_EQ(listener.requests().size(), 1u);
    // The path and query of the URL are dropped for a fixed /healthz, and the Host header carries
    // no port.
    EXPECT_EQ(listener.requests()[0],
              "HEAD /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nUser-Agent: nimbrel-ostrel-probe\r\n\r\n");
}

TEST(ProbeHealth, ClosedPortIsRefused) {
    const auto health = probe_health(fmt::format("http://127.0.0.1:{}", testing::closed_port()));
    EXPECT_EQ(health.state, HealthState::Refused);
    EXPECT_TRUE(health.latency_ms);
    // 111 is ECONNREFUSED on Linux.
    EXPECT_TRUE(health.error && health.error->find("os error 111") != std::string::npos) << health.error.value_or("");
}

TEST(ProbeHealth, FailuresAfterConnectAreHttpErrors) {
    struct Case {
        std::string answer;
        std::string error_prefix;
    };
    // "HTTP/1.1" alone is 8 bytes and fails on length. The last case adds blanks to get past that
    // check, then fails because no second word follows the version.
    for (const auto& c : {Case{"HTTP/1.1", "short response: 8 bytes"}, Case{"", "read probe: "},
                          Case{"HTTP/1.1 \xff\xfe OK\r\n\r\n", "non-utf8 status: "},
                          Case{"HTTP/1.1 abc OK\r\n\r\n", "bad status code 'abc': "},
                          Case{"HTTP/1.1            ", "missing status code"}}) {
        ScriptedListener listener(c.answer);
        const auto health = probe_health(fmt::format("http://127.0.0.1:{}", listener.port()));
        EXPECT_EQ(health.state, HealthState::HttpError) << c.error_prefix;
        ASSERT_TRUE(health.error);
        EXPECT_TRUE(health.error->starts_with(c.error_prefix)) << *health.error;
        EXPECT_FALSE(health.http_status);
    }
}

TEST(ProbeHealth, UnparsableUrlIsAnHttpErrorWithoutLatency) {
    // Parsing fails before any connection is tried, so there is no time to report.
    const auto health = probe_health("ftp://127.0.0.1:21");
    EXPECT_EQ(health.state, HealthState::HttpError);
    EXPECT_EQ(health.error, "unsupported scheme: ftp");
    EXPECT_FALSE(health.latency_ms);
}

TEST(PortListening, TellsAListenerFromAClosedPort) {
    ScriptedListener listener("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(port_listening(listener.port()));
    // The failure keeps the errno, so a caller can tell a refusal from other errors.
    const auto closed = port_listening(testing::closed_port());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().os_code, ECONNREFUSED);
}

}  // namespace
}  // namespace ostrel::proxy_probe::http
