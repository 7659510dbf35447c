/*
 * Holds the steps gateway calls share: joining the URL, building a bearer request, reading the
 * token back for redaction, timing the answer and telling 2xx answers from rejections.
 * record_outcome has to run before check_status, which consumes the response and, on success,
 * hands it back with the body still unread.
 */
#include "gateway/client.hpp"

#include "obs/event.hpp"

namespace ostrel::gateway {

namespace {

void warn_rejected(std::string_view endpoint, std::uint16_t status, const GatewayRejection& r) {
    constexpr auto target = "nimbrel_ostrel::gateway";
    constexpr auto message = "gateway rejected the request";
    // Absent texts are left out rather than shown as empty.
    if (r.code && r.error_key) {
        LOG_WARN(target, message, {"endpoint", endpoint}, {"status", status}, {"code", *r.code},
                 {"error_key", *r.error_key});
    } else if (r.code) {
        LOG_WARN(target, message, {"endpoint", endpoint}, {"status", status}, {"code", *r.code});
    } else if (r.error_key) {
        LOG_WARN(target, message, {"endpoint", endpoint}, {"status", status}, {"error_key", *r.error_key});
    } else {
        LOG_WARN(target, message, {"endpoint", endpoint}, {"status", status});
    }
}

}  // namespace

// Only the base is trimmed and no slash is added: "a//" with "/v1" gives "a/v1", so `path` must
// bring its own leading slash.
std::string endpoint(std::string_view base_url, std::string_view path) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    std::string url(base_url);
    url += path;
    return url;
}

net::Request request_to(const GatewayClient& client, std::string_view method, std::string_view path,
                        std::string_view bearer) {
    net::Request request;
    request.method = std::string(method);
    request.url = endpoint(client.base_url, path);
    request.bearer_auth(bearer);
    return request;
}

std::string bearer_token(const net::Request& request) {
    constexpr std::string_view scheme = "Bearer ";
    auto value = request.headers.get("Authorization");
    // The match is exact, case and space included: "Bearer abc" gives "abc", "bearer abc" an empty
    // string.
    if (!value || !value->starts_with(scheme)) return {};
    return value->substr(scheme.size());
}

void record_outcome(RequestTrace& trace, const net::Response& response, std::chrono::steady_clock::time_point started) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    trace.status = response.status;
    // Fractions are cut off, so 12.9 ms is stored as 12. A negative count would wrap to a huge
    // unsigned number, hence the 0.
    trace.latency_ms = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
}

boost::asio::awaitable<std::expected<net::Response, GatewayError>> check_status(net::Response response,
                                                                               std::string_view endpoint,
                                                                               std::vector<std::string> secrets) {
    // Redirects count as rejections too: 299 passes, 300 does not.
    if (response.status >= 200 && response.status <= 299) co_return response;
    auto [status, rejection] = co_await errors::read_rejection(std::move(response), std::move(secrets));
    // Logged first, because the next statement moves `rejection` into the error.
    warn_rejected(endpoint, status, rejection);
    co_return std::unexpected(GatewayError::rejected(endpoint, status, std::move(rejection)));
}

}  // namespace ostrel::gateway
