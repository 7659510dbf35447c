// The proxy's request handler: every request on every connection runs through `dispatch` once.
// It logs the request ("req in", credential-bearing query values redacted), refuses a Host
// header that is not the loopback, answers "/healthz" and "/__ostrel/whoami" without a
// credential, puts every other request's path in its one canonical form (400 "bad request:
// ambiguous request path" where it has none), has it authenticated and forwards it, and
// counts forwarded requests in the statistics.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/message.hpp"
#include "proxy/state.hpp"

namespace ostrel::proxy::dispatch {

// The answer to one request; never fails (every failure becomes a response). Authenticated
// requests go to `forward` (the caller's event loop's), which must outlive the call; `state`
// must outlive the returned response's body.
boost::asio::awaitable<Response> dispatch(Request request, const ServerState& state,
                                          boost::asio::ip::tcp::endpoint peer, const Forward& forward);

// The request info of `head` with a new request id.
RequestInfo request_info(const http::request_header<>& head, const boost::asio::ip::tcp::endpoint& peer);

// "localhost" (any case), an IPv4 address 127.x.x.x or ::1, with an optional port.
bool is_loopback_host(std::string_view host);

// GET or HEAD of "/healthz", GET of "/__ostrel/whoami".
bool is_local_endpoint(http::verb method, std::string_view path);

// 200 "ok\n"; the body empty for HEAD.
Response healthz_reply(http::verb method);

// 200 with the compact JSON of the whoami answer, content type "application/json".
Response whoami_reply(const ServerState& state);

// `status` with `body` and exactly the headers "content-type: text/plain" and
// "connection: close": every answer the proxy makes up itself.
Response plain_text_response(unsigned status, std::string body);

// Whole milliseconds from `since` to now.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since);

// Counts one forwarded request.
void record_request(ProxyStats& stats, unsigned status, std::uint64_t latency_ms);

// 8 lower-case hexadecimal digits from 4 random bytes.
std::string new_request_id();

// The query with the values of credential-bearing parameters (key, api_key, token,
// access_token, client_secret, code; names in any case) replaced by "<redacted>".
std::string redact_query(std::string_view query);

// `url` with its query redacted as redact_query does: every line that logs a URL uses it.
std::string redact_url(std::string_view url);

// "127.0.0.1:48217", "[::1]:5000".
std::string peer_text(const boost::asio::ip::tcp::endpoint& peer);

// Bytes 0x20 to 0x7e and tab only.
bool is_visible_ascii(std::string_view text);

}  // namespace ostrel::proxy::dispatch
