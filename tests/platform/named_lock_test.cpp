/*
 * Tests a lock shared between processes, with forked children as the other party. try_lock_named
 * has three outcomes: an error, an empty optional when someone else holds the lock, and the held
 * lock itself. The lock belongs to a file in the private runtime folder that stays behind after
 * release, so the file's existence says nothing about whether the lock is held.
 */
#include "platform/named_lock.hpp"

#include <chrono>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/forked_child.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::ForkedChild;

constexpr std::string_view kName = "Local\\NimbrelOstrelSingleton";

struct NamedLockTest : ::testing::Test {
    testing::TempDir dir;
    // Declaration order matters: run is built from dir, and env from both.
    fs::path run = dir / "run";
    Environment env{{{"XDG_RUNTIME_DIR", run.string()}, {"TMPDIR", (dir / "tmp").string()}}};

    void SetUp() override {
        fs::create_directory(run);
        ::chmod(run.c_str(), 0700);
        fs::create_directory(dir / "tmp");
    }

    // The lock taken here is dropped on return, so asking does not keep it. An error fails the
    // test and counts as not lockable.
    bool lockable() {
        auto lock = try_lock_named(kName, env);
        EXPECT_TRUE(lock.has_value()) << lock.error().text();
        return lock && lock->has_value();
    }
};

// Takes the lock in another process and keeps it until released or killed.
ForkedChild hold_elsewhere(const Environment& env) {
    return ForkedChild([&env](const ForkedChild::Link& link) {
        // The lock is a local of the child's function, so it stays held for as long as park() does
        // not return.
        auto lock = try_lock_named(kName, env);
        link.report(!lock ? "error" : *lock ? "held" : "taken");
        link.park();
    });
}

TEST_F(NamedLockTest, TheLockFileIsNamedAfterTheNameInsideTheRuntimeFolder) {
    struct Case {
        std::string_view name;
        std::string_view file;
    };
    // Backslash, slash and space become underscores while dots and hyphens stay. "../a/b" turns
    // into ".._a_b.lock", a plain file name that cannot lead out of the folder.
    for (const Case& c : {Case{kName, "Local_NimbrelOstrelSingleton.lock"}, Case{"../a/b", ".._a_b.lock"},
                          Case{"x y-z.1", "x_y-z.1.lock"}}) {
        auto path = named_lock_path(c.name, env);
        ASSERT_TRUE(path.has_value()) << c.name;
        EXPECT_EQ(*path, run / c.file) << c.name;
    }
}

TEST_F(NamedLockTest, OneProcessHoldsItUntilItDies) {
    ForkedChild other = hold_elsewhere(env);
    ASSERT_EQ(other.next_report(), "held");
    EXPECT_FALSE(lockable());

    other.kill();
    EXPECT_TRUE(lockable());
    EXPECT_TRUE(fs::exists(run / "Local_NimbrelOstrelSingleton.lock"));
}

TEST_F(NamedLockTest, DroppingTheLockReleasesIt) {
    {
        auto held = try_lock_named(kName, env);
        ASSERT_TRUE(held && *held);
        // This child asks while held is still in scope, and the one after the block asks once it
        // has been destroyed.
        ForkedChild other = hold_elsewhere(env);
        EXPECT_EQ(other.next_report(), "taken");
    }
    ForkedChild other = hold_elsewhere(env);
    EXPECT_EQ(other.next_report(), "held");
}

TEST_F(NamedLockTest, AProgramTheHolderStartsDoesNotKeepTheLock) {
    auto held = try_lock_named(kName, env);
    ASSERT_TRUE(held && *held);
    // Started while the lock is held: a descriptor inherited by the sleeper could keep the lock
    // alive after reset().
    testing::ChildProcess sleeper({"/bin/sleep", "600"});
    held->reset();
    EXPECT_TRUE(lockable());
}

TEST_F(NamedLockTest, ARuntimeFolderOthersCanEnterIsRefused) {
    ::chmod(run.c_str(), 0755);  // not ours alone: the fallback in TMPDIR is tried next
    const fs::path fallback = dir / "tmp" / ("ostrel-" + std::to_string(::geteuid()));
    // Both candidate folders are now open to others, so the error names the fallback, the last one
    // tried.
    fs::create_directory(fallback);
    ::chmod(fallback.c_str(), 0755);

    auto lock = try_lock_named(kName, env);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().text(), "the private runtime folder " + fallback.string() + " has mode 0755, not 0700");
}

}  // namespace
}  // namespace ostrel::platform
