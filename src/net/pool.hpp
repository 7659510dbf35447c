// The engine behind a pooled HttpClient (HttpClient::build_pooled; client.cpp is its only
// user): HTTP/1.1 over Boost.Beast's parser on one single-threaded event loop, with a pool of
// keep-alive connections of its own, keyed by proxy and destination origin.
//
// Everything runs on the loop's thread: a request from another thread is carried over to the
// loop and its body read there. A pooled connection is taken most recently used first, after
// one non-blocking look that the peer has not closed it; connections idle longer than the
// client's idle time-out are closed, and those beyond the per-origin idle bound once they have
// been idle a second. Each connection keeps its read buffer and request-head text between
// requests. The exchange's deadline is held per connection and its timer armed again only
// when the deadline comes earlier than the wait already armed.
//
// TLS: OpenSSL through Boost.Asio, verifying the peer against SSL_CERT_FILE (else the system
// bundle) and the system certificate folder, with SNI and a host-name check, failing with the
// texts libcurl gives for the same faults. Proxies from the environment (net/proxy.hpp): an
// http URL goes to the proxy in absolute form, an https URL through a CONNECT tunnel; only
// http proxies. Multipart forms are not sent and a request's stall limit is not applied (the
// proxy's forwarding uses neither; the drive client, which does, stays on libcurl).
//
// No silent resend: a request whose pooled connection fails before any byte of the answer
// fails with a Request error (kClosedBeforeResponse) and is not sent again; a failure after
// answer bytes arrived is never a Request error, so no replay rule can send it again.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "net/client.hpp"
#include "net/error.hpp"
#include "net/request.hpp"

namespace ostrel::net {

class Pool : public std::enable_shared_from_this<Pool> {
public:
    using Loop = boost::asio::io_context::executor_type;

    // Fails when the CA file SSL_CERT_FILE names cannot be read.
    static std::expected<std::shared_ptr<Pool>, HttpError> create(Loop loop,
                                                                 std::shared_ptr<const ClientOptions> options);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // One hop of `request`: the response with its head read and its body to follow, any status
    // (redirects are the caller's). On any thread.
    boost::asio::awaitable<std::expected<Response, HttpError>> exchange(
        Request request, std::optional<std::chrono::steady_clock::time_point> deadline);

    struct State;

private:
    Pool(Loop loop, std::shared_ptr<const ClientOptions> options);

    std::unique_ptr<State> state_;
};

}  // namespace ostrel::net
