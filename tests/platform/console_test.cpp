// "No console" in a forked child that leaves its session's terminal, then gains a terminal
// on one descriptor only.
#include "platform/console.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/forked_child.hpp"

namespace ostrel::platform {
namespace {

using testing::ForkedChild;

TEST(Console, OnlyAProcessWithoutAnyTerminalHasNoConsole) {
    ForkedChild child([](const ForkedChild::Link& link) {
        // A new session has no controlling terminal; fds 0 to 2 are pointed away from any.
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        const int saved_err = ::dup(STDERR_FILENO);
        for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
        std::string seen = no_console() ? "none" : "console";

        // A pseudo-terminal on standard error alone (O_NOCTTY: still no controlling one).
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
            const int pty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
            ::dup2(pty, STDERR_FILENO);
            seen += no_console() ? " none" : " console";
        }
        ::dup2(saved_err, STDERR_FILENO);
        link.report(seen);
    });
    EXPECT_EQ(child.next_report(), "none console");
}

}  // namespace
}  // namespace ostrel::platform
