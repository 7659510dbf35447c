// The cost of a log call to the thread that makes it, under the default filter
// ("info,nimbrel_ostrel::proxy=debug") with a log file behind the queue.
//
// Each case reports `per_fmt_line`: its time per call divided by the time of one
// fmt::format of the same text line, measured in the same run. A filtered-out event should
// be a small fraction of that; an enabled one a small multiple (it formats the line and
// queues it; the disk write happens on the writer's thread).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "obs/event.hpp"
#include "obs/filter.hpp"
#include "obs/log_file.hpp"
#include "obs/log_writer.hpp"

namespace {

using namespace ostrel::obs;
using Clock = std::chrono::steady_clock;

std::string format_reference(int i) {
    return fmt::format("2026-12-15T06:25:00.123Z [quenlo-ostrel] INFO request forwarded route={} status={}\n",
                       "inference", i);
}

double reference_ns() {
    static const double ns = [] {
        constexpr int kRuns = 1'000'000;
        for (int i = 0; i < kRuns; ++i) benchmark::DoNotOptimize(format_reference(i));
        auto start = Clock::now();
        for (int i = 0; i < kRuns; ++i) benchmark::DoNotOptimize(format_reference(i));
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRuns;
    }();
    return ns;
}

// Installs the real subscriber once, writing to a fresh folder under the temporary folder.
void install_logging() {
    static const bool installed = [] {
        auto pattern = (std::filesystem::temp_directory_path() / "ostrel-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        auto queue = std::make_shared<LazyLineQueue>(pattern);
        replace_subscriber(std::make_shared<LogSubscriber>(*Filter::parse(kDefaultFilter), LineFormat::Text,
                                                           "quenlo-ostrel", queue));
        return true;
    }();
    (void)installed;
}

template <class Body>
void measure(benchmark::State& state, Body body) {
    install_logging();
    auto reference = reference_ns();
    std::int64_t calls = 0;
    auto start = Clock::now();
    for (auto _ : state) {
        body(static_cast<int>(calls));
        ++calls;
    }
    auto ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(calls);
    state.counters["per_fmt_line"] = ns / reference;
}

void empty_loop(benchmark::State& state) {
    measure(state, [](int i) { benchmark::DoNotOptimize(i); });
}

void fmt_format_of_the_line(benchmark::State& state) {
    measure(state, [](int i) { benchmark::DoNotOptimize(format_reference(i)); });
}

void filtered_out_by_level(benchmark::State& state) {
    measure(state, [](int i) { LOG_TRACE("nimbrel_ostrel::proxy::forward", "request forwarded", {"status", i}); });
}

void filtered_out_by_target(benchmark::State& state) {
    measure(state, [](int i) { LOG_DEBUG("nimbrel_ostrel::sync::apply", "request forwarded", {"status", i}); });
}

void enabled_to_file(benchmark::State& state) {
    measure(state, [](int i) {
        LOG_INFO("nimbrel_ostrel::proxy::forward", "request forwarded", {"route", "inference"}, {"status", i});
    });
}

}  // namespace

BENCHMARK(empty_loop);
BENCHMARK(fmt_format_of_the_line);
BENCHMARK(filtered_out_by_level);
BENCHMARK(filtered_out_by_target);
// Fewer calls than the queue holds: what a caller pays while the writer keeps up.
BENCHMARK(enabled_to_file)->Iterations(100'000);
