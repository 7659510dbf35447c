// The process's asynchronous runtime: one io_context run by worker threads named "ostrel-rt",
// and a separate pool for blocking work (file I/O of size, child processes, the credential
// store) so that it never holds a worker. The workers start when the executor is first handed
// work: a command that never runs anything asynchronous starts none.
//
// Destroying the runtime stops the io_context without waiting for the work in it, joins the
// workers and the blocking pool, and then destroys whatever was left queued or suspended.
// Everything that runs on the runtime (HTTP client handles, timers, channels) must be dropped
// by its owners before the runtime itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "context/blocking_pool.hpp"
#include "context/worker_executor.hpp"

namespace ostrel::context {

inline constexpr const char* kWorkerThreadName = "ostrel-rt";

// n/2 when that is at least 3, else 2 (2 for up to 5 processors, 3 for 6 or 7, 4 for 8);
// 2 when the count is unknown.
std::size_t worker_count(std::optional<std::size_t> processors);

// The processors the operating system lets this process run on; none when it will not say.
std::optional<std::size_t> available_processors();

// Runs `io` on the calling thread until it is stopped (not merely out of work); a handler that
// lets an exception out is reported as a panic and the thread goes on.
void run_until_stopped(boost::asio::io_context& io);

// Why the runtime could not be built; the caller reports "runtime init failed: {text}".
struct RuntimeError {
    std::string text;
};

class Runtime final : private WorkerStarter {
public:
    // A runtime of `workers` threads on the io_context and `blocking_threads` in the blocking
    // pool, all started as work needs them. A system that refuses every worker when they start
    // ends the process with "runtime init failed: {error}" on standard error and status 70, as
    // no work could ever run.
    static std::expected<std::unique_ptr<Runtime>, RuntimeError> start(std::size_t workers,
                                                                       std::size_t blocking_threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor();
    boost::asio::any_io_executor blocking_executor() { return blocking_.executor(); }
    // Stops the io_context and joins the workers and the blocking pool; what was left in
    // them stays until the runtime is destroyed. Work handed over after this is kept, never
    // run. Idempotent.
    void stop();

    // Workers started so far (0 until the first work arrives).
    std::size_t started_workers() const;

private:
    Runtime(std::size_t workers, std::size_t blocking_threads);
    void start_workers() override;

    boost::asio::io_context io_;
    BlockingPool blocking_;
    const std::size_t size_;
    std::atomic<bool> started_{false};
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace ostrel::context
