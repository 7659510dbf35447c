// A timed operation, reported as one event (DEBUG unless chosen) named after it when it closes. JSON lines
// carry the span's name under "span" and "spans".
//
//     obs::Span span("nimbrel_ostrel::gateway::manifest", "fetch_manifest");
//     ...
//     span.close({{"endpoint", "manifest"}, {"status", 200}, {"latency_ms", span.elapsed_ms()}});
//
// The close fields are built whether or not DEBUG is enabled for the target, so pass cheap
// values (labels, numbers).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "obs/event.hpp"

namespace ostrel::obs {

class Span {
public:
    // `target` and `name` must outlive the span (string literals in practice). `level` is the
    // close event's: TRACE for spans on a path taken once per forwarded request.
    Span(std::string_view target, std::string_view name, Level level = Level::Debug)
        : target_(target), name_(name), level_(level), start_(std::chrono::steady_clock::now()) {}

    // Whole milliseconds since the span began.
    std::uint64_t elapsed_ms() const;

    // Emits the span's event with `fields`.
    void close(std::initializer_list<Field> fields) const;

private:
    std::string_view target_;
    std::string_view name_;
    Level level_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace ostrel::obs
