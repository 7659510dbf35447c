/*
 * Builds the next hop of a redirect in two steps: resolve_location makes the Location header
 * absolute, and follow_redirect derives a new request from the previous one, which stays
 * unchanged. Failures come back as values for the caller to handle.
 */
#include "net/redirect.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "json/try.hpp"
#include "net/url_parts.hpp"

namespace ostrel::net {

bool is_redirect_status(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<std::string, HttpError> resolve_location(std::string_view base, std::string_view location) {
    const auto from = boost::urls::parse_uri(base);
    const auto reference = boost::urls::parse_uri_reference(location);
    boost::urls::url target;
    if (!from || !reference || boost::urls::resolve(*from, *reference, target).has_error())
        return std::unexpected(HttpError{HttpError::Kind::Redirect, "the redirect location cannot be followed"});
    // Lower-cases the scheme, since follow_redirect compares it with "http" and "https" exactly.
    target.normalize_scheme();
    return std::string(target.buffer());
}

std::expected<Request, HttpError> follow_redirect(const Request& previous, unsigned status, std::string_view target) {
    const auto from = TRY(url_parts(previous.url));
    const auto to = TRY(url_parts(target));
    if (to.scheme != "http" && to.scheme != "https")
        return std::unexpected(HttpError{HttpError::Kind::Redirect, "redirect to the unsupported scheme " + to.scheme});

    Request next = previous;
    next.url = std::string(target);
    const bool to_get = (status == 303 && previous.method != "HEAD") || ((status == 301 || status == 302) && previous.method == "POST");
    if (to_get) {
        next.method = "GET";
        next.body.reset();
        next.shared_body.reset();
        next.form.reset();
        for (const auto* name : {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"})
            next.headers.remove(name);
    }
    // Runs after the switch to GET: a POST answered with 302 has lost its body by now and may
    // cross origins, while one answered with 307 is refused.
    if (from != to) {
        // A body may hold a secret meant for the origin it was sent to.
        if (next.has_body())
            return std::unexpected(HttpError{HttpError::Kind::Redirect,
                                             "refused to send the request body to another origin on redirect"});
        for (const auto* name : {"Authorization", "Cookie", "Proxy-Authorization"}) next.headers.remove(name);
    }
    return next;
}

}  // namespace ostrel::net
