/*
 * Reduces an accepted gateway URL to its origin and turns a refusal into a JSON error with its
 * text.
 */
#include "gateway/url.hpp"

#include "auth/loopback/gateway_url.hpp"

namespace ostrel::gateway {

std::expected<std::string, json::Error> gateway_url_from_string(std::string_view text) {
    auto origin = auth::loopback::is_acceptable_gateway_url(text);
    if (!origin) return std::unexpected(json::Error{origin.error().text()});
    return std::move(*origin);
}

}  // namespace ostrel::gateway
