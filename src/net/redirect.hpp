// How the client follows a redirect. It follows them itself (not libcurl) so that every hop
// connects through the client's own resolver and proxy choice:
//   * 301 and 302 turn a POST into a GET without body; 303 turns every method but HEAD into
//     a GET without body; 307 and 308 repeat the request as it was;
//   * a hop to another origin (scheme, host, port) drops the credentials: Authorization,
//     Cookie, Proxy-Authorization; a 307 or 308 that would carry a body there is refused
//     instead (an https origin redirecting to http is another origin too);
//   * only http and https targets are followed; at most `max_redirects` in a row.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "net/error.hpp"
#include "net/request.hpp"

namespace ostrel::net {

inline constexpr unsigned max_redirects = 10;

// 301, 302, 303, 307 or 308.
bool is_redirect_status(unsigned status);

// The absolute URL a Location header names, resolved against the URL that answered; a Redirect
// error when it cannot be followed.
std::expected<std::string, HttpError> resolve_location(std::string_view base, std::string_view location);

// The request for the next hop after `previous` was answered with `status` and a Location
// that resolves to the absolute URL `target`; a Redirect error when it is not followed.
std::expected<Request, HttpError> follow_redirect(const Request& previous, unsigned status, std::string_view target);

}  // namespace ostrel::net
