#include "mcp_registry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "web_url.hpp"

namespace ostrel::mcp_registry {

namespace {

using Origin = std::tuple<std::string, std::string, std::uint16_t>;

std::optional<Origin> tuple_origin(const boost::urls::url& url) {
    const auto fallback = web_url::default_port(url.scheme());
    if (!fallback) return std::nullopt;
    const std::uint16_t port = url.has_port() ? url.port_number() : *fallback;
    return Origin{std::string(url.scheme()), std::string(url.encoded_host()), port};
}

}  // namespace

bool same_gateway(std::string_view a, std::string_view b) {
    const auto url_a = web_url::parse(a);
    const auto url_b = web_url::parse(b);
    if (url_a && url_b) {
        const auto origin_a = tuple_origin(*url_a);
        return origin_a && origin_a == tuple_origin(*url_b);
    }
    return web_url::trim_trailing_slashes(a) == web_url::trim_trailing_slashes(b);
}

}  // namespace ostrel::mcp_registry
