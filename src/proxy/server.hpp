// The serving proxy's listener: binds 127.0.0.1 only, builds the two gateway clients, and runs
// the accept loop that serves every host-app connection as HTTP/1.1 with keep-alive, one
// coroutine per connection, each request through the dispatcher. The accept loop runs on the
// runtime and hands each connection to one of the server's own event loops (one per processor
// the process may run on), in turn; the connection stays there, and its requests are forwarded
// over that loop's own upstream client (its own connection pool), so no request is handed from
// thread to thread. A request's head is read
// first; its body is read only when forwarding pulls it. A connection that has not sent a whole
// request head 30 s after its accept or its last answer is closed; the environment variable
// <PREFIX>_PROXY_HEAD_WAIT_MS (milliseconds) can only shorten that wait, for tests.
//
// Stop: a shutdown closes the listener at once and gives the open connections a bounded time
// to finish; those still open then are cut ("proxy drain: connections were still open at the
// deadline" in the activity log).
//
// Log events: WARN "proxy accept failed" {error} and "proxy connection error" {error} (target
// "nimbrel_ostrel::proxy"), ERROR "proxy connection setup failed" {error} (target
// "nimbrel_ostrel::proxy::server"). A client that goes away is not an error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "feedback/activity_log.hpp"
#include "io/error.hpp"
#include "net/client.hpp"
#include "proxy/state.hpp"
#include "proxy/token_cache.hpp"
#include "tasks.hpp"
#include "tasks/watched.hpp"

namespace ostrel::proxy::server {

// Headers of one request may take this much; far above what any host app sends.
inline constexpr std::size_t kHeaderLimit = 512 * 1024;

// The two gateway clients of the serving proxy.
struct ServerClients {
    // Forwarding and the heartbeat: connect 15 s, 16 idle per host closed after 15 s, 600 s a
    // request.
    net::HttpClient upstream;
    // The event stream: connect 15 s, 1 idle per host closed after 15 s, no whole-request
    // time-out.
    net::HttpClient stream;
};

// Builds the forwarding call over a set of clients: once for the runtime's, then once for each
// event loop with that loop's upstream client.
using ForwardFactory = std::function<Forward(const ServerClients&)>;

// How the stop waits; the defaults are the program's, tests shorten them.
struct DrainOptions {
    std::chrono::steady_clock::duration limit = std::chrono::seconds(5);
    std::chrono::steady_clock::duration poll = std::chrono::milliseconds(25);
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

struct StartInputs {
    std::string secret;
    std::string install_id;
    feedback::ActivityLog activity;
    // Resolver, proxies and CA of both clients; their time-outs and pool sizes are set here.
    net::ClientOptions client_base;
    ForwardFactory make_forward;
    DrainOptions drain;
    platform::Environment env;
};

using Listener = boost::asio::ip::tcp::acceptor;

// A listener on 127.0.0.1:`port` (0: any free port); the bind error unchanged.
std::expected<Listener, io::Error> bind_listener(boost::asio::any_io_executor executor, std::uint16_t port);

// "upstream" and "stream" options over `base`.
net::ClientOptions upstream_options(net::ClientOptions base);
net::ClientOptions stream_options(net::ClientOptions base);

class ServedProxy {
public:
    // The proxy's own task supervisor: the accept loop, the token refresh and the other
    // background tasks of the serving process run under it.
    const tasks::TaskOwner& tasks() const { return tasks_; }
    std::uint16_t port() const { return port_; }
    const ProxyStats& stats() const { return state_->stats; }
    const ServerClients& clients() const { return clients_; }
    // What the request path keeps, for the background tasks.
    std::shared_ptr<const ServerState> state() const { return state_; }

    // Starts the stop and blocks until the accept loop drained (true), or until `timeout`
    // passed (the drained flag then). After the loop ended: the flag at once.
    bool shutdown_and_wait(std::chrono::steady_clock::duration timeout) const;

private:
    friend std::expected<ServedProxy, std::string> start_server(boost::asio::any_io_executor, Listener, StartInputs);
    ServedProxy(tasks::TaskOwner tasks, std::uint16_t port, std::shared_ptr<ServerState> state, ServerClients clients,
                DrainOptions drain);

    tasks::TaskOwner tasks_;
    std::uint16_t port_;
    std::shared_ptr<ServerState> state_;
    ServerClients clients_;
    DrainOptions drain_;
    // Dropping the proxy closes the channel, which stops the loop as well.
    std::shared_ptr<tasks::Watched<bool>> shutdown_;
    std::shared_ptr<std::atomic<bool>> drained_;
    std::shared_ptr<std::atomic<bool>> loop_ended_;
};

// Starts serving `listener`. Errors: "{upstream|stream} client build failed: {error}", and
// the listener's address error.
std::expected<ServedProxy, std::string> start_server(boost::asio::any_io_executor executor, Listener listener,
                                                     StartInputs inputs);

}  // namespace ostrel::proxy::server
