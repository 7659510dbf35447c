/*
 * Runs the private-file checks and repairs on real files in temporary directories, where a
 * descriptor or SID stands for a POSIX owner and mode. Tests mostly follow one path: put() makes a
 * file with a chosen mode and owner, a check or repair runs on it, and stat_of() or mode_of()
 * reads back what is on disk. Tests that need two accounts start as root, then give files to
 * kNobody or make the call inside run_as_nobody. Error messages are compared as whole strings, so
 * rewording one in the tested code fails here.
 */
#include "windows_acl/repair.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/user.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::windows_acl::repair {
namespace {

using testing::kNobody;
using testing::TempDir;
namespace fs = std::filesystem;

// Expected when group or others hold permission bits, as with 0640 and 0644.
constexpr std::string_view kOpenToOthers = "private file has absent or inheritable DACL";
// Expected when group and others have no access but the owner, the file type or the remaining mode
// bits are not exactly those asked for.
constexpr std::string_view kDiffers = "DACL did not match the expected protected descriptor";

// The ASSERTs return from put() only, so after a failed chown or chmod the calling test is marked
// failed but still runs on.
void put(const fs::path& path, mode_t mode, uid_t owner = ::geteuid()) {
    // The temporary stream closes at the end of this statement, so the content is written before
    // owner and mode change.
    std::ofstream(path) << "secret";
    // Owner first: a change of owner clears set-id bits.
    ASSERT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    // Sets the mode exactly, whereas the mode the stream created the file with depended on the
    // umask.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Uses lstat, so a link reports its own owner and mode rather than its target's. If the call
// fails, the test is marked failed and a zeroed struct comes back.
struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The mask drops the file type but keeps the set-id and sticky bits, so a stray 04000 would show
// up in a comparison.
mode_t mode_of(const fs::path& path) { return stat_of(path).st_mode & 07777; }

std::string self_sid() { return platform::user_sid(::geteuid()); }

TEST(PrivateSid, OnlyCanonicalUserSidsName) {
    auto ok = private_sddl("S-1-22-1-1000", true);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->owner, 1000u);
    EXPECT_TRUE(ok->folder);
    // These fail for different reasons: a lower-case prefix, inner or trailing blanks, another
    // authority, a missing number, a leading zero, the value of uid_t -1, a number beyond 32 bits,
    // an extra part, an empty string and a bare number.
    for (const char* bad : {"s-1-22-1-1000", "S-1-22-1- 1000", "S-1-22-1-1000 ", "S-1-5-18", "S-1-22-1-", "S-1-22-1-01",
                            "S-1-22-1-4294967295", "S-1-22-1-99999999999", "S-1-22-1-1-2", "", "1000"}) {
        auto r = private_sddl(bad, false);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "invalid private-file reader SID") << bad;
    }
}

TEST(PrivateCheck, MismatchesAreNamed) {
    OSTREL_REQUIRE_ROOT();
    TempDir dir;
    // Gets mode 0600 below, so it differs from the expected private file only in being a
    // directory.
    fs::create_directory(dir.path() / "folder");
    ::chmod((dir.path() / "folder").c_str(), 0600);
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        std::string_view error;  // empty: matches
    };
    const Case cases[] = {
        {"private", 0600, 0, ""},
        {"world readable", 0644, 0, kOpenToOthers},
        {"group readable", 0640, 0, kOpenToOthers},
        {"read only", 0400, 0, kDiffers},
        {"executable", 0700, 0, kDiffers},
        {"setuid", 04600, 0, kDiffers},
        {"foreign owner", 0600, kNobody, kDiffers},
    };
    for (const auto& c : cases) {
        const auto path = dir.path() / c.name;
        put(path, c.mode, c.owner);
        auto r = dacl_matches_sddl(path, PrivateDescriptor{0, false});
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, c.error) << c.name;
        }
    }
    auto folder_as_file = dacl_matches_sddl(dir.path() / "folder", PrivateDescriptor{0, false});
    ASSERT_FALSE(folder_as_file);
    EXPECT_EQ(folder_as_file.error().message, kDiffers);
}

TEST(PrivateCheck, LinksAreRefused) {
    TempDir dir;
    // The target is already private, so a check that followed the link would succeed; the error
    // can only come from the link itself.
    put(dir.path() / "target", 0600);
    fs::create_symlink(dir.path() / "target", dir.path() / "link");
    for (auto r : {dacl_matches_sddl(dir.path() / "link", PrivateDescriptor{::geteuid(), false}),
                   apply_sddl(dir.path() / "link", PrivateDescriptor{::geteuid(), false})}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "private path " + (dir.path() / "link").string() + " is a link");
    }
}

