// One upstream send, replayed once on a fresh connection where the request is known not to
// have reached the upstream (or may safely reach it twice).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/client.hpp"

namespace ostrel::proxy::forward {

enum class ReplayPolicy : std::uint8_t {
    Never = 0,
    // Replayed only when the connection could not be made.
    ConnectOnly = 1,
    // Also when the connection failed before a response.
    ConnectOrRequest = 2,
};

// What one send needs; the body is shared by the send, its replay and a resend.
struct ForwardTarget {
    net::HttpClient client;
    std::string method;
    std::string url;
    net::Headers headers;
    std::shared_ptr<const std::string> body;
    ReplayPolicy policy = ReplayPolicy::Never;
};

// Whether `error` may be replayed under `policy`: never a time-out nor a status, body or
// decode error.
bool replayable(const net::HttpError& error, ReplayPolicy policy);

// Sends `target` without following a redirect (a 3xx is the answer); a replayable transport
// error logs WARN "upstream socket failed before a response; replaying once on a fresh
// connection" {url with its query redacted, error} and sends once more on a new connection,
// whose result is final.
boost::asio::awaitable<std::expected<net::Response, net::HttpError>> send_with_replay(const ForwardTarget& target);

}  // namespace ostrel::proxy::forward
