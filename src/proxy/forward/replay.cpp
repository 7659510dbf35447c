/*
 * Sends one upstream request and, where the policy allows, sends it a second time after a
 * transport error. send_with_replay builds a new request from the same target for each attempt;
 * between them, replayable weighs the error's kind against the policy. The second result is
 * returned whatever it is.
 */
#include "proxy/forward/replay.hpp"

#include "obs/event.hpp"
#include "proxy/dispatch.hpp"

namespace ostrel::proxy::forward {

namespace {

net::Request request_of(const ForwardTarget& target, bool fresh) {
    net::Request request;
    request.method = target.method;
    request.url = target.url;
    request.headers = target.headers;
    request.shared_body = target.body;
    request.fresh_connection = fresh;
    // A redirect goes back to the host app: following it here would turn a POST into a GET
    // and carry the upstream's credential headers to wherever it points.
    request.follow_redirects = false;
    return request;
}

}  // namespace

bool replayable(const net::HttpError& error, ReplayPolicy policy) {
    using K = net::HttpError::Kind;
    const bool connecting = error.kind == K::Resolve || error.kind == K::Connect || error.kind == K::Tls;
    switch (policy) {
        case ReplayPolicy::Never: return false;
        case ReplayPolicy::ConnectOnly: return connecting;
        // A Request error is replayed under this policy but not under ConnectOnly; Resolve,
        // Connect and Tls errors are replayed under both.
        case ReplayPolicy::ConnectOrRequest: return connecting || error.kind == K::Request;
    }
    return false;
}

// `target` is held by reference across the suspensions, so the caller must keep it alive until the
// coroutine ends.
boost::asio::awaitable<std::expected<net::Response, net::HttpError>> send_with_replay(const ForwardTarget& target) {
    auto first = request_of(target, false);
    auto sent = co_await target.client.send(std::move(first));
    if (sent || !replayable(sent.error(), target.policy)) co_return sent;
    LOG_WARN("nimbrel_ostrel::proxy::forward::replay",
             "upstream socket failed before a response; replaying once on a fresh connection", {"url", dispatch::redact_url(target.url)},
             {"error", sent.error().text()});
    auto again = request_of(target, true);
    co_return co_await target.client.send(std::move(again));
}

}  // namespace ostrel::proxy::forward
