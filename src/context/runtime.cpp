#include "context/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <exception>
#include <latch>
#include <source_location>
#include <system_error>

#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>

#include "obs/panic.hpp"

namespace ostrel::context {

namespace asio = boost::asio;

std::size_t worker_count(std::optional<std::size_t> processors) {
    if (!processors) return 2;
    const auto half = *processors / 2;
    return half >= 3 ? half : 2;
}

std::optional<std::size_t> available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    const auto count = CPU_COUNT(&set);
    if (count <= 0) return std::nullopt;
    return static_cast<std::size_t>(count);
}

void run_until_stopped(asio::io_context& io) {
    const auto work = asio::make_work_guard(io);
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
            // A handler let an exception out: report it and keep the thread.
            const auto where = std::source_location::current();
            obs::report_panic({obs::panic_location(where), obs::panic_payload(std::current_exception())});
        }
    }
}

Runtime::Runtime(std::size_t blocking_threads) : blocking_(blocking_threads) {}

std::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::start(std::size_t workers,
                                                                     std::size_t blocking_threads) {
    std::unique_ptr<Runtime> runtime;
    // Every worker carries its name by the time the runtime is handed out.
    std::latch named(static_cast<std::ptrdiff_t>(workers));
    try {
        runtime.reset(new Runtime(blocking_threads));
        for (std::size_t i = 0; i < workers; ++i) {
            runtime->workers_.emplace_back([io = &runtime->io_, &named] {
                ::pthread_setname_np(::pthread_self(), kWorkerThreadName);
                named.count_down();
                run_until_stopped(*io);
            });
        }
    } catch (const std::system_error& e) {
        if (runtime) runtime->stop();
        return std::unexpected(RuntimeError{e.what()});
    }
    named.wait();
    return runtime;
}

void Runtime::stop() {
    io_.stop();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    blocking_.stop();
}

Runtime::~Runtime() { stop(); }

}  // namespace ostrel::context
