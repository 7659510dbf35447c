// Running part of a test as an unprivileged user. The suite runs as root (CI does), where no
// permission is ever refused; cases about refused permissions and foreign owners run their
// checks in a forked child that has dropped to nobody (uid and gid 65534, no supplementary
// groups). GoogleTest checks inside the body print as usual; the child's exit code tells the
// parent whether any failed.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

namespace ostrel::testing {

inline constexpr uid_t kNobody = 65534;

// Runs `body` as nobody in a child process and records one failure here when the child
// reports any (or could not drop its privileges). Call it from a test running as root.
void run_as_nobody(const std::function<void()>& body);

}  // namespace ostrel::testing

// Switching users needs root; outside CI a developer's run skips such cases.
#define OSTREL_REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run part of the case as an unprivileged user"
