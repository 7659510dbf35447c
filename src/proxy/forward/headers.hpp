// Which headers a forwarded request carries upstream and which response headers reach the
// host app: hop-by-hop and credential headers stay behind, the proxy's bearer always goes, and
// the gateway learns how the proxy knows the calling app.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net/headers.hpp"
#include "proxy/dispatch/route.hpp"
#include "proxy/error.hpp"
#include "proxy/message.hpp"

namespace ostrel::proxy {

// The 15 names never copied in either direction (ASCII case-insensitive).
bool is_stripped(std::string_view name);

// RFC 9110 token; a value without control characters other than tab.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

// The value of "x-nimbrel-client" for a host kind ("codex" for both Codex kinds).
std::string_view client_name(models::HostKind kind);

struct UpstreamHeaderInputs {
    std::string_view bearer;
    std::optional<std::string_view> conversation_key = std::nullopt;
    // The entry's headers when the upstream is a managed MCP server.
    const std::map<std::string, std::string>* mcp_headers = nullptr;
    // Passed only when the upstream is the gateway.
    std::optional<dispatch::CallerCredential> credential = std::nullopt;
    // The headers that come with the gateway credential; the names the proxy sets itself and
    // hop-by-hop names among them are left out.
    const std::map<std::string, std::string>* credential_headers = nullptr;
};

// The upstream request's headers: the client's (repeats kept; stripped names, "upgrade", the
// names the client's "connection" lists and headers that fail validation left out), the credential's, then identification, "authorization",
// "x-gateway-conversation-id" and the MCP entry's headers, each set with replacement. Errors:
// "invalid header value: {name}: {reason}".
std::expected<net::Headers, ProxyError> build_upstream_headers(const http::fields& client,
                                                               const UpstreamHeaderInputs& inputs);

// Adds a fresh "x-ingestion-event-id" (a random UUID) on paths under "/api/public/hooks/"
// unless one is there.
void add_ingestion_event_id(std::string_view path, net::Headers& headers);

// Sets every upstream response header that is valid and neither stripped nor hop-by-hop
// ("upgrade", the names the upstream's "connection" lists) on `answer`, with
// replacement: of a repeated header only the last value reaches the client.
void copy_response_headers(const net::Headers& upstream, http::response_header<>& answer);

}  // namespace ostrel::proxy