TEST(PrivateCheck, CreatedFilesArePrivateAndNeverReplaceOthers) {
    TempDir dir;
    const PrivateDescriptor mine{::geteuid(), false};
    // With a umask of 0 nothing is masked off, so the 0600 seen later must come from
    // create_private_file itself. The umask belongs to the whole process, hence it is restored
    // before an ASSERT can leave the test.
    const auto umask_before = ::umask(0);
    auto fd = create_private_file(dir.path() / "new", mine);
    ::umask(umask_before);
    ASSERT_TRUE(fd);
    EXPECT_EQ(mode_of(dir.path() / "new"), 0600u);
    EXPECT_TRUE(handle_matches_private(fd->get(), mine));
    // The existing file already matches the descriptor, yet creation must still report
    // AlreadyExists rather than hand it back.
    auto again = create_private_file(dir.path() / "new", mine);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, io::ErrorKind::AlreadyExists);
    // A plain creating open would follow the dangling link and make its target, so both the
    // failure and the absence of "elsewhere" are checked.
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "dangling");
    EXPECT_FALSE(create_private_file(dir.path() / "dangling", mine));
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

// A path that already matches is left alone: as nobody, a change to root's file would fail.
TEST(PrivateCheck, ApplyChangesNothingWhenAlreadyPrivate) {
    OSTREL_REQUIRE_ROOT();
    // Mode 0755 lets nobody pass through the directory, so the results depend on the files' own
    // state and not on reaching them.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    put(dir.path() / "private", 0600, 0);
    put(dir.path() / "open", 0644, 0);
    testing::run_as_nobody([&] {
        EXPECT_TRUE(apply_sddl(dir.path() / "private", PrivateDescriptor{0, false}));
        // Mode 0644 does need a change, and only the owner or root may chmod a file, so this call
        // fails where the one above succeeded.
        auto r = apply_sddl(dir.path() / "open", PrivateDescriptor{0, false});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, io::ErrorKind::PermissionDenied);
    });
}

TEST(Repair, MakesAnOwnedFilePrivateAndSaysSo) {
    TempDir dir;
    const auto path = dir.path() / "loopback.key";
    put(path, 0664);
    testing::LogCapture capture;
    ASSERT_TRUE(repair_private_file(path, self_sid()));
    EXPECT_EQ(mode_of(path), 0600u);
    auto events = capture.with_message("repaired the access control list of a private file this user owns");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, obs::Level::Warn);
    EXPECT_EQ(events[0].target, "nimbrel_ostrel::windows_acl::repair");
    EXPECT_EQ(events[0].field("path"), path.string());
    // Only the mode differs between the two fields, 0664 before and 0600 after, because this user
    // already owned the file.
    EXPECT_EQ(events[0].field("before"), "sddl O:" + self_sid() + " mode 0664 (this process: " + self_sid() + ")");
    EXPECT_EQ(events[0].field("after"), "sddl O:" + self_sid() + " mode 0600 (this process: " + self_sid() + ")");
}

TEST(Repair, NeverTouchesLinksOrSpecialFiles) {
    TempDir dir;
    // Mode 0644 would call for a repair, so finding it unchanged at the end shows that the link
    // was not followed.
    put(dir.path() / "target", 0644);
    fs::create_symlink(dir.path() / "target", dir.path() / "link");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0644), 0);
    auto link = repair_private_file(dir.path() / "link", self_sid());
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message,
              "repair private file: check attributes: private path " + (dir.path() / "link").string() + " is a link");
    auto fifo = repair_private_file(dir.path() / "fifo", self_sid());
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().message, "repair private file: check attributes: private path " +
                                        (dir.path() / "fifo").string() + " is not a regular file");
    EXPECT_EQ(mode_of(dir.path() / "target"), 0644u);
    EXPECT_EQ(mode_of(dir.path() / "fifo"), 0644u);

    // The failing step is put in front of the system's text, while the error kind stays NotFound
    // for callers that branch on it.
    auto missing = repair_private_file(dir.path() / "missing", self_sid());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, io::ErrorKind::NotFound);
    EXPECT_EQ(missing.error().message, "repair private file: check attributes: No such file or directory (os error 2)");
}

TEST(Repair, RefusesAFileAnotherAccountOwns) {
    OSTREL_REQUIRE_ROOT();
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto path = dir.path() / "config.toml";
    put(path, 0644, 0);
    testing::run_as_nobody([&] {
        // The number after S-1-22-1- is the uid, so this SID is nobody's own, 65534, while root's
        // file shows as S-1-22-1-0.
        auto r = repair_private_file(path, "S-1-22-1-65534");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, io::ErrorKind::PermissionDenied);
        EXPECT_EQ(r.error().message, path.string() +
                                         " is owned by S-1-22-1-0, not this user (S-1-22-1-65534); it cannot be "
                                         "repaired from this account");
    });
    EXPECT_EQ(mode_of(path), 0644u);
}

