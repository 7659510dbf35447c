// The steps of one MCP probe after its first answer: the classic session handshake, the tools
// list and the results of failed exchanges.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/client.hpp"
#include "proxy/mcp_probe.hpp"

namespace ostrel::proxy::mcp_probe::handshake {

// What every request of one probe shares.
struct Exchange {
    net::HttpClient client;
    std::string url;
    std::string secret;  // the loopback secret; only ever in the Authorization header
    std::chrono::steady_clock::time_point start;
    McpServerAuth base;  // id, url and probed_at_unix filled in

    std::uint64_t elapsed_ms() const;
    // A POST of `body` with the probe's headers and `extra` ones.
    net::Request request(std::string body, std::vector<std::pair<std::string, std::string>> extra = {}) const;
};

// {"name": the probe's client name, "version": the program's version}
json::Value client_info();
// {"_meta": {protocol revision "2026-07-28", empty client capabilities, client info}}
json::Value meta_params();

// "initialize", then list_tools with the notification in the session the server named.
boost::asio::awaitable<McpServerAuth> initialize(const Exchange& exchange);

// The optional initialized notification, then "tools/list" (classic form when `classic`).
boost::asio::awaitable<McpServerAuth> list_tools(const Exchange& exchange, std::optional<std::string> session_id,
                                                 bool classic, std::int64_t status, std::uint64_t latency_ms);

// The result of an answer whose status ends the probe; its body excerpt is the error.
boost::asio::awaitable<McpServerAuth> error_response(const Exchange& exchange, net::Response answer);

// The result of an exchange that got no answer.
McpServerAuth transport_failure(const Exchange& exchange, const net::HttpError& error);

// The tools of a "tools/list" answer, or the failure text.
std::expected<std::vector<McpTool>, std::string> parse_tools_list(std::string_view content_type, std::string_view body);

// The JSON text of an answer: the joined "data:" lines of an event stream, else the body.
std::string event_stream_json(std::string_view content_type, std::string_view body);

// The body without surrounding white space, at most 200 bytes of it cut at a character
// boundary, "…" added when cut.
std::string excerpt(std::string_view body);

}  // namespace ostrel::proxy::mcp_probe::handshake
