#include "net/url_parts.hpp"

#include <charconv>
#include <memory>

#include <curl/curl.h>

#include <boost/asio/ip/address.hpp>

namespace ostrel::net {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::expected<std::string, CURLUcode> part(CURLU* url, CURLUPart which, unsigned flags) {
    char* text = nullptr;
    if (const auto rc = curl_url_get(url, which, &text, flags); rc != CURLUE_OK) return std::unexpected(rc);
    std::string out(text);
    curl_free(text);
    return out;
}

// The URL itself stays out of the text: a proxy URL may carry a password.
HttpError invalid(bool proxy, CURLUcode rc) {
    return {HttpError::Kind::Request, std::string(proxy ? "invalid proxy url: " : "invalid url: ") + curl_url_strerror(rc)};
}

std::expected<UrlParts, HttpError> parse(std::string_view url, bool proxy) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) return std::unexpected(HttpError{HttpError::Kind::Request, "out of memory"});
    std::string text(url);
    if (proxy && text.find("://") == std::string::npos) text.insert(0, "http://");
    if (const auto rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
        return std::unexpected(invalid(proxy, rc));
    auto scheme = part(handle.get(), CURLUPART_SCHEME, 0);
    auto host = part(handle.get(), CURLUPART_HOST, 0);
    if (!scheme) return std::unexpected(invalid(proxy, scheme.error()));
    if (!host) return std::unexpected(invalid(proxy, host.error()));
    auto port = part(handle.get(), CURLUPART_PORT, proxy ? 0 : CURLU_DEFAULT_PORT);
    std::uint16_t number = 0;
    if (port) {
        std::from_chars(port->data(), port->data() + port->size(), number);
    } else if (proxy && port.error() == CURLUE_NO_PORT) {
        number = *scheme == "https" ? 443 : 1080;
    } else {
        return std::unexpected(invalid(proxy, port.error()));
    }
    return UrlParts{std::move(*scheme), std::move(*host), number};
}

}  // namespace

std::expected<UrlParts, HttpError> url_parts(std::string_view url) { return parse(url, false); }

std::expected<UrlParts, HttpError> proxy_parts(std::string_view proxy) { return parse(proxy, true); }

std::string_view unbracketed(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool is_address_literal(std::string_view host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(unbracketed(host)), ec);
    return !ec;
}

}  // namespace ostrel::net
