// The upstream side of the local proxy on its own: the same small model request sent to the
// test gateway through the program's libcurl client, through its pooled client (what a proxy
// event loop forwards with) and through a plain Boost.Beast keep-alive client (one kept
// connection per sender), each on one single-threaded event loop as a proxy event loop runs them. Prints, per client, requests per second, processor time per request and
// the TCP connections opened (the namespace's active opens: run it in a network namespace of
// its own).
//   upstream-clients PORT TOKEN [--requests N] [--concurrency C]
// C senders (default 1) share N requests (default 20000), each sending one after another.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/core.h>

#include "net/client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTupleAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kSmallBody =
    R"({"model":"bench-model","max_tokens":16,"messages":[{"role":"user","content":"Say hello."}]})";

struct UpstreamRun {
    std::uint16_t port = 0;
    std::string token;
    unsigned requests = 20000;
    unsigned concurrency = 1;
};

struct Tally {
    unsigned ok = 0;
    unsigned failed = 0;
};

// Processor time of the process so far, user and system, in microseconds.
double cpu_us() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto us = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

// TCP connections this network namespace has opened so far.
long active_opens() {
    std::ifstream snmp("/proc/net/snmp");
    std::string line;
    while (std::getline(snmp, line)) {
        if (!line.starts_with("Tcp:") || line.find("ActiveOpens") != std::string::npos) continue;
        std::istringstream fields(line);
        std::string name;
        long skip = 0, opens = 0;
        fields >> name >> skip >> skip >> skip >> skip >> opens;
        return opens;
    }
    return 0;
}

asio::awaitable<void> client_sender(ostrel::net::HttpClient client, UpstreamRun run, unsigned count, Tally& tally) {
    for (unsigned i = 0; i < count; ++i) {
        ostrel::net::Request request;
        request.method = "POST";
        request.url = fmt::format("http://127.0.0.1:{}/v1/messages", run.port);
        request.bearer_auth(run.token);
        request.json_body(std::string(kSmallBody));
        auto response = co_await client.send(std::move(request));
        if (!response) {
            ++tally.failed;
            continue;
        }
        auto body = co_await response->body.read_all(1 << 20);
        if (body && response->status == 200) ++tally.ok;
        else ++tally.failed;
    }
}

asio::awaitable<void> beast_sender(UpstreamRun run, unsigned count, Tally& tally) {
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    beast::flat_buffer buffer;
    const tcp::endpoint gateway(asio::ip::address_v4::loopback(), run.port);
    for (unsigned i = 0; i < count; ++i) {
        if (!socket.is_open()) {
            auto [ec] = co_await socket.async_connect(gateway, kTupleAwait);
            if (ec) {
                ++tally.failed;
                socket = tcp::socket(executor);
                continue;
            }
            socket.set_option(tcp::no_delay(true));
        }
        http::request<http::string_body> request(http::verb::post, "/v1/messages", 11);
        request.set(http::field::host, fmt::format("127.0.0.1:{}", run.port));
        request.set(http::field::authorization, "Bearer " + run.token);
        request.set(http::field::content_type, "application/json");
        request.body() = std::string(kSmallBody);
        request.prepare_payload();
        auto [error, written] = co_await http::async_write(socket, request, kTupleAwait);
        http::response<http::string_body> response;
        if (!error) std::tie(error, std::ignore) = co_await http::async_read(socket, buffer, response, kTupleAwait);
        if (error || response.result_int() != 200) {
            ++tally.failed;
            socket = tcp::socket(executor);
            continue;
        }
        ++tally.ok;
        if (!response.keep_alive()) socket = tcp::socket(executor);
    }
}

// Runs the senders on one single-threaded loop and prints the figures. `prepare` gets the loop's
// executor and returns what makes each sender (holding any client the senders share).
template <class Prepare>
void measure(std::string_view name, const UpstreamRun& run, Prepare prepare) {
    asio::io_context io(1);
    auto make_sender = prepare(io.get_executor());
    Tally tally;
    unsigned running = run.concurrency;
    double cpu = 0;
    std::chrono::steady_clock::time_point wall_end;
    const auto opens_before = active_opens();
    const auto cpu_before = cpu_us();
    const auto wall_before = std::chrono::steady_clock::now();
    for (unsigned s = 0; s < run.concurrency; ++s) {
        const unsigned share = run.requests / run.concurrency + (s < run.requests % run.concurrency ? 1 : 0);
        // Timed to the last sender's end, where the loop stops: a client's housekeeping timers
        // would keep it a while.
        asio::co_spawn(io, make_sender(share, tally), [&](std::exception_ptr) {
            if (--running > 0) return;
            cpu = cpu_us() - cpu_before;
            wall_end = std::chrono::steady_clock::now();
            io.stop();
        });
    }
    io.run();
    const auto seconds = std::chrono::duration<double>(wall_end - wall_before).count();
    fmt::print("{:<8} {:5} {:11.0f} {:12.1f} {:12} {:7}\n", name, run.concurrency, tally.ok / seconds,
               tally.ok ? cpu / tally.ok : 0.0, active_opens() - opens_before, tally.failed);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fmt::print(stderr, "usage: upstream-clients PORT TOKEN [--requests N] [--concurrency C]\n");
        return 64;
    }
    UpstreamRun run;
    run.port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
    run.token = argv[2];
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const auto value = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        if (flag == "--requests") run.requests = value;
        else if (flag == "--concurrency") run.concurrency = value;
    }
    if (run.concurrency == 0) run.concurrency = 1;

    fmt::print("{:<8} {:>5} {:>11} {:>12} {:>12} {:>7}\n", "client", "conc", "req_per_s", "cpu_us_req",
               "connections", "errors");
    measure("libcurl", run, [&](const asio::any_io_executor& executor) {
        ostrel::net::ClientOptions options;
        options.max_idle_connections = 16;
        options.idle_timeout = std::chrono::seconds(15);
        auto client = ostrel::net::HttpClient::build(executor, options);
        if (!client) {
            fmt::print(stderr, "libcurl client: {}\n", client.error().text());
            std::exit(1);
        }
        return [&run, client = *client](unsigned share, Tally& tally) {
            return client_sender(client, run, share, tally);
        };
    });
    measure("pooled", run, [&](const asio::any_io_executor& executor) {
        ostrel::net::ClientOptions options;
        options.max_idle_connections = 16;
        options.idle_timeout = std::chrono::seconds(15);
        auto client =
            ostrel::net::HttpClient::build_pooled(*executor.target<asio::io_context::executor_type>(), options);
        if (!client) {
            fmt::print(stderr, "pooled client: {}\n", client.error().text());
            std::exit(1);
        }
        return [&run, client = *client](unsigned share, Tally& tally) {
            return client_sender(client, run, share, tally);
        };
    });
    measure("beast", run, [&](const asio::any_io_executor&) {
        return [&run](unsigned share, Tally& tally) { return beast_sender(run, share, tally); };
    });
    return 0;
}
