/*
 * Tests whether a URL addresses a server route of the local MCP proxy. Scheme and host are
 * compared in one spelling, then the normalised path is examined; the first check that does not
 * hold gives false.
 */
#include "auth/loopback/mcp_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "identifiers/text.hpp"

namespace ostrel::auth::loopback {

namespace urls = boost::urls;

bool is_local_mcp_url(std::string_view text) {
    const auto parsed = urls::parse_uri(text);
    if (!parsed) return false;
    // parse_uri returns a read-only view, and normalize_path needs a URL it can change.
    auto url = urls::url(*parsed);
    if (identifiers::ascii_lower(url.scheme()) != "http") return false;
    std::string host;
    switch (url.host_type()) {
        case urls::host_type::ipv4: host = url.host_ipv4_address().to_string(); break;
        case urls::host_type::ipv6: host = "[" + url.host_ipv6_address().to_string() + "]"; break;
        default: host = identifiers::ascii_lower(url.encoded_host()); break;
    }
    if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return false;
    // Dot segments are resolved first, as the proxy sees the path it is sent.
    url.normalize_path();
    const std::string_view path = url.encoded_path();
    constexpr std::string_view prefix = "/mcp/";
    if (!path.starts_with(prefix)) return false;
    const auto id = path.substr(prefix.size());
    // "/mcp/a/../b" counts as "/mcp/b"; a slash in front means an empty id, as in "/mcp//x".
    return !id.empty() && id.front() != '/';
}

}  // namespace ostrel::auth::loopback
