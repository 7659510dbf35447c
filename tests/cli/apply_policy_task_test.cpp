/*
 * Checks the __apply-policy-task route twice: through main called in this process, and through the
 * built executable with a minimal environment. Both expect exit code 2 when the spool root
 * argument is missing and 1 when the folder given is not accepted.
 */
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "cli/main.hpp"
#include "cli/refused_context.hpp"
#include "support/build_path.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// systemd starts the writer with no HOME or XDG variables: the route must not need a context.
TEST(ApplyPolicyTaskRoute, RunsWithoutAContext) {
    // Read at the end, after both calls, so neither of them may have asked for a context.
    bool built = false;
    const auto build = testing::refused_context(built);
    {
        // The inner block limits the capture to the call without an argument.
        testing::LogCapture log;
        EXPECT_EQ(main({"ostrel", "__apply-policy-task"}, false, build), 2);
        const auto usage = log.with_message("usage: __apply-policy-task <spool-root>");
        ASSERT_EQ(usage.size(), 1u);
        EXPECT_EQ(usage[0].level, obs::Level::Warn);
    }
    testing::TempDir dir;
    EXPECT_EQ(main({"ostrel", "__apply-policy-task", dir.path().string()}, false, build), 1);
    EXPECT_FALSE(built);
}

TEST(ApplyPolicyTaskRoute, TheExecutableRefusesAnyFolderButTheMachinesSpool) {
    testing::TempDir dir;
    const auto inbox = dir / "inbox";
    fs::create_directory(inbox);
    // A waiting request, so that the last check can tell whether a refused run touched the inbox.
    testing::write_file(inbox / "request-1.json", "{}");
    const std::vector<std::string> bare_environment{"PATH=/usr/bin:/bin"};
    // The second case expects a different message by user: without root the run stops at the
    // elevation check, while root gets past it and is refused for the folder.
    const struct {
        std::vector<std::string> argv;
        int code;
        std::string says;
    } cases[] = {
        {{ostrel::testing::executable(), "__apply-policy-task"}, 2, "usage: __apply-policy-task <spool-root>"},
        {{ostrel::testing::executable(), "__apply-policy-task", dir.path().string()}, 1,
         ::geteuid() == 0 ? "spool root argument does not name this computer's policy-writer root"
                          : "the policy writer must run elevated"},
    };
    for (const auto& c : cases) {
        const auto err = dir / "stderr";
        testing::ChildProcess child(c.argv, err.string(), {}, {}, bare_environment);
        const auto status = child.wait(60s);
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), c.code);
        EXPECT_NE(testing::read_file(err).find(c.says), std::string::npos) << testing::read_file(err);
    }
    // The request must still be there, with nothing added beside it.
    EXPECT_EQ(testing::names_in(inbox), std::set<std::string>{"request-1.json"});
}

}  // namespace
}  // namespace ostrel::cli
