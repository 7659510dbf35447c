/*
 * Closes a forwarded request in the log and the activity log, and turns a sign-in failure on an
 * MCP path into a challenge the client can act on. `log_forwarded` handles an upstream answer and
 * `log_forward_failure` an error, passing client disconnects to `log_client_disconnected`. The
 * functions share no state, and each record carries the request id, which joins the log event to
 * its activity line.
 */
#include "proxy/dispatch/forwarding.hpp"

#include <fmt/format.h>

#include "obs/event.hpp"
#include "proxy/dispatch.hpp"
#include "proxy/forward.hpp"
#include "proxy/forward/headers.hpp"

namespace ostrel::proxy::dispatch::forwarding {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::proxy::dispatch::forwarding";

}  // namespace

// `as` yields null for errors of another kind. A BodyRead with `client_gone` unset is an ordinary
// forward error, so both tests are needed.
bool is_client_disconnect(const ProxyError& error) {
    const auto* read = error.as<ProxyError::BodyRead>();
    return read && read->client_gone;
}

// Both conditions must hold, the error's kind and an MCP server id in the path; otherwise the
// result is none and no response is built. Trailing slashes of the gateway are cut first, so
// "gw//" gives "gw/.well-known/..." and not a doubled slash.
std::optional<Response> mcp_auth_challenge(const ProxyError& error, std::string_view path, std::string_view gateway) {
    if (!error.requires_sign_in()) return std::nullopt;
    const auto id = forward::mcp_server_id(path);
    if (!id) return std::nullopt;
    while (gateway.ends_with('/')) gateway.remove_suffix(1);
    const auto value = fmt::format(
        "Bearer resource_metadata=\"{}/.well-known/oauth-protected-resource/api/v1/mcp/{}/mcp\"", gateway, *id);
    // The value is pieced together from the gateway setting and an id taken from the request path,
    // so it is checked before it becomes a header. One that fails is logged and yields none.
    if (!valid_header_value(value)) {
        LOG_WARN(kTarget, "invalid WWW-Authenticate challenge value", {"error", "failed to parse header value"},
                 {"slug", *id});
        return std::nullopt;
    }
    auto response = plain_text_response(401, error.text() + "\n");
    response.head.set(http::field::www_authenticate, value);
    return response;
}

void log_forwarded(const RequestInfo& info, const feedback::ActivityLog& activity, unsigned status,
                   std::uint64_t latency_ms) {
    LOG_TRACE(kTarget, "req out", {"req_id", info.req_id}, {"method", info.method_text}, {"path", info.path},
             {"status", status}, {"latency_ms", latency_ms});
    // The level follows the status class: 302 is Info, 404 and 499 are Warn, 500 is Error.
    const auto level = status >= 500   ? feedback::ActivityLevel::Error
                       : status >= 400 ? feedback::ActivityLevel::Warn
                                       : feedback::ActivityLevel::Info;
    activity.record(level, fmt::format("proxy: {} {} → {} ({}ms) [{}]", info.method_text, info.path, status,
                                       latency_ms, info.req_id));
}

void log_client_disconnected(const RequestInfo& info, const feedback::ActivityLog& activity,
                             std::uint64_t latency_ms) {
    LOG_WARN(kTarget, "req out: client disconnected", {"req_id", info.req_id}, {"method", info.method_text},
             {"path", info.path}, {"latency_ms", latency_ms});
    activity.warn(fmt::format("proxy: {} {} → client disconnected [{}]", info.method_text, info.path, info.req_id));
}

void log_forward_failure(const RequestInfo& info, const feedback::ActivityLog& activity, const ProxyError& error,
                         std::uint64_t latency_ms) {
    // Has to come first: a client that left is a warning, and would otherwise also be written as a
    // forward error.
    if (is_client_disconnect(error)) return log_client_disconnected(info, activity, latency_ms);
    const auto text = error.text();
    LOG_ERROR(kTarget, "req out: forward error", {"req_id", info.req_id}, {"method", info.method_text},
              {"path", info.path}, {"latency_ms", latency_ms}, {"error", text});
    activity.error(fmt::format("proxy: {} {} → error: {} [{}]", info.method_text, info.path, text, info.req_id));
}

}  // namespace ostrel::proxy::dispatch::forwarding
