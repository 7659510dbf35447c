// What the request path of the serving proxy reads: the secret and install id loaded at its
// start, the served port and start time, the request statistics, the activity log and the
// forwarding of authenticated requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "feedback/activity_log.hpp"
#include "platform/environment.hpp"
#include "proxy/dispatch/route.hpp"
#include "proxy/error.hpp"
#include "proxy/forward/body.hpp"
#include "proxy/message.hpp"

namespace ostrel::proxy {

// Counters of the serving proxy, updated without a lock. The dispatcher keeps the first four
// (forwarded requests only), usage accounting the last three.
struct ProxyStats {
    std::atomic<std::uint64_t> forwarded_total{0};
    std::atomic<std::uint64_t> last_forwarded_at_unix{0};
    std::atomic<std::uint16_t> last_status{0};
    std::atomic<std::uint64_t> last_latency_ms{0};
    std::atomic<std::uint64_t> messages_total{0};
    std::atomic<std::uint64_t> tokens_in_total{0};
    std::atomic<std::uint64_t> tokens_out_total{0};
};

// Built once per request for the log events and activity lines of every stage.
struct RequestInfo {
    std::string req_id;  // 8 lower-case hexadecimal digits
    http::verb method = http::verb::unknown;
    std::string method_text;
    std::string path;
    std::string query;  // without "?"
    boost::asio::ip::tcp::endpoint peer;
    std::string host;  // empty when absent or not visible ASCII
    std::string ua;    // same rule
    std::uint64_t content_length = 0;
};

struct ServerState;

// An authenticated request handed to forwarding.
struct ForwardCall {
    Request request;
    dispatch::CallerCredential credential;
    const RequestInfo& info;
    const ServerState& state;
};

// Forwarding failed: the error, and the answer forwarding offers in place of the plain error
// text, if any.
struct ForwardFailure {
    ProxyError error;
    std::optional<Response> replacement;
};

using ForwardResult = std::expected<Response, ForwardFailure>;
// Forwards one authenticated request upstream; the answer's head is known when it returns.
using Forward = std::function<boost::asio::awaitable<ForwardResult>(ForwardCall)>;

struct ServerState {
    // The loopback secret loaded at start; never logged, only fingerprinted.
    std::string secret;
    std::string install_id;
    std::uint16_t port = 0;
    std::uint64_t started_at_unix = 0;
    // Updated by every dispatch through its atomics.
    mutable ProxyStats stats;
    feedback::ActivityLog activity;
    // Forwarding over the runtime's clients; the server's event loops each forward over their own.
    Forward forward;
    // Where the configuration folder that whoami reports is read.
    platform::Environment env;
    // How long a connection may take to send a request head after its accept or its last
    // answer; one that idles or dribbles past it is closed, so idle clients cannot hold
    // descriptors forever.
    std::chrono::steady_clock::duration head_wait = std::chrono::seconds(30);
    // What forwarding learns from request bodies, shared by every connection.
    mutable ContextKeyCache context_keys;
    mutable PendingSessions pending_sessions;
    // When a model answer last came back, in milliseconds since the UNIX epoch.
    mutable std::atomic<std::uint64_t> last_activity_ms{0};
};

}  // namespace ostrel::proxy
