// The end-of-request lines of a forwarded request: the log event and the activity line that
// close it, for an upstream answer or a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "proxy/error.hpp"
#include "proxy/state.hpp"

namespace ostrel::proxy::dispatch::forwarding {

// INFO "req out" and "proxy: {method} {path} → {status} ({ms}ms) [{req_id}]", at level error
// for 500 and above, warn for 400 to 499, info otherwise.
void log_forwarded(const RequestInfo& info, const feedback::ActivityLog& activity, unsigned status,
                   std::uint64_t latency_ms);

// WARN "req out: client disconnected" and the warn line "proxy: {method} {path} → client
// disconnected [{req_id}]": the client left mid-body, or mid-answer (after "req out").
void log_client_disconnected(const RequestInfo& info, const feedback::ActivityLog& activity,
                             std::uint64_t latency_ms);

// A client that went away: WARN "req out: client disconnected" and a warn line; any other
// error: ERROR "req out: forward error" and an error line with the error's text.
void log_forward_failure(const RequestInfo& info, const feedback::ActivityLog& activity, const ProxyError& error,
                         std::uint64_t latency_ms);

// For an error that only a new sign-in mends, on a path naming a managed MCP server: 401 with
// the error's text and "WWW-Authenticate: Bearer resource_metadata=\"{gateway}/.well-known/
// oauth-protected-resource/api/v1/mcp/{id}/mcp\"", so the host app starts its own sign-in.
// None for every other error and path.
std::optional<Response> mcp_auth_challenge(const ProxyError& error, std::string_view path, std::string_view gateway);

// A request whose body could not be read because the client closed or reset its connection
// first; told by the error's kind, never by its text.
bool is_client_disconnect(const ProxyError& error);

}  // namespace ostrel::proxy::dispatch::forwarding
