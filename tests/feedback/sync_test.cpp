// The install lock race between real processes: a forked child holds "install.lock" while this
// process waits for it.
#include "feedback/sync.hpp"

#include <gtest/gtest.h>

#include "support/lock_process.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::feedback::sync {
namespace {

namespace fs = std::filesystem;

// Runs evidence_job on a real runtime against a lock file in a scratch folder and checks its
// outcomes: a descriptor that holds the lock, a cancellation, or an error. The test and the job
// share the cancel token, so a test can cancel from its own thread while another thread drives the
// runtime.
class InstallLockRace : public ::testing::Test {
protected:
    fs::path folder() const { return dir / "feedback"; }
    fs::path lock() const { return folder() / "install.lock"; }

    testing::TempDir dir;
    testing::AsyncRuntime runtime;
    std::shared_ptr<tasks::CancelToken> cancel = std::make_shared<tasks::CancelToken>();
};

TEST_F(InstallLockRace, AFreeLockIsHeldUntilTheDescriptorCloses) {
    auto result = runtime.run(evidence_job(folder(), cancel, runtime.blocking_executor()));
    ASSERT_TRUE(std::holds_alternative<platform::Fd>(result));
    EXPECT_EQ(testing::mode_of(folder()), 0700u);
    EXPECT_EQ(testing::lock_probe(lock()), "busy");
    // Assigning over the variant destroys the Fd inside it, which closes the descriptor and so
    // drops the lock.
    result = LockCancelled{};
    EXPECT_EQ(testing::lock_probe(lock()), "free");
}

TEST_F(InstallLockRace, CancellingWhileAnotherProcessHoldsTheLockEndsAtOnceAndTakesNothing) {
    fs::create_directories(folder());
    auto holder = testing::lock_holder(lock());
    std::optional<LockResult> result;
    std::thread racer([&] { result = runtime.run(evidence_job(folder(), cancel, runtime.blocking_executor())); });
    // Cancelling after a waiter shows up places the cancellation inside the wait, not before it.
    // The answer is kept and asserted after join(), because an ASSERT that returned early would
    // destroy a joinable std::thread and terminate the process.
    const bool waiting = testing::lock_waiter_appears(lock());
    cancel->cancel();
    racer.join();
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(result);
    EXPECT_TRUE(std::holds_alternative<LockCancelled>(*result));

    // The abandoned job takes the lock once the holder lets go, and gives it back at once.
    holder->release();
    EXPECT_TRUE(testing::lock_becomes_free(lock()));
}

TEST_F(InstallLockRace, ATokenCancelledBeforehandStillWins) {
    fs::create_directories(folder());
    auto holder = testing::lock_holder(lock());
    cancel->cancel();
    const auto result = runtime.run(evidence_job(folder(), cancel, runtime.blocking_executor()));
    EXPECT_TRUE(std::holds_alternative<LockCancelled>(result));
}

TEST_F(InstallLockRace, AFailedLockJobIsItsError) {
    // With a regular file at this path, the job cannot make its folder or the lock beneath it.
    testing::write_file(folder(), "a file where the folder belongs");
    const auto result = runtime.run(evidence_job(folder(), cancel, runtime.blocking_executor()));
    ASSERT_TRUE(std::holds_alternative<io::Error>(result));
}

}  // namespace
}  // namespace ostrel::feedback::sync
