/*
 * Exercises the `__install-claude-policy` command from three sides: through `main` with a context
 * builder that must stay untouched, through `install_policy::run` with a hand-made environment,
 * and as the built executable started with a bare one. A complete call passes a job path and a
 * result path; the tests then look at the exit code, the log and whether a result file exists.
 * Missing words give 2, a refused job or requester gives 1 and leaves no result, and a completed
 * job gives 0 and writes one. Tests of the elevated side skip themselves unless run as root.
 */
#include "cli/install_policy.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "cli/main.hpp"
#include "cli/refused_context.hpp"
#include "fsutil/files.hpp"
#include "install/elevated_job.hpp"
#include "support/build_path.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::cli {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;
using namespace std::chrono_literals;


// pkexec's bare environment leaves nothing to build a context from: the run must not need one.
TEST(InstallPolicyRoute, RunsWithoutAContextAndMissingWordsAreAUsageError) {
    testing::TempDir dir;
    bool built = false;
    const auto build = testing::refused_context(built);
    {
        // The capture lives in its own block, so it ends before the second run logs its own
        // failure.
        testing::LogCapture log;
        EXPECT_EQ(main({"ostrel", "__install-claude-policy", "job.json"}, false, build), 2);
        const auto usage = log.with_message("usage: __install-claude-policy <job-path> <result-path>");
        ASSERT_EQ(usage.size(), 1u);
        EXPECT_EQ(usage[0].level, obs::Level::Warn);
    }
    // Nobody asked: no requester, no result.
    const auto result = dir.path() / "result.json";
    // `main` is given no environment here, so the variable is cleared in the process itself,
    // whatever the test run inherited.
    const testing::ScopedEnvironment no_requester("PKEXEC_UID", std::nullopt);
    EXPECT_EQ(main({"ostrel", "__install-claude-policy", (dir.path() / "job.json").string(), result.string()}, false,
                   build),
              1);
    EXPECT_FALSE(built);
    EXPECT_FALSE(fs::exists(result));
}

TEST(InstallPolicyRoute, TheRequesterComesFromPkexecOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated side needs root";
    testing::TempDir dir;
    const auto job = dir.path() / "job.json";
    const auto result = dir.path() / "result.json";
    const std::vector<std::string> words{job.string(), result.string()};
    struct Case {
        Vars env;
        std::string job;
        std::uint8_t code;
        std::string error;
    };
    // Names version 2 and an empty job body. The version 1 text below differs in that number
    // alone, so its refusal can only come from the version.
    const std::string empty_job = R"({"version":2,"requester_sid":"S-1-22-1-0","id":"j","job":{}})";
    // The first two cases carry an acceptable job, so they fail on the requester: `SUDO_UID` is no
    // substitute for `PKEXEC_UID`, and a user name is not taken for a number. The third has a good
    // requester and fails on the job.
    const Case cases[] = {
        {{{"SUDO_UID", "0"}}, empty_job, 1, "cannot tell the invoking user: PKEXEC_UID is not set"},
        {{{"PKEXEC_UID", "root"}}, empty_job, 1, "PKEXEC_UID is not a user id: \"root\""},
        {{{"PKEXEC_UID", "0"}}, R"({"version":1,"requester_sid":"S-1-22-1-0","id":"j","job":{}})", 1,
         "unsupported elevated job protocol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The unnamed stream closes at the end of the statement, so the job is on disk before the
        // run reads it; opening it again truncates the previous case's text.
        std::ofstream(job) << c.job;
        // A fresh capture for each case keeps the count of failure messages at one.
        testing::LogCapture log;
        EXPECT_EQ(install_policy::run(words, platform::Environment(c.env)), c.code);
        EXPECT_FALSE(fs::exists(result));
        const auto logged = log.with_message("elevated installation failed");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].field("error"), c.error);
    }
    // pkexec's word for root and root's own job: an empty job completes with no steps.
    std::ofstream(job) << empty_job;
    EXPECT_EQ(install_policy::run(words, platform::Environment(Vars{{"PKEXEC_UID", "0"}})), 0);
    // A missing result is read as empty text, which is no valid JSON, so it fails at the assertion
    // on `written`.
    const auto written = json::read_text<install::elevated_job::ElevatedResult>(
        fsutil::read_to_string_if_exists(result).value().value_or(""));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->job_id, "j");
    // This must be an ASSERT, since `std::get` on the next line throws if the outcome holds
    // another alternative.
    ASSERT_TRUE(std::holds_alternative<install::elevated_job::state::Completed>(written->outcome));
    EXPECT_TRUE(std::get<install::elevated_job::state::Completed>(written->outcome).steps.empty());
}

// The executable as pkexec starts it: a bare environment, the words, the exit code and the
// log's copy of failures on standard error.
TEST(InstallPolicyRoute, TheExecutableReportsUsageAndRefusesAnOldJobWithoutAResult) {
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated side needs root";
    testing::TempDir dir;
    const auto job = dir / "job.json";
    const auto result = dir / "result.json";
    testing::write_file(job, R"({"version":1,"requester_sid":"S-1-22-1-0","id":"j","job":{}})");
    const struct {
        std::vector<std::string> argv;
        int code;
        std::string level;
        std::string says;
    } cases[] = {
        {{ostrel::testing::executable(), "__install-claude-policy", result.string()}, 2, "WARN",
         "usage: __install-claude-policy <job-path> <result-path>"},
        {{ostrel::testing::executable(), "__install-claude-policy", job.string(), result.string()}, 1, "ERROR",
         "unsupported elevated job protocol"},
    };
    for (const auto& c : cases) {
        const auto err = dir / "stderr";
        testing::ChildProcess child(c.argv, err.string(), {}, {},
                                    std::vector<std::string>{"PATH=/usr/bin:/bin", "PKEXEC_UID=0"});
        // The status is empty if the child has not ended within the limit, so it is asserted
        // before being dereferenced.
        const auto status = child.wait(60s);
        ASSERT_TRUE(status.has_value());
        // An exit code can be read from the status only if the child exited by itself and was not
        // ended by a signal.
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), c.code) << testing::read_file(err);
        const auto logged = testing::read_file(err);
        EXPECT_NE(logged.find(c.says), std::string::npos) << logged;
        EXPECT_NE(logged.find(c.level), std::string::npos) << logged;
        // In the first case the result path sits where the job path belongs, so this also shows
        // that the usage error creates nothing there.
        EXPECT_FALSE(fs::exists(result));
    }
}

}  // namespace
}  // namespace ostrel::cli
