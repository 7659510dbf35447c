// Hooks run when an execution context (the runtime's io_context) shuts down: before it
// destroys the handlers still queued or suspended in it, so that objects those handlers keep
// alive can let go of them or stop taking new work.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/execution_context.hpp>

namespace ostrel::asio_shutdown {

// Runs `hook` at the shutdown of `context` when `owner` is still alive then (and keeps it
// alive during the call); nothing once `owner` is gone. Callable from any thread.
void on_shutdown(boost::asio::execution_context& context, std::weak_ptr<const void> owner, std::function<void()> hook);

}  // namespace ostrel::asio_shutdown
