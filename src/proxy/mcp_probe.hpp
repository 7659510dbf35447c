// The outcome of probing one managed MCP server through the local proxy's "/mcp/{route key}"
// route: whether a host app following the program's configuration can use it, and the tools
// it lists. The GUI shows the state per server; the tool names feed the desktop tool catalog.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"

namespace ostrel::proxy::mcp_probe {

inline constexpr std::string_view kStatelessRevision = "2026-07-28";
inline constexpr std::string_view kClassicRevision = "2025-11-25";
inline constexpr std::string_view kClientName = "nimbrel-ostrel-probe";

// In the order of their numbering; "unknown" is never a probe's outcome, only the GUI's
// state before any probe.
enum class McpAuthState {
    Unknown,
    NoServers,
    Authenticated,
    LoopbackMismatch,
    GatewayUnauthorized,
    NotRegistered,
    UpstreamError,
    ProxyUnreachable,
    ProbeTimeout,
    LocalError,
    ProtocolError,
};

inline constexpr std::array<std::string_view, 11> kMcpAuthStateTexts = {
    "unknown",        "no-servers",        "authenticated", "loopback-mismatch", "gateway-unauthorized", "not-registered",
    "upstream-error", "proxy-unreachable", "probe-timeout", "local-error",       "protocol-error",
};

std::string_view text(McpAuthState state);

struct McpTool {
    std::string name;
    std::optional<std::string> description;
    friend bool operator==(const McpTool&, const McpTool&) = default;
};

// One probe result.
struct McpServerAuth {
    std::string id;   // the route key probed; empty for the "no-servers" result
    std::string url;  // the probe URL; empty for the "no-servers" result
    McpAuthState state = McpAuthState::Unknown;
    std::vector<McpTool> tools;                // empty unless authenticated
    std::optional<std::int64_t> http_status;   // of the answer the state was decided on
    std::optional<std::uint64_t> latency_ms;   // from the probe's start to that answer
    std::optional<std::string> error;          // why it failed; none on success
    std::optional<std::string> session_id;     // of the classic handshake; none otherwise
    std::uint64_t probed_at_unix = 0;          // when the probe started
    friend bool operator==(const McpServerAuth&, const McpServerAuth&) = default;
};

// Every field under its own name, absent ones as null; the state as its word.
void to_json(json::Value& out, const McpServerAuth& result);

}  // namespace ostrel::proxy::mcp_probe
