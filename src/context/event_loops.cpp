#include "context/event_loops.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "context/runtime.hpp"
#include "stdio.hpp"

namespace ostrel::context {

EventLoops::EventLoops(std::size_t count) {
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
        auto loop = std::make_unique<Loop>();
        try {
            loop->thread = std::thread([io = &loop->io] {
                ::pthread_setname_np(::pthread_self(), kLoopThreadName);
                run_until_stopped(*io);
            });
        } catch (const std::system_error& e) {
            if (!loops_.empty()) break;  // fewer loops than asked still do the work
            // Straight to standard error, as a runtime that never started: no work could run.
            stdio::err_line(fmt::format("runtime init failed: {}", e.what()));
            std::_Exit(70);
        }
        loops_.push_back(std::move(loop));
    }
}

EventLoops::~EventLoops() {
    stop();
    // Destroyed one by one after every thread has ended: a handler of one loop may hold work of
    // another.
    loops_.clear();
}

boost::asio::any_io_executor EventLoops::executor(std::size_t index) const {
    return loops_[index % loops_.size()]->io.get_executor();
}

void EventLoops::stop() {
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->io.stop();
    }
    for (auto& loop : loops_) {
        if (loop->thread.joinable()) loop->thread.join();
    }
}

}  // namespace ostrel::context
