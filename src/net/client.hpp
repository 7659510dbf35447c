// The program's one HTTP client: libcurl's multi interface driven by the Boost.Asio runtime,
// or, for the proxy's event loops, a pooled HTTP/1.1 engine of our own (build_pooled,
// net/pool.hpp) under the same contract. What follows describes the libcurl engine.
//
// Every request is a coroutine that occupies no thread while it waits: libcurl's sockets
// are watched with async_wait on the runtime and its time-outs run on a steady_timer, all
// on one strand of the executor the client was built with. HTTP/1.1 and HTTP/2 as
// negotiated; connections (and TLS sessions) are pooled and shared by every request.
//
// A response is handed over as soon as its head arrives; the body follows in chunks as the
// caller reads them. While nobody reads, at most about 64 KiB are buffered before libcurl
// is paused, so a slow reader slows the sender instead of filling memory (back-pressure).
// Dropping a Response (or its body) before the end aborts the transfer.
//
// libcurl never resends a request by itself: when a reused connection dies before the
// response, libcurl would silently send the request again on a new one (a second model call,
// a second tool run); here that transfer fails with a Request error instead, and only the
// caller decides to send again (Request::fresh_connection).
//
// Fixed settings: TCP no-delay; "accept: */*" unless the request sets an accept header; no
// user-agent; no "expect: 100-continue"; only http and https. Proxies come from the
// environment as net/proxy.hpp describes. Server certificates are verified against the
// system store, or against the file SSL_CERT_FILE names when that variable is set.
// Redirects are followed by the client itself (net/redirect.hpp), at most 10 in a row, so
// that every hop resolves and picks its proxy the same way; a request may ask for the
// redirect itself instead (Request::follow_redirects).
//
// The client must be dropped before the io_context it runs on is destroyed, and requests
// still waiting when the runtime stops are abandoned with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "net/error.hpp"
#include "net/headers.hpp"
#include "net/request.hpp"
#include "net/resolver.hpp"
#include "platform/environment.hpp"

namespace ostrel::net {

struct ClientOptions {
    // Zero leaves libcurl's own default (300 s).
    std::chrono::milliseconds connect_timeout{0};
    // For the whole exchange, redirects and body included; zero means none. A request may
    // replace it (Request::timeout).
    std::chrono::milliseconds total_timeout{0};
    // Idle connections kept for reuse per host (per proxy and destination origin); the
    // surplus, oldest first, is closed. Zero leaves libcurl's default, a cache counted over
    // all hosts.
    std::size_t max_idle_connections = 0;
    // A pooled connection idle this long is closed instead of reused; zero leaves libcurl's
    // default (118 s).
    std::chrono::seconds idle_timeout{0};
    // Resolves every host the client connects to (gateway or proxy); none leaves
    // resolution to libcurl.
    std::shared_ptr<const Resolver> resolver;
    // Where the proxy variables and SSL_CERT_FILE are read, once, when the client is built.
    platform::Environment environment;
};

namespace detail {
// Where a response body comes from: the engine that carried the request.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The next chunk as it arrived; nothing at the end.
    virtual boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next() = 0;
    // Dropped before the end: the transfer is aborted.
    virtual void abandon() = 0;
};
}  // namespace detail

// The body of a response, read in order. Move-only; dropping it before the end aborts the
// transfer. Reads must not overlap.
class ResponseBody {
public:
    ResponseBody() = default;
    explicit ResponseBody(std::shared_ptr<detail::BodySource> source);
    ResponseBody(ResponseBody&&) noexcept = default;
    ResponseBody& operator=(ResponseBody&& other) noexcept;
    ResponseBody(const ResponseBody&) = delete;
    ResponseBody& operator=(const ResponseBody&) = delete;
    ~ResponseBody();

    // The next chunk of the body as it arrived; nothing at the end.
    boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next();
    // The rest of the body; more than `limit` bytes fails with a Body error
    // "response body exceeds {limit} bytes" and aborts the transfer.
    boost::asio::awaitable<std::expected<std::string, HttpError>> read_all(std::size_t limit);
    // The first `limit` bytes of the rest of the body (all of it when shorter); whatever
    // follows is not read.
    boost::asio::awaitable<std::expected<std::string, HttpError>> read_prefix(std::size_t limit);

private:
    void abandon();

    std::shared_ptr<detail::BodySource> source_;
};

struct Response {
    std::uint16_t status = 0;
    Headers headers;
    std::string url;  // the URL that answered, after any redirects
    ResponseBody body;
};

class Multi;
class Pool;

// A cheap handle; copies share one client.
class HttpClient {
public:
    // Fails when libcurl cannot start or the CA file SSL_CERT_FILE names cannot be read.
    static std::expected<HttpClient, HttpError> build(boost::asio::any_io_executor executor, ClientOptions options);
    // A client of one single-threaded event loop with an HTTP/1.1 connection pool of its own
    // (net/pool.hpp); same contract, without HTTP/2, multipart forms and stall limits.
    static std::expected<HttpClient, HttpError> build_pooled(boost::asio::io_context::executor_type loop,
                                                             ClientOptions options);
    // A client whose every request fails with `error`, for a process where no client can be built.
    static HttpClient unavailable(HttpError error, ClientOptions options);

    // Sends the request and waits for the head of the final response (after redirects).
    // Transport failures (resolution, connection, TLS, time-out, redirect) are errors; every
    // HTTP status is a response.
    boost::asio::awaitable<std::expected<Response, HttpError>> send(Request request) const;

    const ClientOptions& options() const;

private:
    HttpClient() = default;

    std::shared_ptr<Multi> multi_;
    std::shared_ptr<Pool> pool_;
    std::shared_ptr<const ClientOptions> options_;
    std::shared_ptr<const HttpError> unavailable_;
};

}  // namespace ostrel::net
