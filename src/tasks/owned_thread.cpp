/*
 * Runs a caller's body on its own thread and hands the owner the way it ended as a value. Both
 * sides hold one state block: the owner sets the stop flag in it, the thread leaves its panic and
 * end mark there. Destruction takes the same stop path and logs a failure, since it cannot return
 * one.
 */
#include "tasks/owned_thread.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include "obs/event.hpp"
#include "obs/panic.hpp"

namespace ostrel::tasks::owned_thread {

struct OwnedThread::Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    // Written by the thread before it ends; read after the join.
    bool panicked = false;
    std::optional<std::string> payload;
};

std::string StopError::text() const {
    if (const auto* r = std::get_if<Request>(&kind)) return r->error;
    return fmt::format("owned thread panicked: {}",
                       std::get<Panicked>(kind).payload.value_or("<non-string panic payload>"));
}

std::string StopError::debug() const {
    if (const auto* r = std::get_if<Request>(&kind)) return fmt::format("Request({:?})", r->error);
    const auto& payload = std::get<Panicked>(kind).payload;
    return payload ? fmt::format("Panicked({:?})", *payload) : "Panicked(<non-string panic payload>)";
}

OwnedThread::OwnedThread(std::string name, Body body, ShutdownRequest shutdown, std::source_location where)
    : shared_(std::make_shared<Shared>()), shutdown_(std::move(shutdown)) {
    // The thread holds its own reference to the shared state, so the flag `body` polls stays valid
    // after a detach, even once the owner is gone.
    thread_ = std::thread([shared = shared_, body = std::move(body), name = std::move(name), where] {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        try {
            body(shared->stop);
        } catch (...) {
            shared->panicked = true;
            shared->payload = obs::panic_payload(std::current_exception());
            obs::report_panic({obs::panic_location(where), shared->payload});
        }
        shared->ended.store(true);
    });
}

OwnedThread::~OwnedThread() {
    if (auto stopped = stop(); !stopped)
        LOG_ERROR("nimbrel_ostrel::tasks::owned_thread", "owned thread did not stop cleanly",
                  {"error", stopped.error().debug()});
}

std::expected<void, StopError> OwnedThread::stop() {
    // Not joinable after an earlier join or detach, nor in a moved-from object, whose null
    // `shared_` must not be touched.
    if (!thread_.joinable()) return {};
    shared_->stop.store(true);
    // The body may still end between this check and the request, so `shutdown_` must cope with a
    // thread that has just finished.
    if (!shared_->ended.load()) {
        if (auto requested = shutdown_(); !requested) {
            thread_.detach();
            return std::unexpected(StopError{StopError::Request{requested.error()}});
        }
    }
    thread_.join();
    if (shared_->panicked) return std::unexpected(StopError{StopError::Panicked{shared_->payload}});
    return {};
}

}  // namespace ostrel::tasks::owned_thread
