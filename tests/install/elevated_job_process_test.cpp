// The elevated job as a user meets it: pkexec (a fake that approves or dismisses the prompt)
// runs the built executable's hidden command as a real process, which reads the staged job,
// does the work and hands the result back.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "brand.hpp"
#include "brand_record.hpp"
#include "install/elevated_job.hpp"
#include "install/managed_mcp.hpp"
#include "platform/elevation.hpp"
#include "support/build_path.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"
#include "sysproc.hpp"

namespace ostrel::install::elevated_job {
namespace {

namespace fs = std::filesystem;

class ElevatedJobProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The hidden command reads only a job file of the account pkexec names.
        if (::geteuid() != 0) GTEST_SKIP() << "the elevated side needs root";
        fs::create_directories(work());
        fs::permissions(work(), fs::perms::owner_all);
        home.set("FAKE_PKEXEC_PROGRAM", ostrel::testing::executable());
        home.set("FAKE_PKEXEC_EXIT", std::nullopt);
        // Root checking the folder from the user's side asks who that user is; here, root.
        home.set("SUDO_UID", std::to_string(::getuid()));
        // The hidden command resolves the system folder from its own environment, which the
        // fake passes on.
        home.set(brand::env_var("ORG_PLUGINS_SYSTEM", app::brand_record), org_plugins().string());
    }

    fs::path work() const { return dir.path() / "work"; }
    fs::path org_plugins() const { return dir.path() / "opt" / "org-plugins"; }
    ElevatedJob provision() const {
        ElevatedJob job;
        job.org_plugins = OrgPluginsJob{org_plugins().string(), sysproc::current_user_sid()};
        return job;
    }

    testing::TempDir dir;
    testing::ScopedHome home{dir};
    platform::PkexecLauncher launcher{ostrel::testing::build_path("tests/fake-pkexec")};
};

TEST_F(ElevatedJobProcess, AnApprovedJobRunsInTheExecutableAndItsStepsComeBack) {
    const auto steps = run(work(), provision(), sysproc::current_user_sid(), launcher);
    ASSERT_TRUE(steps) << steps.error().text();
    EXPECT_EQ(*steps, (std::vector<CompletedStep>{{"provision", org_plugins().string(), {}}}));
    EXPECT_TRUE(fs::is_directory(org_plugins()));
    // The job folder is gone again.
    EXPECT_TRUE(fs::is_empty(work()));

    // An empty job completes with no steps.
    const auto nothing = run(work(), ElevatedJob{}, sysproc::current_user_sid(), launcher);
    ASSERT_TRUE(nothing) << nothing.error().text();
    EXPECT_TRUE(nothing->empty());
}

TEST_F(ElevatedJobProcess, ADismissedPromptChangesNothing) {
    home.set("FAKE_PKEXEC_EXIT", "126");
    const auto steps = run(work(), provision(), sysproc::current_user_sid(), launcher);
    ASSERT_FALSE(steps);
    EXPECT_EQ(steps.error().text(), "administrator approval was declined; the change was not made");
    EXPECT_FALSE(fs::exists(org_plugins()));
    EXPECT_TRUE(fs::is_empty(work()));

    // pkexec's own failure (not authorised) is a launch failure, not a refusal.
    home.set("FAKE_PKEXEC_EXIT", "127");
    const auto failed = run(work(), provision(), sysproc::current_user_sid(), launcher);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(std::holds_alternative<ElevatedError>(failed.error().value)) << failed.error().text();
}

}  // namespace
}  // namespace ostrel::install::elevated_job
