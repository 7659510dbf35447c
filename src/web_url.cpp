/*
 * Turns typed text into a normalised URL in a fixed order: clean the text, parse it strictly with
 * Boost.URL, normalise, then apply host and port rules. Those last rules apply to schemes with a
 * known default port; other URLs are returned right after normalising. Failures come back as short
 * texts. The remaining helpers classify a host and trim text without changing their input.
 */
#include "web_url.hpp"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>

namespace ostrel::web_url {

namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, compare
// below 0x20 and be stripped.
bool c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// What the WHATWG parser removes before it starts.
std::string strip_input(std::string_view text) {
    while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
    std::string out(text);
    // Also removes these characters from the middle, so a URL broken across two lines is joined.
    // Inner spaces stay and make the parse fail.
    std::erase_if(out, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
    return out;
}

}  // namespace

// Doubles as the test for the schemes that need a host. The comparison is case-sensitive, so the
// scheme must already be lower case.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::expected<boost::urls::url, std::string> parse(std::string_view text) {
    const std::string input = strip_input(text);
    auto parsed = boost::urls::parse_uri(input);
    if (!parsed) {
        if (boost::urls::parse_relative_ref(input)) return std::unexpected("relative URL without a base");
        return std::unexpected("invalid URL syntax");
    }
    // The parse result is a view into `input`; this copy owns its characters and can be returned.
    boost::urls::url url(*parsed);
    // Must precede the scheme lookup, which would not recognise "HTTPS".
    url.normalize();
    const auto default_for_scheme = default_port(url.scheme());
    if (!default_for_scheme) return url;

    if (!url.has_authority() || url.encoded_host().empty()) return std::unexpected("empty host");
    if (url.has_port()) {
        const std::string_view digits = url.port();
        if (digits.empty()) {
            url.remove_port();
        } else {
            // 32 bits let 65536 be read and then refused by the range check; longer numbers that
            // overflow set `ec`. Writing the number back drops leading zeros, so "08080" becomes
            // 8080. `digits` points into `url` and must not be read after the port changes.
            std::uint32_t port = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
            if (ec != std::errc{} || end != digits.data() + digits.size() || port > 65535)
                return std::unexpected("invalid port number");
            if (port == *default_for_scheme) url.remove_port();
            else url.set_port_number(static_cast<std::uint16_t>(port));
        }
    }
    return url;
}

bool is_loopback_host(const boost::urls::url_view_base& url) {
    switch (url.host_type()) {
        case boost::urls::host_type::ipv4: return url.host_ipv4_address().to_bytes()[0] == 127;
        case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
        case boost::urls::host_type::name: {
            const auto host = url.encoded_host();
            // Lengths must match too, so "localhost.example" is not loopback.
            return std::ranges::equal(host, std::string_view("localhost"), [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
            });
        }
        default: return false;
    }
}

// The result points into the caller's characters, which must outlive it; "///" gives an empty
// view.
std::string_view trim_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

}  // namespace ostrel::web_url
