// The request-body inspections forwarding runs on a "/v1/messages" body (OpenCode tagging
// passes it by at once; the JSON-RPC method is read on MCP routes only and shown apart) on bodies shaped like a long conversation, beside
// one full DOM parse and a plain copy of the same body. Counters: "x_dom" is the time of the
// benchmark over the DOM parse's (measured once per size at start, both in thread CPU time so that
// a loaded machine does not skew the ratio), "peak_MiB" the most heap
// held above the body during one iteration. Goal: all inspections together under 0.25 x_dom.
#include <atomic>
#include <ctime>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "json/strict.hpp"
#include "proxy/forward/body.hpp"

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void note_alloc(std::size_t size) {
    const auto now = live.fetch_add(size) + size;
    auto seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size + 16);
    if (!p) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = size;
    note_alloc(size);
    return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    auto* base = static_cast<char*>(p) - 16;
    live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
    std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace ostrel;

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A Claude Code conversation of about `size` bytes: system blocks, then alternating turns
// with tool calls and long tool results.
std::string conversation(std::size_t size) {
    std::string body = R"({"model":"claude-sonnet-4-5","max_tokens":32000,"stream":true,"system":[)"
                       R"({"type":"text","text":"x-anthropic-billing-header: cc_version=2.0.14; cc_entrypoint=cli"},)"
                       R"({"type":"text","text":"You are an interactive CLI tool that helps with software tasks."}],)"
                       R"("messages":[{"role":"user","content":[{"type":"text","text":"Find why the build fails."}]})";
    const std::string result(3000, 'r');
    for (int turn = 0; body.size() + 500 < size; ++turn) {
        body += fmt::format(
            R"(,{{"role":"assistant","content":[{{"type":"text","text":"Reading file {}."}},)"
            R"({{"type":"tool_use","id":"toolu_{}","name":"Read","input":{{"file_path":"/src/f{}.c","limit":2000}}}}]}})"
            R"(,{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"toolu_{}","content":"{}"}}]}})",
            turn, turn, turn, turn, result.substr(0, std::min(result.size(), size - body.size())));
    }
    body += R"(],"metadata":{"user_id":"{\"device_id\":\"0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e\",\"account_uuid\":\"\",)"
            R"(\"session_id\":\"3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b\"}"}})";
    return body;
}

const proxy::RequestBody& body_of(std::int64_t mib) {
    static std::map<std::int64_t, proxy::RequestBody> bodies;
    auto& body = bodies[mib];
    if (body.size() == 0) body = proxy::RequestBody(conversation(static_cast<std::size_t>(mib) << 20));
    return body;
}

double dom_seconds(std::int64_t mib) {
    static std::map<std::int64_t, double> seconds;
    auto& s = seconds[mib];
    if (s == 0) {
        const auto& body = body_of(mib);
        constexpr int rounds = 3;
        const auto start = cpu_seconds();
        for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(json::parse(body.bytes()));
        s = (cpu_seconds() - start) / rounds;
    }
    return s;
}

template <class Work>
void measure(benchmark::State& state, Work work) {
    const auto mib = state.range(0);
    const auto& body = body_of(mib);
    const auto dom = dom_seconds(mib);
    std::size_t most = 0;
    double total = 0;
    for (auto _ : state) {
        const auto base = live.load();
        peak = base;
        const auto start = cpu_seconds();
        work(body);
        total += cpu_seconds() - start;
        most = std::max(most, peak.load() - base);
    }
    state.counters["x_dom"] = total / static_cast<double>(state.iterations()) / dom;
    state.counters["peak_MiB"] = static_cast<double>(most) / (1 << 20);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}

void BM_AllInspections(benchmark::State& state) {
    proxy::ContextKeyCache cache;
    proxy::PendingSessions pending;
    const proxy::http::fields headers;
    measure(state, [&](const proxy::RequestBody& body) {
        benchmark::DoNotOptimize(proxy::conversation_key(body, cache));
        benchmark::DoNotOptimize(proxy::record_native_session(pending, std::nullopt, headers, body));
        pending.drain();
    });
}

void BM_ConversationKey(benchmark::State& state) {
    proxy::ContextKeyCache cache;
    measure(state, [&](const proxy::RequestBody& body) { benchmark::DoNotOptimize(proxy::conversation_key(body, cache)); });
}

void BM_NativeSession(benchmark::State& state) {
    const proxy::http::fields headers;
    measure(state, [&](const proxy::RequestBody& body) {
        benchmark::DoNotOptimize(proxy::native_session(std::nullopt, headers, body));
    });
}

void BM_JsonRpcMethod(benchmark::State& state) {
    measure(state, [](const proxy::RequestBody& body) { benchmark::DoNotOptimize(proxy::jsonrpc_method(body)); });
}

void BM_DomParse(benchmark::State& state) {
    measure(state, [](const proxy::RequestBody& body) { benchmark::DoNotOptimize(json::parse(body.bytes())); });
}

void BM_PlainCopy(benchmark::State& state) {
    measure(state, [](const proxy::RequestBody& body) {
        std::string copy(body.bytes());
        benchmark::DoNotOptimize(copy.data());
    });
}

}  // namespace

BENCHMARK(BM_AllInspections)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversationKey)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeSession)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonRpcMethod)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DomParse)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCopy)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
