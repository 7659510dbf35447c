/*
 * Forks the test process and ties the two halves together with two pipes, one carrying report
 * lines to the parent and one carrying the release byte to the child. Each side closes the ends it
 * does not use, so when one process goes away the other reads end of file and does not wait
 * forever. kill() and wait() share reaped_, which keeps a collected pid from being signalled or
 * waited for again.
 */
#include "support/forked_child.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "obs/fd_write.hpp"

namespace ostrel::testing {

void ForkedChild::Link::report(std::string_view line) const {
    (void)obs::write_all(report_fd_, std::string(line) + "\n");
}

void ForkedChild::Link::park() const {
    char byte;
    // Ends on the release byte or on end of file when the parent is gone; only an interrupted read
    // is repeated.
    while (::read(release_fd_, &byte, 1) < 0 && errno == EINTR) {
    }
}

ForkedChild::ForkedChild(const std::function<void(const Link&)>& body) {
    int report[2];
    int release[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        ::close(report[0]);
        ::close(release[1]);
        // The child leaves by _exit, so it skips the exit handlers and static destructors it
        // inherited from the test process.
        body(Link(report[1], release[0]));
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    report_fd_ = report[0];
    release_fd_ = release[1];
}

ForkedChild::~ForkedChild() {
    kill();
    ::close(report_fd_);
    ::close(release_fd_);
}

std::string ForkedChild::next_report() {
    std::string line;
    char c;
    for (;;) {
        const ssize_t n = ::read(report_fd_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of file returns what has been read so far, so a last line without its line end still
        // arrives.
        if (n <= 0 || c == '\n') return line;
        line.push_back(c);
    }
}

// The byte stays in the pipe if the child has not parked yet, so its next park returns at once.
void ForkedChild::release() { (void)obs::write_all(release_fd_, "x"); }

void ForkedChild::kill() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    wait();
}

int ForkedChild::wait() {
    // Interrupted waits are retried. Once reaped, further calls return the stored status at once.
    while (!reaped_) {
        if (::waitpid(pid_, &status_, 0) == pid_) reaped_ = true;
        else if (errno != EINTR) break;
    }
    return status_;
}

}  // namespace ostrel::testing
