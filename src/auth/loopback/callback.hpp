// The browser's callback to the loopback listener: reading the request line it sent, and the
// one answer it gets.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "auth/loopback/error.hpp"

namespace ostrel::auth::loopback {

// Tried in this order on 127.0.0.1.
inline constexpr std::array<std::uint16_t, 4> kCallbackPorts = {8767, 8768, 8769, 8770};

// The code of a request line such as "GET /callback?code=...&state=... HTTP/1.1". The method
// must be exactly "GET" (else UnexpectedMethod); the query pairs are walked in order: the first
// "code=" with a non-empty decoded value is the code, an "error=" first is DashboardError with
// its decoded value; nothing deciding is MissingCode. The path is not checked here.
std::expected<std::string, LoopbackError> parse_callback_request(std::string_view request_line);

// A query value decoded: "+" is a space, "%" and two hex digits (either case) that byte; any
// other "%" stays as it is. Bytes that are not valid UTF-8 make the value empty.
std::string decode_query_value(std::string_view value);

// The whole HTTP/1.1 answer to the callback, connection closed after it: "200 OK" with the
// success page when a code was received, else "400 Bad Request" with the failure page.
std::string callback_response(bool code_received);

// The path of a request line's target (before any "?"); empty when the line has no target.
std::string_view request_path(std::string_view request_line);

// The answer to a request for any path but the sign-in's own: "404 Not Found", connection
// closed after it.
std::string not_found_response();

}  // namespace ostrel::auth::loopback
