/*
 * Pins the exact text and HTTP status of every ProxyError alternative through one table.
 * Authentication and routing failures map to 503, a credential used out of scope to 401, malformed
 * methods and headers to 400, an oversized body to 413, and upstream, response build and body read
 * failures to 502. The loop also collects the error names, so the last check can tell whether the
 * table covers the whole variant.
 */
#include "proxy/error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace ostrel::proxy {
namespace {

using E = ProxyError;

struct Case {
    ProxyError error;
    std::string text;
    unsigned status;
};

TEST(ProxyError, TextsAndStatuses) {
    // Its message appears unchanged after the "authentication unavailable" prefix, so the identity
    // row shows that the operating system text reaches the caller.
    const auto denied = io::error(io::ErrorKind::PermissionDenied, "Permission denied (os error 13)");
    const std::vector<Case> cases = {
        {{E::RoutingUnavailable{"mcp-servers.json: eof"}}, "routing unavailable: mcp-servers.json: eof", 503},
        {{E::AuthMessage{"credentials changed during token refresh"}},
         "authentication unavailable: credentials changed during token refresh", 503},
        {{E::AuthTemporary{"gateway busy"}}, "authentication temporarily unavailable, retrying: gateway busy", 503},
        {{E::AuthTimeout{}}, "authentication timed out after 10s", 503},
        {{E::CredentialChain{auth::ChainError{auth::ChainError::NoneSucceeded{}}}},
         "authentication unavailable: no credential source succeeded", 503},
        {{E::Configuration{config::ConfigFileError{config::ConfigFileError::PathUnresolvable{}}}},
         "authentication unavailable: config path unresolvable on this platform", 503},
        {{E::CredentialIdentity{denied}}, "authentication unavailable: Permission denied (os error 13)", 503},
        {{E::CredentialStampTask{"task panicked"}},
         "authentication unavailable: credential stamp task: task panicked", 503},
        {{E::HookTokenMint{"acme-lint", "gateway: down"}},
         "authentication unavailable: hook token mint for acme-lint: gateway: down", 503},
        {{E::OutOfScope{"hook", "/v1/messages"}},
         "credential out of scope: a hook credential cannot drive /v1/messages", 401},
        {{E::InvalidMethod{"BR EW", "invalid token"}}, "invalid request method BR EW: invalid token", 400},
        {{E::InvalidHeaderValue{"x-a"}}, "invalid header value: x-a", 400},
        {{E::InvalidHeader{"x-a", std::string(E::InvalidHeader::bad_value)}},
         "invalid header value: x-a: failed to parse header value", 400},
        {{E::InvalidHeader{"x a", std::string(E::InvalidHeader::bad_name)}},
         "invalid header value: x a: invalid HTTP header name", 400},
        {{E::UpstreamRequest{net::HttpError{net::HttpError::Kind::Connect, "refused"}}},
         "upstream request failed: connection error: refused", 502},
        {{E::ResponseBuild{"bad status"}}, "response build failed: bad status", 502},
        {{E::BodyTooLarge{33554432}},
         "request body exceeds 33554432 bytes; this is a serialized request-size limit, not a model context limit",
         413},
        {{E::BodyRead{"connection reset"}}, "request body read failed: connection reset", 502},
    };
    // Holds views rather than copies, so the text that name() returns has to outlive the loop.
    std::set<std::string_view> seen;
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text) << c.error.name();
        EXPECT_EQ(c.error.status(), c.status) << c.error.name();
        seen.insert(c.error.name());
    }
    // Names are counted, not rows: the 18 rows hold InvalidHeader twice, once for a bad value and
    // once for a bad name, which leaves 17 names. A new alternative without a row fails here, and
    // so would two alternatives that share a name.
    EXPECT_EQ(seen.size(), std::variant_size_v<decltype(ProxyError::value)>) << "every variant has a case";
}

}  // namespace
}  // namespace ostrel::proxy
