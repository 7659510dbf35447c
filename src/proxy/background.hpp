// What the serving proxy's background tasks (the heartbeat, the gateway event stream) need
// from neighbours outside the proxy, and their timings. A neighbour left empty is skipped:
// no self-update means a required release is never staged (the unsupported-version warning
// still shows), no feedback outbox means the device is treated as not enrolled.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/client.hpp"
#include "proxy/forward/body.hpp"

namespace ostrel::proxy::background {

// The feedback outbox's refusal when the device was never enrolled; not worth a warning.
inline constexpr std::string_view kEnrollmentRequired = "device enrollment is required";

// What the self-update is given to stage the release the gateway requires.
struct RequiredRelease {
    std::string gateway;  // base URL in force
    std::string token;    // gateway bearer
    net::HttpClient http;  // the proxy's "upstream" client
};

// Begins a required-release run of the self-update, checks for the release and stages it,
// logging every outcome itself. Its own single-flight guard and throttle keep repeated calls
// from doing the work twice.
using StageRequiredRelease = std::function<boost::asio::awaitable<void>(RequiredRelease)>;

// The outbox steps of a heartbeat tick; an error is its display text.
// Moves the native sessions forwarding recorded into the outbox as bindings for `gateway`.
// Blocking: run on the blocking pool.
using FlushSessions = std::function<std::expected<void, std::string>(PendingSessions&, const std::string& gateway)>;
// Delivers the receipts and bindings due at `gateway`; waits on the network, so it runs on
// the runtime.
using RetryFeedback = std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string gateway)>;

struct Neighbours {
    StageRequiredRelease stage_required_release;
    FlushSessions flush_sessions;
    RetryFeedback retry_feedback;
};

struct Timings {
    std::chrono::steady_clock::duration heartbeat_period = std::chrono::seconds(30);
    // The event stream: the wait after a clean close, the first back-off and its cap.
    std::chrono::steady_clock::duration reconnect_delay = std::chrono::seconds(1);
    std::chrono::steady_clock::duration first_backoff = std::chrono::seconds(1);
    std::chrono::steady_clock::duration max_backoff = std::chrono::seconds(60);
    // One event growing past this without its blank line ends the stream session.
    std::size_t max_event_bytes = 1024 * 1024;
};

}  // namespace ostrel::proxy::background
