// A runtime on threads of its own, as the application context has it: an io_context run by
// two threads and a one-thread blocking pool, so a test body may block while code under test
// runs. Whatever runs on it must be dropped before it.
#pragma once

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace ostrel::testing {

class ThreadedRuntime {
public:
    ThreadedRuntime() {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~ThreadedRuntime() {
        work_.reset();
        io.stop();
        for (auto& t : threads_) t.join();
    }
    ThreadedRuntime(const ThreadedRuntime&) = delete;
    ThreadedRuntime& operator=(const ThreadedRuntime&) = delete;

    boost::asio::io_context io;
    boost::asio::thread_pool blocking{1};

private:
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io.get_executor()};
    std::vector<std::thread> threads_;
};

}  // namespace ostrel::testing
