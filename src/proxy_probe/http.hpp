// Raw loopback probes that need neither credentials nor the shared HTTP client: whether a
// proxy URL leads to a listening HTTP service ("HEAD /healthz", one read of the status line),
// the URL splitting done before a raw connection, and a bare "does anything accept on this
// loopback port". All blocking; asynchronous callers run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json_fwd.hpp>

#include "io/error.hpp"

namespace ostrel::proxy_probe::http {

inline constexpr std::chrono::milliseconds kConnectTimeout{1500};
inline constexpr std::chrono::milliseconds kIoTimeout{1500};
inline constexpr std::chrono::milliseconds kListeningTimeout{500};

// Failures of the raw probes, with their display texts.
struct LocalProbeError {
    enum class Kind {
        Write,           // "write probe: {detail}"
        Read,            // "read probe: {detail}"
        IdentityStatus,  // "identity endpoint did not return 200"
        IdentityBody,    // "no body in identity response"
        ShortAnswer,     // "short response: {detail} bytes"
        StatusNotUtf8,   // "non-utf8 status: {detail}"
        NoStatusCode,    // "missing status code"
        BadStatusCode,   // "bad status code '{word}': {detail}"
        BadPort,         // "port '{word}' is not a number: {detail}"
        NoScheme,        // "missing scheme in {detail}"
        OtherScheme,     // "unsupported scheme: {detail}"
        NoHost,          // "missing host"
    };
    LocalProbeError(Kind k, std::string detail_text = {}, std::string word_text = {})
        : kind(k), detail(std::move(detail_text)), word(std::move(word_text)) {}

    Kind kind;
    std::string detail;
    std::string word;

    std::string text() const;
};

enum class HealthState { Unknown, Unconfigured, Listening, Refused, Timeout, HttpError };

// "unknown", "unconfigured", "listening", "refused", "timeout", "http-error".
std::string_view state_word(HealthState state);

struct ProxyHealth {
    std::optional<std::string> url;
    HealthState state = HealthState::Unknown;
    std::optional<std::uint16_t> http_status;
    std::optional<std::uint64_t> latency_ms;
    std::optional<std::string> error;
    std::uint64_t probed_at_unix = 0;

    friend bool operator==(const ProxyHealth&, const ProxyHealth&) = default;
};

// Every field, absent ones as null.
void to_json(nlohmann::json& out, const ProxyHealth& health);

// The host (IPv6 literals keep their brackets) and port of an http or https URL; the port
// defaults to 80 or 443. Nothing after the authority is looked at.
std::expected<std::pair<std::string, std::uint16_t>, LocalProbeError> parse_target(std::string_view url);

// The first address "{host}:{port}" resolves to; none when it resolves to nothing.
std::optional<boost::asio::ip::tcp::endpoint> resolve_target(std::string_view address);

// The exact request bytes for `host`.
std::string health_request(std::string_view host);

// Probes `url` (none or empty: "unconfigured"); never fails. Any status counts as
// "listening"; connect failures are "refused" or "timeout", everything else "http-error".
ProxyHealth probe_health(const std::optional<std::string>& url);

// Whether something accepts connections on 127.0.0.1:`port` within 500 ms; the connect
// error otherwise.
std::expected<void, io::Error> port_listening(std::uint16_t port);

}  // namespace ostrel::proxy_probe::http
