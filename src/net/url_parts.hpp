// The parts of an absolute URL that decide where a request connects, read by libcurl's own
// parser so that they agree with what libcurl then does with the URL.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "net/error.hpp"

namespace ostrel::net {

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // as libcurl reads it; IPv6 in brackets
    std::uint16_t port;  // the scheme's default when the URL names none

    friend bool operator==(const UrlParts&, const UrlParts&) = default;
};

// Fails with a Request error naming libcurl's reason.
std::expected<UrlParts, HttpError> url_parts(std::string_view url);

// Where a proxy given as in the proxy variables ("host:port", "http://host", ...) listens:
// http when no scheme is given, port 1080 when none is given (443 for an https proxy), as
// libcurl reads these values.
std::expected<UrlParts, HttpError> proxy_parts(std::string_view proxy);

// The host without IPv6 brackets.
std::string_view unbracketed(std::string_view host);

// Whether the host (IPv6 with or without brackets) is an IP address rather than a name.
bool is_address_literal(std::string_view host);

}  // namespace ostrel::net
