// A plain thread owned by one component, for work that cannot be a coroutine on the runtime
// (the GUI's focus server, for one). The body polls a stop flag; the owner supplies a
// shutdown request that wakes the thread so it sees the flag (closing its socket, say).
//
// stop(): sets the flag; if the thread is still running, calls the shutdown request (on
// failure the thread is left running, detached, and the request's error returned); then
// joins, returning the thread's panic as the error if it had one. A second stop succeeds at
// once. Destroying a running OwnedThread stops it and logs ERROR "owned thread did not stop
// cleanly" with the error's debug form when that fails.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <variant>

namespace ostrel::tasks::owned_thread {

struct StopError {
    struct Request {
        std::string error;
    };
    struct Panicked {
        std::optional<std::string> payload;
    };
    std::variant<Request, Panicked> kind;

    // The request's error as it is; "owned thread panicked: {payload}".
    std::string text() const;
    // Request("{error}") / Panicked("{payload}").
    std::string debug() const;
};

class OwnedThread {
public:
    using Body = std::function<void(const std::atomic<bool>& stop)>;
    using ShutdownRequest = std::function<std::expected<void, std::string>()>;

    // Starts the thread under `name` (the system keeps its first 15 characters). An exception
    // escaping `body` is a panic, reported with the place of this call.
    OwnedThread(std::string name, Body body, ShutdownRequest shutdown,
                std::source_location where = std::source_location::current());
    OwnedThread(OwnedThread&&) = default;
    OwnedThread& operator=(OwnedThread&&) = delete;
    ~OwnedThread();

    std::expected<void, StopError> stop();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    ShutdownRequest shutdown_;
    std::thread thread_;
};

}  // namespace ostrel::tasks::owned_thread
