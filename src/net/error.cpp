/*
 * Builds the text shown for a failed exchange: a prefix chosen by `kind`, then `detail`.
 */
#include "net/error.hpp"

namespace ostrel::net {

std::string HttpError::text() const {
    const char* prefix = "";
    switch (kind) {
        case Kind::Build: prefix = "http client unavailable: "; break;
        case Kind::Resolve: prefix = "dns error: "; break;
        case Kind::Connect: prefix = "connection error: "; break;
        case Kind::Tls: prefix = "tls error: "; break;
        case Kind::Timeout: prefix = "timed out: "; break;
        case Kind::Redirect: prefix = "redirect error: "; break;
        case Kind::Request: prefix = "request error: "; break;
        case Kind::Body: prefix = "error reading response body: "; break;
        case Kind::Decode: prefix = "error decoding response body: "; break;
        // Returns at once, so `detail` is left out of the text even if it was set.
        case Kind::Cancelled: return "request cancelled";
    }
    return prefix + detail;
}

}  // namespace ostrel::net
