// Event loops of a server that owns its connections: `count` single-threaded io_contexts, each
// run by a thread of its own named "ostrel-loop". Work handed to one loop stays on its thread,
// so a connection and the upstream client it uses never wait on another thread.
//
// Destroying the set stops every loop, joins its thread, and then destroys the io_contexts (the
// handlers still queued or suspended go with them). It must not be destroyed on one of its own
// threads.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ostrel::context {

inline constexpr const char* kLoopThreadName = "ostrel-loop";

class EventLoops {
public:
    // At least one loop whatever `count`; a thread the system refuses leaves fewer loops, and a
    // system that refuses the first ends the process as the runtime does ("runtime init failed").
    explicit EventLoops(std::size_t count);
    ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    std::size_t size() const { return loops_.size(); }
    boost::asio::any_io_executor executor(std::size_t index) const;

    // Stops the loops and joins their threads; what they held stays until destruction.
    // Idempotent.
    void stop();

private:
    struct Loop {
        Loop() : io(1), work(io.get_executor()) {}
        boost::asio::io_context io;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace ostrel::context
