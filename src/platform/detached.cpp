#include "platform/detached.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/owner_only.hpp"
#include "sysproc.hpp"

extern char** environ;

namespace ostrel::platform {

namespace {

// In the grandchild, between fork and exec: async-signal-safe calls only. Standard streams on
// /dev/null, every other descriptor closed but the report pipe (closed by the exec itself),
// signals as a fresh program expects them.
[[noreturn]] void exec_child(const char* program, char* const* argv, int null_fd, int report_fd) {
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    if (report_fd > STDERR_FILENO + 1) ::syscall(SYS_close_range, STDERR_FILENO + 1, report_fd - 1, 0);
    ::syscall(SYS_close_range, report_fd + 1, UINT_MAX, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program, argv, environ);
    const int failure = errno;
    [[maybe_unused]] const auto written = ::write(report_fd, &failure, sizeof failure);
    ::_exit(127);
}

}  // namespace

std::expected<void, io::Error> start_detached(const std::vector<std::string>& argv, const Environment& env) {
    if (argv.empty()) return std::unexpected(io::error(io::ErrorKind::InvalidInput, "no program to start"));
    std::string program = argv.front();
    if (program.find('/') == std::string::npos) {
        const auto found = sysproc::find_on_path(program, env);
        if (!found) return std::unexpected(io::error(io::ErrorKind::NotFound, program + " not found on PATH"));
        program = found->string();
    }
    std::vector<std::string> arguments = argv;
    std::vector<char*> pointers;
    for (auto& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    Fd null{::open("/dev/null", O_RDWR | O_CLOEXEC)};
    if (null.get() < 0) return std::unexpected(io::last_os_error());
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(io::last_os_error());
    Fd read_end{ends[0]}, write_end{ends[1]};

    // The middle process starts a session, forks the program and ends at once, so the program
    // is adopted by init and this process has only the middle one to reap.
    const pid_t middle = ::fork();
    if (middle < 0) return std::unexpected(io::last_os_error());
    if (middle == 0) {
        ::setsid();
        const pid_t app = ::fork();
        if (app == 0) exec_child(program.c_str(), pointers.data(), null.get(), write_end.get());
        if (app < 0) {
            const int failure = errno;
            [[maybe_unused]] const auto written = ::write(write_end.get(), &failure, sizeof failure);
        }
        ::_exit(0);
    }
    write_end = Fd();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes without a word when the exec succeeded.
    int failure = 0;
    ssize_t got;
    while ((got = ::read(read_end.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof failure)) {
        const auto cause = io::os_error(failure);
        return std::unexpected(cause.with_message("start " + program + ": " + cause.text()));
    }
    return {};
}

}  // namespace ostrel::platform
