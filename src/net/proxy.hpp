// Proxies from the standard environment variables, each read in lower case first and then
// in upper case: http_proxy for http URLs, https_proxy for https URLs, all_proxy for either
// when its own is unset, and no_proxy for the hosts to reach directly. Loopback destinations
// are always reached directly, however they are spelt ("localhost", "localhost.", any name
// under "localhost", 127.0.0.0/8 in any numeric form such as "127.1" or "2130706433", "[::1]",
// "[::ffff:127.0.0.1]"): traffic for the local proxy and a local gateway must never leave the
// machine through a proxy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"

namespace ostrel::net {

struct ProxySettings {
    std::optional<std::string> http;
    std::optional<std::string> https;
    // The no_proxy entries: "*" (every host), a domain (itself and its subdomains, with or
    // without a leading "." or "*."), an address, or an address range in CIDR form.
    std::vector<std::string> no_proxy;

    static ProxySettings from_environment(const platform::Environment& env);

    // The proxy URL for a request to `host` (as it stands in the URL, IPv6 in brackets)
    // over `scheme`, or nothing for a direct connection.
    std::optional<std::string> for_url(std::string_view scheme, std::string_view host) const;
};

}  // namespace ostrel::net
