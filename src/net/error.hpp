// HttpError: why an exchange through the HTTP client failed. `kind` sorts the failure for
// callers that act on it (a retry after a transport failure, a time-out shown as such);
// `detail` is the explanation, mostly libcurl's own.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ostrel::net {

// The detail of a Request error: a request went out on a connection that closed before any
// response byte, and it was not sent again.
inline constexpr std::string_view kClosedBeforeResponse = "the connection closed before a response arrived";

struct HttpError {
    enum class Kind {
        Build,     // "http client unavailable: {detail}"
        Resolve,   // "dns error: {detail}"
        Connect,   // "connection error: {detail}"
        Tls,       // "tls error: {detail}"
        Timeout,   // "timed out: {detail}"
        Redirect,  // "redirect error: {detail}"
        Request,   // "request error: {detail}"
        Body,      // "error reading response body: {detail}"
        Decode,    // "error decoding response body: {detail}"
        Cancelled  // "request cancelled"
    };
    Kind kind;
    std::string detail;

    std::string text() const;
    bool is_timeout() const { return kind == Kind::Timeout; }
    friend bool operator==(const HttpError&, const HttpError&) = default;
};

}  // namespace ostrel::net

template <>
struct fmt::formatter<ostrel::net::HttpError> : fmt::formatter<std::string_view> {
    auto format(const ostrel::net::HttpError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
