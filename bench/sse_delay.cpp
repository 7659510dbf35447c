// How long the events of the test gateway's bench stream take to reach a reader: for each
// event, the moment its bytes were read minus the monotonic stamp the gateway wrote into it
// (both clocks are this machine's CLOCK_MONOTONIC). Run against the gateway and against a proxy
// in front of it, the difference of the two is what the proxy adds per event.
//   sse-delay PORT TARGET [--requests N] [--header "name: value"]... [--body TEXT]
// TARGET is a bench stream path with its query ("/v1/bench/stream?events=200"); with --body
// the request is a POST of TEXT (JSON), else a GET. The requests go one after another on one
// connection. Prints "events={n} p50_us={} p99_us={} mean_us={}".
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "support/gateway_bench_routes.hpp"
#include "support/http_client.hpp"

namespace {

namespace testing = ostrel::testing;

struct Options {
    std::uint16_t port = 0;
    std::string target;
    unsigned requests = 50;
    testing::Headers headers;
    std::optional<std::string> body;
};

std::optional<Options> parse(int argc, char** argv) {
    if (argc < 3) return std::nullopt;
    Options options;
    options.port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
    options.target = argv[2];
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--requests") {
            options.requests = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (flag == "--header") {
            const auto colon = value.find(':');
            if (colon == std::string::npos) return std::nullopt;
            const auto start = value.find_first_not_of(' ', colon + 1);
            options.headers.add(value.substr(0, colon), start == std::string::npos ? "" : value.substr(start));
        } else if (flag == "--body") {
            options.body = value;
        } else {
            return std::nullopt;
        }
    }
    if ((argc - 3) % 2 != 0 || options.port == 0 || options.requests == 0) return std::nullopt;
    if (options.body) options.headers.set("content-type", "application/json");
    return options;
}

// Reads one opened bench stream to its end, adding each event's delay in nanoseconds.
void read_stream(testing::HttpConnection& connection, std::vector<std::uint64_t>& delays) {
    std::string pending;
    while (const auto bytes = connection.read_some()) {
        const auto read_at = testing::monotonic_ns();
        pending += *bytes;
        std::size_t start = 0;
        for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n", start)) {
            const auto stamp = testing::bench_event_stamp(std::string_view(pending).substr(start, end - start));
            if (stamp && *stamp <= read_at) delays.push_back(read_at - *stamp);
            start = end + 2;
        }
        pending.erase(0, start);
    }
}

double percentile_us(const std::vector<std::uint64_t>& sorted, double fraction) {
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
    return static_cast<double>(sorted[at]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        fmt::print(stderr, "usage: sse-delay PORT TARGET [--requests N] [--header \"name: value\"]... [--body TEXT]\n");
        return 64;
    }
    try {
        testing::HttpConnection connection(options->port);
        std::vector<std::uint64_t> delays;
        for (unsigned i = 0; i < options->requests; ++i) {
            const auto head = connection.open(options->body ? "POST" : "GET", options->target, options->headers,
                                              options->body.value_or(""));
            if (head.status != 200) {
                fmt::print(stderr, "sse-delay: {} answered {}\n", options->target, head.status);
                return 1;
            }
            read_stream(connection, delays);
        }
        if (delays.empty()) {
            fmt::print(stderr, "sse-delay: no stamped event arrived\n");
            return 1;
        }
        std::sort(delays.begin(), delays.end());
        double total = 0;
        for (const auto delay : delays) total += static_cast<double>(delay);
        fmt::print("events={} p50_us={:.1f} p99_us={:.1f} mean_us={:.1f}\n", delays.size(), percentile_us(delays, 0.5),
                   percentile_us(delays, 0.99), total / static_cast<double>(delays.size()) / 1000.0);
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "sse-delay: {}\n", e.what());
        return 1;
    }
}
