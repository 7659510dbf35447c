// The test gateway: a real HTTP/1.1 server on 127.0.0.1 that tests fill with routes and
// inspect through a recorder of every request it received.
//
// It runs its own io_context on background threads (one unless set_threads says more); each
// connection is a coroutine on a strand of its own. Handlers of different connections may
// therefore run at the same time, so route sets guard their shared state; a handler must not
// block. It returns the response the connection then writes, with the faults the Response
// names (delay, hang, drop, stalled or oversized body; a redirect is Response::redirect), or
// a streamed body (Response::stream). Before start() it can be told to serve HTTPS and to
// listen on ::1 instead of 127.0.0.1.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_message.hpp"

namespace ostrel::testing {

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // target before '?', not decoded
    std::string query;   // target after '?', not decoded; empty when there is none
    Headers headers;
    std::string body;
    std::uint64_t connection = 0;  // numbers the connections in accept order, from 1
    std::uint64_t request_on_connection = 0;  // which request of its connection this is, from 1
};

// A streamed body that a test feeds while the response is open. Thread-safe; what is pushed
// before the response opens waits for it. One response reads one LiveStream.
class LiveStream {
public:
    // Writes `piece` as one chunk (skipped when empty: an empty chunk would end the body).
    void push(std::string piece);
    // Ends the body cleanly with the last chunk; the connection stays usable.
    void end();
    // Closes the connection where the body stands, without the last chunk.
    void cut();
    // Waits until the response head was written; false on time-out.
    bool wait_open(std::chrono::milliseconds timeout) const;
    bool is_open() const;

    // For the gateway: the next step, or none after `wake` was stored, which is called once
    // when the next step arrives.
    struct Step {
        enum class Kind { Piece, End, Cut } kind;
        std::string bytes;
    };
    std::optional<Step> next(std::function<void()> wake);
    void mark_open();

private:
    void add(Step step);

    mutable std::mutex mutex_;
    mutable std::condition_variable opened_;
    std::vector<Step> steps_;
    std::size_t taken_ = 0;
    std::function<void()> wake_;
    bool open_ = false;
};

using Handler = std::function<Response(const RecordedRequest&)>;

// Answers `status` echoing the request's Authorization header, as a careless gateway might:
// {"message": "refused Bearer <token>"}.
Handler echo_authorization(unsigned status);

class TestGateway {
public:
    // Serves GET /health -> 200 {"status":"ok"} until a test routes it otherwise.
    TestGateway();
    ~TestGateway();
    TestGateway(const TestGateway&) = delete;
    TestGateway& operator=(const TestGateway&) = delete;

    // Before start(): serve HTTPS with this certificate (PEM, chain after the leaf) and key.
    void use_tls(std::string certificate_pem, std::string private_key_pem);
    // Before start(): listen on this loopback address ("127.0.0.1" or "::1"). Throws
    // std::invalid_argument for any other address.
    void listen_on(std::string_view address);
    // Before start(): serve on this many threads (at least one).
    void set_threads(unsigned threads);
    // Closes a keep-alive connection when no next request begins within `idle` (zero: never,
    // the default). Applies to waits that begin after the call.
    void set_idle_timeout(std::chrono::milliseconds idle);
    // Whether requests are recorded (the default); a benchmark upstream turns it off, so a
    // large body is not copied for each request.
    void set_recording(bool on);

    // Listens on 127.0.0.1:`port` (0: a free port) and serves on a background thread.
    // Throws boost::system::system_error when it cannot listen; a gateway starts once.
    void start(std::uint16_t port = 0);
    // Closes the listener and every open connection and joins the thread. Idempotent.
    void stop();

    // The port listened on; 0 before start().
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}"; "https" with TLS; "[::1]" when listening there.
    std::string base_url() const;

    // Routes `method` on exactly `path` (query ignored) to `handler`, replacing an earlier
    // route for the same method and path. Safe to call while serving.
    void route(std::string method, std::string path, Handler handler);
    // Routes `method` on every path starting with `prefix`. An exact route wins over a prefix
    // route, a longer prefix over a shorter one. A path that matches no route answers
    // 404 {"error":"not_found"}; one that matches only for other methods answers
    // 405 {"error":"method_not_allowed"} with an Allow header.
    void route_prefix(std::string method, std::string prefix, Handler handler);

    // Every request received, in arrival order, recorded before its handler runs.
    std::vector<RecordedRequest> requests() const;
    // The recorded requests whose path is exactly `path`.
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    void clear();
    // Waits until at least `count` requests are recorded; false on time-out.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Connections accepted since start, and those still open.
    std::uint64_t connections_accepted() const;
    std::size_t open_connections() const;

private:
    struct Route {
        std::string method;
        std::string path;
        bool prefix = false;
        std::shared_ptr<const Handler> handler;
    };
    struct Server;

    void add_route(Route route);
    void record(const RecordedRequest& request);
    Response respond(const RecordedRequest& request) const;

    std::uint16_t port_ = 0;
    std::string address_ = "127.0.0.1";
    std::optional<std::pair<std::string, std::string>> tls_;  // certificate, key
    unsigned thread_count_ = 1;
    std::atomic<std::int64_t> idle_timeout_ms_{0};
    std::atomic<bool> recording_{true};
    std::unique_ptr<Server> server_;
    std::vector<std::thread> threads_;

    mutable std::mutex routes_mutex_;
    std::vector<Route> routes_;

    mutable std::mutex requests_mutex_;
    mutable std::condition_variable requests_changed_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace ostrel::testing
