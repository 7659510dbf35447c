// The sync lock and the install lock between real processes: a forked child holds the lock
// while this process waits for it, seen through /proc/locks.
#include "sync/process_lock.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/credential_home.hpp"
#include "basedirs.hpp"
#include "support/lock_process.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::sync::process_lock {
namespace {

namespace fs = std::filesystem;
using Acquired = std::expected<platform::Fd, SyncError>;

// Compared with the logged message, so it has to change together with the text in the lock code;
// otherwise the check for no waiting line would pass for the wrong reason.
constexpr std::string_view kWaiting = "another ostrel process is syncing; waiting for it";

using testing::lock_holder;
using testing::lock_probe;
using testing::lock_waiter_appears;

// GoogleTest builds a new fixture object for each test, so no lock or folder carries over from one
// test to the next.
class SyncLock : public ::testing::Test {
protected:
    fs::path metadata() const { return *basedirs::metadata_dir(home.env()); }
    fs::path lock_path() const { return metadata() / "sync.lock"; }

    // Drives the acquire coroutine to its end on the calling thread. Use it where nobody else
    // holds the lock; a test that has to wait runs acquire on its own thread.
    Acquired acquire_now() { return runtime.run(acquire(runtime.blocking_executor(), home.env())); }

    testing::CredentialHome home;
    testing::AsyncRuntime runtime;
};

TEST_F(SyncLock, ASecondProcessWaitsLoggingOnceAndGoesOnWhenTheHolderEnds) {
    // The holder ends in two ways: killed, where the lock must go away with the process, and
    // released in the normal way. The waiter has to get the lock in both.
    for (const bool kill : {true, false}) {
        fs::create_directories(metadata());
        // Has to come before the waiter thread starts, or the waiter could take the lock first and
        // there would be no wait to see.
        auto holder = lock_holder(lock_path());

        const testing::LogCapture log;
        // Atomic because it is read while the waiter thread may be writing it. The result needs no
        // such care, since it is read after join().
        std::atomic<bool> done{false};
        std::optional<Acquired> result;
        std::thread waiter([&] {
            result = runtime.run(acquire(runtime.blocking_executor(), home.env()), std::chrono::minutes(5));
            done = true;
        });
        const bool waited = lock_waiter_appears(lock_path());
        // Sampled before the holder is ended. If it were already true, acquire would have returned
        // while the other process still had the lock.
        const bool done_early = done.load();
        if (kill)
            holder->kill();
        else
            holder->release();
        // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
        // std::thread that is still joinable ends the whole program.
        waiter.join();

        EXPECT_TRUE(waited) << kill;
        EXPECT_FALSE(done_early) << kill;
        ASSERT_TRUE(result && *result) << kill << ": " << (result ? result->error().text() : "no result");
        const auto logged = log.with_message(kWaiting);
        ASSERT_EQ(logged.size(), 1u) << kill;
        EXPECT_EQ(logged[0].level, obs::Level::Info);
        EXPECT_EQ(logged[0].field("path"), lock_path().string());
        // The holder has given the lock up by now, so "busy" shows that the descriptor inside the
        // result is what keeps it.
        EXPECT_EQ(lock_probe(lock_path()), "busy") << kill;
        holder.reset();
        // Destroying the result closes its descriptor, and that alone must free the lock for the
        // probe below.
        result.reset();
        EXPECT_EQ(lock_probe(lock_path()), "free") << kill;
    }
}

TEST_F(SyncLock, ALeftoverLockFileBlocksNothing) {
    fs::create_directories(metadata());
    // An empty file with nobody locking it. Its mere existence must not count as a held lock, so
    // acquire is expected to succeed without the waiting line.
    testing::write_file(lock_path(), "");
    const testing::LogCapture log;
    auto held = acquire_now();
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_TRUE(log.with_message(kWaiting).empty());
    // The folder was made above with default permissions, so acquire has to narrow an existing
    // folder too.
    EXPECT_EQ(testing::mode_of(metadata()), 0700u);
    EXPECT_EQ(lock_probe(lock_path()), "busy");
    // Assigning an empty descriptor drops the held one, which frees the lock. The file itself
    // stays behind, as the last check shows.
    held = Acquired(platform::Fd{});
    EXPECT_EQ(lock_probe(lock_path()), "free");
    EXPECT_TRUE(fs::exists(lock_path()));
}

TEST_F(SyncLock, CreatesTheMetadataFolderPrivate) {
    ASSERT_FALSE(fs::exists(metadata()));
    // Asking for the path also creates the folder; the ASSERT above makes sure it was not there
    // before.
    const auto path = sync_lock_path(home.env());
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, lock_path());
    EXPECT_EQ(testing::mode_of(metadata()), 0700u);
}

TEST_F(SyncLock, FailuresArePersistence) {
    // With an empty environment no folder can be resolved, so the error names the bare file
    // "sync.lock" in place of a full path.
    auto got = runtime.run(acquire(runtime.blocking_executor(), platform::Environment(std::map<std::string, std::string, std::less<>>{})));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "persist sync state at sync.lock: no ostrel metadata directory is resolvable");

    // A file where the metadata folder belongs.
    fs::create_directories(metadata().parent_path());
    testing::write_file(metadata(), "");
    got = acquire_now();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with(fmt::format("persist sync state at {}: ", metadata().string())))
        << got.error().text();
}

TEST(InstallLock, WaitsWithoutALogLineForTheHolder) {
    const testing::TempDir dir;
    const auto folder = dir / "feedback";
    fs::create_directories(folder);
    auto holder = lock_holder(folder / "install.lock");

    const testing::LogCapture log;
    std::optional<std::expected<platform::Fd, io::Error>> result;
    // lock_install_file is a plain blocking call that takes the folder and locks "install.lock" in
    // it, so the wait needs a thread but no runtime.
    std::thread waiter([&] { result = lock_install_file(folder); });
    const bool waited = lock_waiter_appears(folder / "install.lock");
    holder->release();
    waiter.join();
    EXPECT_TRUE(waited);
    ASSERT_TRUE(result && *result) << (result ? result->error().text() : "no result");
    // Looks at all events and not just the waiting message, so this lock may not log anything
    // while it waits.
    EXPECT_TRUE(log.events().empty());
    EXPECT_EQ(testing::mode_of(folder), 0700u);

    // Neither "new" nor "feedback" exists yet, so the call has to create the parents as well.
    const auto fresh = dir / "new" / "feedback";
    const auto made = lock_install_file(fresh);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(testing::mode_of(fresh), 0700u);
}

}  // namespace
}  // namespace ostrel::sync::process_lock
