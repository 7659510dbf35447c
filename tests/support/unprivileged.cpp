/*
 * Forks a child that drops root for good, runs the given checks there, and turns its exit code
 * into one expectation in the parent.
 */
#include "support/unprivileged.hpp"

#include <grp.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

namespace ostrel::testing {

void run_as_nobody(const std::function<void()>& body) {
    // Output still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << "fork failed";
    if (pid == 0) {
        // Groups and gid go first: after the uid is dropped the process may no longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            std::perror("dropping to nobody");
            std::fflush(stderr);
            ::_exit(3);
        }
        body();
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the part run as nobody failed (wait status " << status << "; see its output above)";
}

}  // namespace ostrel::testing
