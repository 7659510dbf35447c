/*
 * Starts a child on a pseudo-terminal and talks to it through the master side. read_until() and
 * finish() both collect output through read_some(), which appends to `output_`. The wait status is
 * kept in `status_` once the child is reaped, and from then on the pid is neither waited for nor
 * signalled again.
 */
#include "support/pty_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

namespace ostrel::testing {

namespace {

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                       const std::string& stderr_path) {
    // Everything the child needs is made before the fork: the test process has threads, so the
    // child may only make system calls until it execs.
    std::vector<char*> args;
    // The pointers refer to the caller's strings, which outlive the exec; execve takes non-const
    // pointers but does not write through them.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (const auto& var : environment) vars.push_back(const_cast<char*>(var.c_str()));
    vars.push_back(nullptr);

    termios settings{};
    ::cfmakeraw(&settings);
    // Line editing stays as a user's terminal has it; echo and output translation go.
    settings.c_lflag |= ICANON | ISIG;
    // A typed "\r" reaches the child as "\n" and so ends the line.
    settings.c_iflag |= ICRNL;
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, &settings, nullptr) != 0) throw_errno("openpty");
    const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) {
        // The closes below may change errno, so it is saved first.
        const int saved = errno;
        ::close(master_);
        ::close(slave);
        throw std::system_error(saved, std::generic_category(), stderr_path);
    }
    pid_ = ::fork();
    // setsid() comes first because only a session leader can take a controlling terminal. `err`
    // closes itself on exec, but its copy made by dup2 stays open. A failed exec shows as exit
    // status 127, and _exit() skips the exit handlers inherited from the test process.
    if (pid_ == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, STDIN_FILENO);
        ::dup2(slave, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::close(slave);
        ::close(master_);
        ::execve(args[0], args.data(), vars.data());
        ::_exit(127);
    }
    // Saved for the fork check below. The parent then gives up its own slave descriptor: while it
    // stayed open, the master would never report that the last writer had gone.
    const int saved = errno;
    ::close(slave);
    ::close(err);
    if (pid_ < 0) {
        ::close(master_);
        // The destructor does not run when the constructor throws, so the master is closed just
        // above.
        throw std::system_error(saved, std::generic_category(), "fork");
    }
}

PtyProcess::~PtyProcess() {
    // A child not yet reaped is killed and waited for, so no zombie stays behind. With `status_`
    // set, the pid may already belong to another process.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
}

// True means that reading may go on, which includes a time-out and an interrupted call; it does
// not promise new output.
bool PtyProcess::read_some(std::chrono::milliseconds timeout) {
    pollfd watched{.fd = master_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) return true;
    if (ready < 0) throw_errno("poll");
    if (ready == 0) return true;
    char buffer[4096];
    const auto got = ::read(master_, buffer, sizeof buffer);
    // EIO: every descriptor of the terminal's other side is closed.
    if (got <= 0) return got < 0 && errno == EINTR;
    output_.append(buffer, static_cast<std::size_t>(got));
    return true;
}

bool PtyProcess::read_until(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Only the very end of the output counts: waiting for "> " succeeds on "ready\n> " but not on
    // "ready\n> x".
    while (!output_.ends_with(text)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_some(std::min(left, std::chrono::milliseconds(100)))) return output_.ends_with(text);
    }
    return true;
}

void PtyProcess::type(std::string_view text) const {
    while (!text.empty()) {
        const auto wrote = ::write(master_, text.data(), text.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) throw_errno("write to the terminal");
        // A write may take only part of the text; the rest goes out in the next round.
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

std::optional<int> PtyProcess::finish(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Output is read while waiting, as a child blocked on a full terminal buffer would never end.
    // Once no writer is left read_some() returns at once, and the sleep keeps the loop from
    // spinning.
    while (!status_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        else if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        else if (!read_some(std::chrono::milliseconds(10))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child has ended: what it printed may still wait on the master side.
    for (;;) {
        pollfd watched{.fd = master_, .events = POLLIN, .revents = 0};
        // Polls with no wait, so a descendant that still holds the terminal open cannot stall this
        // loop by staying silent.
        if (::poll(&watched, 1, 0) <= 0 || !(watched.revents & POLLIN) || !read_some(std::chrono::milliseconds(0))) break;
    }
    return status_;
}

}  // namespace ostrel::testing
