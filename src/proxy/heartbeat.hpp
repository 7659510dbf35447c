// The heartbeat of the serving proxy: every period it tells the gateway that this
// installation is alive (version, host, traffic since start) and, when the gateway no longer
// supports this version, asks the self-update to stage the required release for the next
// launch. The same tick hands pending native sessions and unsent feedback to the outbox.
//
// Log target "nimbrel_ostrel::proxy::heartbeat"; WARN "ostrel heartbeat tick failed" {error}
// with the texts "{token cache error}", "network: {}", "upstream rejected heartbeat: status
// {}: {}".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "net/client.hpp"
#include "proxy/background.hpp"
#include "proxy/handle.hpp"
#include "proxy/state.hpp"
#include "proxy/token_cache.hpp"
#include "tasks.hpp"

namespace ostrel::proxy::heartbeat {

inline constexpr std::string_view kEndpoint = "/v1/ostrel/heartbeat";

// The request body's values, read afresh each tick.
struct HeartbeatPayload {
    std::string session_id;
    std::string ostrel_version;
    std::optional<std::string> hostname;  // "unknown" when none
    std::uint64_t last_activity_ms = 0;  // null while 0
    std::uint64_t forwarded_total = 0;
    std::uint64_t tokens_in_total = 0;
    std::uint64_t tokens_out_total = 0;
};

// Compact JSON, keys in the order session_id, ostrel_version, os, hostname, last_activity_at,
// forwarded_total, tokens_in_total, tokens_out_total; totals clamped to 2^63 - 1.
std::string payload_json(const HeartbeatPayload& payload);

struct Deps {
    std::shared_ptr<handle::RuntimeConfigCell> runtime;
    std::shared_ptr<TokenCache> tokens;
    std::string session_id;
    // Counters, last activity and pending native sessions of the serving proxy.
    std::shared_ptr<const ServerState> state;
    net::HttpClient upstream;
    boost::asio::any_io_executor blocking;
    background::Neighbours neighbours;
    std::chrono::steady_clock::duration period = std::chrono::seconds(30);
    std::function<std::optional<std::string>()> hostname;  // none: the device name
};

// The task: the first tick one period after it starts, then one every period, until the
// runtime stops. No failure ends it.
tasks::Job run(Deps deps);

}  // namespace ostrel::proxy::heartbeat
