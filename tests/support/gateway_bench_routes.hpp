// The benchmark routes of the test gateway, without a bearer check:
//   GET /bench/stream?events=N&bytes=B&gap_us=G
//   GET or POST /v1/bench/stream?...   the same on a model-API path, which a proxy in front of
//                                      the gateway authenticates and inspects as a model request
// an event stream of N events (default 10), each B bytes long (default 64; never shorter than
// its stamp), written G microseconds apart (default 0; the first after G too). Each event is
// "data: {t} {padding}\n\n" where t is the CLOCK_MONOTONIC reading in nanoseconds taken as the
// event is written, so a reader on the same machine can measure each event's delay.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "support/test_gateway.hpp"

namespace ostrel::testing {

void add_bench_routes(TestGateway& gateway);

// The CLOCK_MONOTONIC reading in nanoseconds.
std::uint64_t monotonic_ns();

// The stamp t of one bench event ("data: {t} ..."), or none.
std::optional<std::uint64_t> bench_event_stamp(std::string_view event);

}  // namespace ostrel::testing
