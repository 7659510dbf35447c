/*
 * Checks the text made from a failed elevated launch: the first number selects the step that
 * failed, and the second appears in the text for steps 0 and 2 only.
 */
#include "winproc.hpp"

#include <gtest/gtest.h>

namespace ostrel::winproc {
namespace {

TEST(ElevatedLaunchError, EachStageOfTheLauncherHasItsText) {
    struct Case {
        platform::ElevatedLaunchFailed failed;
        std::string text;
    };
    const Case cases[] = {
        {{0, 1223}, "ShellExecuteExW(runas) failed with status 1223"},
        {{1, 0}, "the elevated process handle was null"},
        {{2, 4294967295u}, "WaitForSingleObject returned 4294967295"},
        {{3, 0}, "GetExitCodeProcess failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(ElevatedLaunchError::from(c.failed).text(), c.text);
}

}  // namespace
}  // namespace ostrel::winproc
