// The process's asynchronous runtime: one io_context run by worker threads named "ostrel-rt",
// and a separate pool for blocking work (file I/O of size, child processes, the credential
// store) so that it never holds a worker.
//
// Destroying the runtime stops the io_context without waiting for the work in it, joins the
// workers and the blocking pool, and then destroys whatever was left queued or suspended.
// Everything that runs on the runtime (HTTP client handles, timers, channels) must be dropped
// by its owners before the runtime itself.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "context/blocking_pool.hpp"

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

class Runtime {
public:
    // Starts `workers` threads on the io_context; the `blocking_threads` of the blocking pool
    // start when it is first handed work.
    static std::expected<std::unique_ptr<Runtime>, RuntimeError> start(std::size_t workers,
                                                                       std::size_t blocking_threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::any_io_executor blocking_executor() { return blocking_.executor(); }
    // Stops the io_context and joins the workers and the blocking pool; what was left in
    // them stays until the runtime is destroyed. Idempotent.
    void stop();

private:
    explicit Runtime(std::size_t blocking_threads);

    boost::asio::io_context io_;
    BlockingPool blocking_;
    std::vector<std::thread> workers_;
};

}  // namespace ostrel::context