TEST(FileOwner, IsTheEntryItself) {
    OSTREL_REQUIRE_ROOT();
    TempDir dir;
    put(dir.path() / "theirs", 0600, kNobody);
    // Root creates the link, so link and target have different owners, and the second check would
    // give 65534 if the link were followed.
    fs::create_symlink(dir.path() / "theirs", dir.path() / "link");
    EXPECT_EQ(file_owner_sid(dir.path() / "theirs").value_or("?"), "S-1-22-1-65534");
    EXPECT_EQ(file_owner_sid(dir.path() / "link").value_or("?"), "S-1-22-1-0");
}

// Builds a fresh tree for each test: files owned by nobody at three depths, mixed with links, a
// hard link and a FIFO that a reassignment has to leave alone.
class ReassignTree : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so root_ is still
        // empty in that case.
        if (::geteuid() != 0) GTEST_SKIP() << "handing files to another owner needs root";
        root_ = dir_.path() / "config";
        fs::create_directories(root_ / "sub" / "deeper");
        put(root_ / "config.toml", 0644, kNobody);
        put(root_ / "sub" / "cache.json", 0666, kNobody);
        put(root_ / "sub" / "deeper" / "x", 0640, kNobody);
        // What a user-writable tree could hold to steer a privileged change elsewhere.
        put(dir_.path() / "outside", 0644, kNobody);
        fs::create_symlink(dir_.path() / "outside", root_ / "link-to-outside");
        fs::create_directory_symlink(dir_.path(), root_ / "sub" / "link-to-parent");
        // A hard link is an ordinary file to lstat and shares its inode with "outside", so
        // changing it here would change the outside file too. Its link count of 2 is what sets it
        // apart.
        fs::create_hard_link(dir_.path() / "outside", root_ / "hardlink-to-outside");
        ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
    }

    TempDir dir_;
    fs::path root_;
};

TEST_F(ReassignTree, HandsTheTreeOverAndLeavesEverythingElse) {
    testing::LogCapture capture;
    auto r = reassign_tree(Owner{"S-1-22-1-0", 0}, root_);
    ASSERT_TRUE(r) << r.error().message;
    // Folders end at 0700 and files at 0600 whatever they had before, here 0644, 0666 and 0640.
    for (const auto& folder : {root_, root_ / "sub", root_ / "sub" / "deeper"}) {
        EXPECT_EQ(stat_of(folder).st_uid, 0u) << folder;
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
    for (const auto& file : {root_ / "config.toml", root_ / "sub" / "cache.json", root_ / "sub" / "deeper" / "x"}) {
        EXPECT_EQ(stat_of(file).st_uid, 0u) << file;
        EXPECT_EQ(mode_of(file), 0600u) << file;
    }
    // The symbolic link and the hard link both lead to this file, so its unchanged owner and mode
    // cover both.
    EXPECT_EQ(stat_of(dir_.path() / "outside").st_uid, kNobody);
    EXPECT_EQ(mode_of(dir_.path() / "outside"), 0644u);
    EXPECT_EQ(stat_of(dir_.path()).st_uid, 0u);
    EXPECT_EQ(mode_of(dir_.path()), 0700u);
    EXPECT_EQ(stat_of(root_ / "fifo").st_uid, ::geteuid());
    EXPECT_EQ(mode_of(root_ / "fifo"), 0644u);
    auto events =
        capture.with_message("reassigned the configuration directory and its files to the requesting account");
    // One event stands for the whole tree, not one for each file.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("path"), root_.string());
    EXPECT_EQ(events[0].field("owner"), "S-1-22-1-0");
}

// The link sits in the middle of the path and its last part, "config", is a real directory, so
// looking at the last part alone would miss it. The message names the full path that was asked
// for.
TEST_F(ReassignTree, RefusesAPathThroughALink) {
    fs::create_directory_symlink(dir_.path(), dir_.path() / "alias");
    const auto through_link = dir_.path() / "alias" / "config";
    auto r = reassign_tree(Owner{"S-1-22-1-0", 0}, through_link);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "repair private file: reassign directory: private path " + through_link.string() + " is a link");
    EXPECT_EQ(stat_of(root_ / "config.toml").st_uid, kNobody);
}

}  // namespace
}  // namespace ostrel::windows_acl::repair
