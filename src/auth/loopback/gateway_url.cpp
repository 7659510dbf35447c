/*
 * Decides whether a gateway URL may be used and reduces it to its origin. Host and port are first
 * brought to one spelling, and only then are scheme, host and credentials judged, so malformed
 * text and refused URLs end in different errors.
 */
#include "auth/loopback/gateway_url.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

namespace ostrel::auth::loopback {

namespace urls = boost::urls;
using feedback::FeedbackError;

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // std::tolower is defined only for unsigned char values and EOF, hence the unsigned parameter.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::unexpected<FeedbackError> invalid(std::string reason) {
    return std::unexpected(FeedbackError{FeedbackError::GatewayUrl{std::move(reason)}});
}

}  // namespace

std::expected<std::string, FeedbackError> is_acceptable_gateway_url(std::string_view text) {
    const auto parsed = urls::parse_uri(text);
    if (!parsed) return invalid(parsed.error().message());
    const auto& url = *parsed;

    const auto scheme = lower(url.scheme());
    std::string host;
    // IP hosts are printed again from the parsed address, so that "[0:0:0:0:0:0:0:1]" compares
    // equal to "[::1]" below.
    switch (url.host_type()) {
        case urls::host_type::ipv4: host = url.host_ipv4_address().to_string(); break;
        case urls::host_type::ipv6: host = "[" + url.host_ipv6_address().to_string() + "]"; break;
        default: host = lower(url.encoded_host()); break;
    }
    if ((scheme == "http" || scheme == "https") && host.empty()) return invalid("empty host");
    std::uint16_t port = 0;
    if (url.has_port() && !url.port().empty()) {
        const auto digits = url.port();
        // The length test comes first, so std::stoul sees at most five digits; 65536 passes it and
        // is stopped by the range test.
        if (digits.size() > 5 || std::stoul(std::string(digits)) > 65535) return invalid("invalid port number");
        port = static_cast<std::uint16_t>(std::stoul(std::string(digits)));
    }

    const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    const bool accepted = scheme == "https" || (scheme == "http" && loopback);
    const bool credentials = !url.encoded_user().empty() || url.has_password();
    if (!accepted || credentials) return std::unexpected(FeedbackError{FeedbackError::ScopeMismatch{}});

    const std::uint16_t default_port = scheme == "https" ? 443 : 80;
    std::string origin = scheme + "://" + host;
    if (url.has_port() && !url.port().empty() && port != default_port) origin += ":" + std::to_string(port);
    return origin;
}

}  // namespace ostrel::auth::loopback
