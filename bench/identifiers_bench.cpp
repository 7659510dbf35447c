// conversation_fingerprint against a bare FNV-1a loop over the same framed bytes.
// Both are timed in the same iterations, interleaved, so the "ratio" column compares them
// under the same conditions: it is the cost of the field framing over hashing alone.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "identifiers/fingerprint.hpp"

namespace {

using ostrel::identifiers::conversation_fingerprint;

// Each clock reading is spread over this many calls, so its own cost barely shows in the per-call
// figures.
constexpr int batch = 64;

// Frames one field as name, NUL, four length bytes, value, 0xff. "role" with "user" becomes
// 4+1+4+4+1 = 14 bytes.
void append_field(std::string& stream, std::string_view name, std::string_view value) {
    stream += name;
    stream += '\0';
    const auto length = static_cast<std::uint32_t>(value.size());
    // Shifting emits the low byte first on any host: length 256 gives 00 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) stream += static_cast<char>(length >> shift);
    stream += value;
    stream += '\xff';
}

std::uint64_t reference_fnv1a(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (char c : bytes) {
        // Without the cast, a signed char such as 0xff would sign-extend and flip the upper hash
        // bits too.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

void BM_ConversationFingerprintVsFnv1a(benchmark::State& state) {
    const std::string system = "You are a careful coding assistant.";
    const std::string content(static_cast<std::size_t>(state.range(0)), 'q');
    std::string stream;
    append_field(stream, "system", system);
    append_field(stream, "role", "user");
    append_field(stream, "content", content);
    // Equal hashes show that field order and framing match; otherwise the ratio would compare
    // different work.
    if (reference_fnv1a(stream) != conversation_fingerprint(system, "user", content)) {
        state.SkipWithError("the reference does not hash the same bytes");
        return;
    }

    using clock = std::chrono::steady_clock;
    clock::duration fingerprint_time{};
    clock::duration reference_time{};
    const char* system_data = system.data();
    const char* content_data = content.data();
    const char* stream_data = stream.data();
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (int i = 0; i < batch; ++i) {
            // Passing the pointer through here on each pass keeps the compiler from hashing once
            // and reusing the result.
            benchmark::DoNotOptimize(content_data);
            benchmark::DoNotOptimize(conversation_fingerprint(std::string_view(system_data, system.size()), "user",
                                                              std::string_view(content_data, content.size())));
        }
        const auto t1 = clock::now();
        for (int i = 0; i < batch; ++i) {
            benchmark::DoNotOptimize(stream_data);
            benchmark::DoNotOptimize(reference_fnv1a(std::string_view(stream_data, stream.size())));
        }
        // t1 closes the first batch and opens the second, so both run back to back within each
        // iteration.
        const auto t2 = clock::now();
        fingerprint_time += t1 - t0;
        reference_time += t2 - t1;
    }

    // 1000 iterations make 64000 calls per side.
    const double calls = static_cast<double>(state.iterations()) * batch;
    const double fingerprint_ns = std::chrono::duration<double, std::nano>(fingerprint_time).count() / calls;
    const double reference_ns = std::chrono::duration<double, std::nano>(reference_time).count() / calls;
    // Framed size, not content size: 47 + 14 + 13 fixed bytes plus the content, so 79 for Arg(5).
    state.counters["bytes"] = static_cast<double>(stream.size());
    state.counters["fingerprint_ns"] = fingerprint_ns;
    state.counters["reference_ns"] = reference_ns;
    state.counters["ratio"] = fingerprint_ns / reference_ns;
}

// Arguments are content lengths. The library's own time column spans both batches, so read the
// counters for per-call cost.
BENCHMARK(BM_ConversationFingerprintVsFnv1a)->Arg(5)->Arg(256)->Arg(4096)->Arg(65536);

}  // namespace
