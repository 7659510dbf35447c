// Which gateway URLs are acceptable: https anywhere, plain http only on the loopback host
// names "localhost", "127.0.0.1" and "[::1]", never with a user name or password.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "feedback/error.hpp"

namespace ostrel::auth::loopback {

// The URL's origin: scheme, "://", host, and ":" with the port unless it is the scheme's
// default (path, query and fragment dropped; scheme and host in lower case). A text that
// does not parse as a URL fails with GatewayUrl, a refused URL with ScopeMismatch.
std::expected<std::string, feedback::FeedbackError> is_acceptable_gateway_url(std::string_view text);

}  // namespace ostrel::auth::loopback
