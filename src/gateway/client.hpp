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
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/errors.hpp"
#include "json/strict.hpp"
#include "net/client.hpp"

namespace ostrel::gateway {

struct GatewayClient {
    std::string base_url;  // as configured; a trailing "/" is tolerated
    net::HttpClient http;
};

// `base_url` without every trailing "/", then `path` unchanged (paths begin with "/").
std::string endpoint(std::string_view base_url, std::string_view path);

// Steps 1 and 3 for a request with the bearer token: `method` to endpoint(base_url, path).
net::Request request_to(const GatewayClient& client, std::string_view method, std::string_view path,
                        std::string_view bearer);

// The fields one gateway operation reports about its request.
struct RequestTrace {
    std::optional<std::uint16_t> status;
    std::optional<std::uint64_t> latency_ms;
};

// Records the response's status and the whole milliseconds since `started`.
void record_outcome(RequestTrace& trace, const net::Response& response, std::chrono::steady_clock::time_point started);

// The token of the request's "Authorization: Bearer" header; empty without one.
std::string bearer_token(const net::Request& request);

// The response unchanged for a status 200..299. Otherwise reads its rejection, logs WARN
// "gateway rejected the request" (endpoint, status, and code and error_key when present)
// and fails with Rejected. `endpoint` is a static label such as "manifest"; `secrets`, what the
// request carried (its bearer token, a secret in its body), are redacted from the rejection
// (errors::read_rejection).
boost::asio::awaitable<std::expected<net::Response, GatewayError>> check_status(net::Response response,
                                                                               std::string_view endpoint,
                                                                               std::vector<std::string> secrets = {});

// The most a record answer may hold.
inline constexpr std::size_t record_body_limit = 4u << 20;

// Step 7 for a JSON record: the whole body (at most record_body_limit bytes) read as T. A read
// failure is the client's error; a record that does not read is a Decode error carrying the
// reader's text.
template <class T>
boost::asio::awaitable<std::expected<T, net::HttpError>> read_record(net::Response response) {
    auto body = co_await response.body.read_all(record_body_limit);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto record = json::read_text<T>(*body);
    if (!record) co_return std::unexpected(net::HttpError{net::HttpError::Kind::Decode, record.error().text()});
    co_return std::move(*record);
}

// Steps 2 to 6 for an operation without status handling of its own: send `request`, a
// transport failure as the `Transport` kind, record_outcome into `trace`, check_status (with
// the request's bearer token and `secret` to redact).
template <GatewayError::Kind Transport>
boost::asio::awaitable<std::expected<net::Response, GatewayError>> send_checked(const GatewayClient& client,
                                                                                net::Request request,
                                                                                std::string_view label,
                                                                                RequestTrace& trace,
                                                                                std::string_view secret = {}) {
    std::vector<std::string> secrets{bearer_token(request), std::string(secret)};
    const auto started = std::chrono::steady_clock::now();
    auto response = co_await client.http.send(std::move(request));
    if (!response) co_return std::unexpected(GatewayError::transport<Transport>(std::move(response.error())));
    record_outcome(trace, *response, started);
    co_return co_await check_status(std::move(*response), label, std::move(secrets));
}

// Step 7 after send_checked: the body read_record reads, a failure as the `Decode` kind.
template <class Record, GatewayError::Kind Decode>
boost::asio::awaitable<std::expected<Record, GatewayError>> decode_record(
    std::expected<net::Response, GatewayError> response) {
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto record = co_await read_record<Record>(std::move(*response));
    if (!record) co_return std::unexpected(GatewayError::transport<Decode>(std::move(record.error())));
    co_return std::move(*record);
}

}  // namespace ostrel::gateway
