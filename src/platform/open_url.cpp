/*
 * Starts xdg-open as a child process and turns its early exit into the result of the coroutine.
 * After the spawn, a process descriptor lets the exit be awaited on the executor, in a race with a
 * timer. If the exit wins, the status is collected here and judged by `exit_outcome`; if the timer
 * wins, the descriptor passes to a detached `reap` and the call reports success.
 */
#include "platform/open_url.hpp"

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sysproc.hpp"

extern char** environ;

namespace ostrel::platform {

namespace {

namespace asio = boost::asio;
// Errors come back as values in a tuple, so a failed wait doesn't throw out of the coroutine.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Collects the child's exit once its process descriptor turns readable, so no zombie is left.
asio::awaitable<void> reap(asio::posix::stream_descriptor exited, pid_t pid) {
    co_await exited.async_wait(asio::posix::stream_descriptor::wait_read, kAwait);
    // WNOHANG keeps the executor's thread from blocking should the wait have ended for another
    // reason than the child's exit.
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
}

std::expected<void, io::Error> exit_outcome(int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return std::unexpected(io::other(fmt::format("xdg-open exited with status {}", WEXITSTATUS(status))));
    return std::unexpected(io::other(fmt::format("xdg-open was ended by signal {}", WTERMSIG(status))));
}

}  // namespace

asio::awaitable<std::expected<void, io::Error>> open_url(std::string url, Environment env,
                                                         std::chrono::milliseconds grace) {
    const auto opener = sysproc::find_on_path("xdg-open", env);
    if (!opener) co_return std::unexpected(io::error(io::ErrorKind::NotFound, "xdg-open not found on PATH"));

    std::string program = opener->string();
    // The entries point into `program` and `url`, which must stay alive and unchanged until the
    // spawn returns.
    std::vector<char*> argv = {program.data(), url.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, hence `rc` is what gets
    // converted below.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        const auto cause = io::os_error(rc);
        co_return std::unexpected(cause.with_message(fmt::format("start {}: {}", program, cause.text())));
    }

    const auto executor = co_await asio::this_coro::executor;
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (descriptor < 0) {
        // Without a process descriptor the exit cannot be awaited here; the opener was started.
        co_return std::expected<void, io::Error>{};
    }
    asio::posix::stream_descriptor exited(executor, descriptor);
    asio::steady_timer timer(executor, grace);
    using namespace asio::experimental::awaitable_operators;
    // The operator cancels the slower wait and resumes once both have finished, so no wait is
    // pending on `exited` when it is moved into `reap`.
    const auto first =
        co_await (exited.async_wait(asio::posix::stream_descriptor::wait_read, kAwait) || timer.async_wait(kAwait));
    // Index 0 means the exit wait finished first; the inner element is its error code, which must
    // be clear before the blocking waitpid is used.
    if (first.index() == 0 && !std::get<0>(std::get<0>(first))) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) co_return std::expected<void, io::Error>{};
        co_return exit_outcome(status);
    }
    asio::co_spawn(executor, reap(std::move(exited), pid), asio::detached);
    co_return std::expected<void, io::Error>{};
}

}  // namespace ostrel::platform
