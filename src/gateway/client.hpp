// The gateway handle and the conventions every gateway request follows:
//   1. url = endpoint(client.base_url, path);
//   2. note the start (steady clock);
//   3. build the request (bearer token via Request::bearer_auth, the operation's own time-out
//      only where it names one) and send it on client.http;
//   4. a transport failure becomes the operation's own transport variant of GatewayError;
//   5. record_outcome into the operation's RequestTrace;
//   6. the operation's own status handling (a 304, a 404), then check_status with its label;
//   7. read and decode the body; a failure becomes the operation's decode variant.
// The operation logs its RequestTrace as one DEBUG event named after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/errors.hpp"
#include "net/client.hpp"

namespace ostrel::gateway {

struct GatewayClient {
    std::string base_url;  // as configured; a trailing "/" is tolerated
    net::HttpClient http;
};

// `base_url` without every trailing "/", then `path` unchanged (paths begin with "/").
std::string endpoint(std::string_view base_url, std::string_view path);

// The fields one gateway operation reports about its request.
struct RequestTrace {
    std::optional<std::uint16_t> status;
    std::optional<std::uint64_t> latency_ms;
};

// Records the response's status and the whole milliseconds since `started`.
void record_outcome(RequestTrace& trace, const net::Response& response, std::chrono::steady_clock::time_point started);

// The response unchanged for a status 200..299. Otherwise reads its rejection, logs WARN
// "gateway rejected the request" (endpoint, status, and code and error_key when present)
// and fails with Rejected. `endpoint` is a static label such as "manifest".
boost::asio::awaitable<std::expected<net::Response, GatewayError>> check_status(net::Response response,
                                                                               std::string_view endpoint);

}  // namespace ostrel::gateway
