// URLs parsed the way a browser reads a gateway address, on top of Boost.URL.
//
// Browsers follow the WHATWG URL rules, which are laxer and more normalising than RFC 3986:
// surrounding spaces and embedded tabs or line breaks are dropped, scheme and host are
// lower-cased, percent-encoding is normalised, dot segments are resolved, the special
// schemes (http, https, ws, wss, ftp) need a host, and their default port is dropped.
// Internationalised host names and IPv4 number forms are left as written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

namespace ostrel::web_url {

// The parsed, normalised URL, or why the text is none: "relative URL without a base",
// "invalid URL syntax", "empty host", "invalid port number".
std::expected<boost::urls::url, std::string> parse(std::string_view text);

// 80 for http and ws, 443 for https and wss, 21 for ftp; none for every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// True when the URL's host is the name "localhost" (in any ASCII case), an IPv4 address whose
// first octet is 127, or the IPv6 address ::1.
bool is_loopback_host(const boost::urls::url_view_base& url);

// The text without any "/" at its end.
std::string_view trim_trailing_slashes(std::string_view text);

}  // namespace ostrel::web_url
