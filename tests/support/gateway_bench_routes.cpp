/*
 * Serves a timed event stream for measuring delivery delay. The handler reads its sizes from the
 * query and queues one callback per event; each callback stamps its event when it runs, and a
 * reader recovers the stamp with bench_event_stamp() and compares it with its own monotonic_ns().
 */
#include "support/gateway_bench_routes.hpp"

#include <charconv>
#include <string>

#include <time.h>

namespace ostrel::testing {

namespace {

// The unsigned number after "{key}=" in a query, else `fallback`.
std::uint64_t query_number(std::string_view query, std::string_view key, std::uint64_t fallback) {
    // A pair with the right key but a malformed or overflowing number is passed over, so
    // "events=5x&events=7" yields 7.
    while (!query.empty()) {
        const auto end = query.find('&');
        const auto pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        if (!pair.starts_with(key) || pair.size() <= key.size() || pair[key.size()] != '=') continue;
        const auto text = pair.substr(key.size() + 1);
        std::uint64_t value = 0;
        const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Requires the number to fill the whole value, so trailing characters disqualify the pair.
        if (ec == std::errc() && at == text.data() + text.size()) return value;
    }
    return fallback;
}

}  // namespace

std::uint64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::optional<std::uint64_t> bench_event_stamp(std::string_view event) {
    if (!event.starts_with("data: ")) return std::nullopt;
    event.remove_prefix(6);
    std::uint64_t stamp = 0;
    // Parsing stops at the space after the digits, so the padding is never looked at.
    const auto [at, ec] = std::from_chars(event.data(), event.data() + event.size(), stamp);
    if (ec != std::errc() || at == event.data()) return std::nullopt;
    return stamp;
}

void add_bench_routes(TestGateway& gateway) {
    const Handler stream = [](const RecordedRequest& request) {
        const auto events = query_number(request.query, "events", 10);
        const auto bytes = query_number(request.query, "bytes", 64);
        const std::chrono::microseconds gap(query_number(request.query, "gap_us", 0));
        std::vector<StreamPiece> pieces;
        pieces.reserve(events);
        for (std::uint64_t i = 0; i < events; ++i) {
            // The clock is read inside the callback; reading it here in the loop would count the
            // queueing time as delay.
            pieces.push_back({gap, {}, [bytes] {
                                  auto event = "data: " + std::to_string(monotonic_ns()) + " ";
                                  // The 2 is the closing blank line. With bytes=64 and a 15-digit
                                  // stamp the text is 22 long, so 40 'x' are added: 22 + 40 + 2 =
                                  // 64.
                                  if (event.size() + 2 < bytes) event.append(bytes - event.size() - 2, 'x');
                                  return event + "\n\n";
                              }});
        }
        return Response::stream("text/event-stream", std::move(pieces));
    };
    gateway.route("GET", "/bench/stream", stream);
    gateway.route("GET", "/v1/bench/stream", stream);
    gateway.route("POST", "/v1/bench/stream", stream);
}

}  // namespace ostrel::testing
