// The state fingerprint: values that change on every probe or request do not count, anything
// the page shows does.
#include "gui/emit/fingerprint.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace ostrel::gui::emit {
namespace {

using namespace payload;

// Fills each value that the volatile table later changes with something definite, so that a change
// there is a real difference in the state and not a rewrite of the same value. The payload fields
// are set directly; only the gateway status and the MCP entry go through the production builders.
StatePayload probed_state() {
    StatePayload state;
    state.gateway_url = "https://gw.example";
    state.gateway_status = gateway_status_payload(GatewayStatus{GatewayStatus::Reachable{10}});
    state.last_probe_at_unix = 100;
    state.last_validation_at_unix = 100;
    state.proxy_stats = {1, 2, 3, 4, 200, 5, 100};
    // The verdict in state.token is not derived from this. The lifetime change from 900 to 30
    // therefore tests the raw seconds alone, although token_verdict would call 30 seconds
    // expiring.
    state.cached_token = CachedTokenPayload{900, 40};
    state.verified_identity = VerifiedIdentityPayload{"a@x", "u", "t", 500, 100};
    HostEntryPayload host;
    // The optional has to be engaged here, because the "host probe time" change writes through
    // health-> without a check.
    host.health = HostHealthPayload{};
    host.health->probed_at_unix = 100;
    state.host_apps = {host};
    state.local_proxy.health.latency_ms = 3;
    state.local_proxy.health.probed_at_unix = 100;
    proxy::mcp_probe::McpServerAuth mcp;
    mcp.id = "docs";
    mcp.latency_ms = 4;
    mcp.session_id = "s-1";
    mcp.probed_at_unix = 100;
    state.mcp_auth = {mcp_auth_entry(mcp, {})};
    return state;
}

// Unwraps the fallible result, so that the tests can compare two fingerprints as JSON trees.
json::Value fingerprint_of(const StatePayload& state) {
    auto value = state_fingerprint(state);
    EXPECT_TRUE(value);
    return *value;
}

TEST(StateFingerprint, VolatileValuesDoNotCount) {
    const std::vector<std::pair<const char*, std::function<void(StatePayload&)>>> volatile_changes = {
        {"probe time", [](StatePayload& s) { s.last_probe_at_unix = 200; }},
        {"validation time", [](StatePayload& s) { s.last_validation_at_unix = std::nullopt; }},
        {"gateway latency", [](StatePayload& s) { s.gateway_status.latency_ms = 99; }},
        {"proxy counters", [](StatePayload& s) { s.proxy_stats = {9, 9, 9, 9, 500, 9, 900}; }},
        {"token lifetime", [](StatePayload& s) { s.cached_token->ttl_seconds = 30; }},
        {"identity times", [](StatePayload& s) {
             s.verified_identity->exp_unix = 900;
             s.verified_identity->verified_at_unix = 300;
         }},
        {"host probe time", [](StatePayload& s) { s.host_apps[0].health->probed_at_unix = 300; }},
        {"local proxy probe", [](StatePayload& s) {
             s.local_proxy.health.latency_ms = 30;
             s.local_proxy.health.probed_at_unix = 300;
         }},
        {"mcp probe", [](StatePayload& s) {
             s.mcp_auth[0].entry.session_id = "s-2";
             s.mcp_auth[0].entry.latency_ms = 40;
             s.mcp_auth[0].entry.probed_at_unix = 300;
         }},
    };
    const auto base = fingerprint_of(probed_state());
    // The equality checks below would also hold if these values were replaced by a constant. These
    // three lines pin down that the keys are left out altogether.
    EXPECT_FALSE(base["gateway_status"].contains("latency_ms"));
    EXPECT_FALSE(base["local_proxy"].contains("probed_at_unix"));
    EXPECT_FALSE(base["mcp_auth"][0].contains("session_id"));
    for (const auto& [name, change] : volatile_changes) {
        SCOPED_TRACE(name);
        // A fresh state for each row keeps the changes apart, so a failure belongs to the one
        // named in the trace.
        auto state = probed_state();
        change(state);
        EXPECT_EQ(fingerprint_of(state), base);
    }
}

// The counterpart of the test above: a fingerprint that dropped too much, or was constant, would
// pass there and fail here. A field newly treated as volatile belongs in the first table, one that
// the page displays in this one.
TEST(StateFingerprint, WhatThePageShowsCounts) {
    const std::vector<std::pair<const char*, std::function<void(StatePayload&)>>> visible_changes = {
        {"gateway url", [](StatePayload& s) { s.gateway_url = "https://other.example"; }},
        {"cached token gone", [](StatePayload& s) { s.cached_token.reset(); }},
        {"identity email", [](StatePayload& s) { s.verified_identity->email = "b@x"; }},
        {"gateway unreachable",
         [](StatePayload& s) { s.gateway_status = gateway_status_payload(GatewayStatus{GatewayStatus::Unreachable{"x"}}); }},
        {"mcp error", [](StatePayload& s) { s.mcp_auth[0].entry.error = "boom"; }},
        {"local proxy status", [](StatePayload& s) { s.local_proxy.health.http_status = 503; }},
    };
    const auto base = fingerprint_of(probed_state());
    for (const auto& [name, change] : visible_changes) {
        SCOPED_TRACE(name);
        auto state = probed_state();
        change(state);
        EXPECT_NE(fingerprint_of(state), base);
    }
}

}  // namespace
}  // namespace ostrel::gui::emit
