// Reading a configuration file of many tables: Config::parse against the TOML library's reader
// alone on the same text, timed in the same iterations. "ns_per_table" is Config::parse's time
// per table, so equal figures at 1k, 10k and 100k tables mean reading is linear; "ratio" is the
// cost of the whole read over the library's parse alone. At 200k the whole read (the time
// column holds both parses) should stay well under a second.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/file.hpp"

namespace {

std::string config_with_tables(long tables) {
    std::string text = "gateway_url = \"https://gateway.example\"\n\n[drive]\nenabled = true\n";
    for (long i = 0; i < tables; ++i) text += fmt::format("\n[extra_{}]\nname = \"table {}\"\ncount = {}\n", i, i, i);
    return text;
}

void BM_ConfigParsePerTable(benchmark::State& state) {
    const auto tables = state.range(0);
    const std::string text = config_with_tables(tables);
    if (!ostrel::config::Config::parse(text)) {
        state.SkipWithError("the configuration does not read");
        return;
    }

    using clock = std::chrono::steady_clock;
    clock::duration ours{};
    clock::duration reader{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        auto config = ostrel::config::Config::parse(text);
        benchmark::DoNotOptimize(config);
        const auto t1 = clock::now();
        auto table = toml::parse(text);
        benchmark::DoNotOptimize(table);
        const auto t2 = clock::now();
        ours += t1 - t0;
        reader += t2 - t1;
    }
    const auto iterations = static_cast<double>(state.iterations());
    const auto ns = [&](clock::duration d) { return std::chrono::duration<double, std::nano>(d).count() / iterations; };
    state.counters["ns_per_table"] = ns(ours) / static_cast<double>(tables);
    state.counters["reader_ns_per_table"] = ns(reader) / static_cast<double>(tables);
    state.counters["ratio"] = ns(ours) / ns(reader);
}

BENCHMARK(BM_ConfigParsePerTable)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

}  // namespace
