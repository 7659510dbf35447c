/*
 * Exercises reading, atomic and private writing, removal and unique naming on real temporary
 * folders, checking results with raw system calls as well as library ones. The first group shares
 * a fixture that fixes the umask, since the expected modes depend on it; the later groups build
 * their own TempDir. A typical write case seeds a file with put, runs one operation, then compares
 * bytes, mode bits and the names in the folder, the last to show that no temporary file stays
 * behind. Cases that change limits, signal handling or the current folder put them back before
 * asserting on the outcome, because a failed ASSERT returns at once.
 */
#include "fsutil/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fsutil/remove.hpp"
#include "fsutil/unique_name.hpp"
#include "platform/owner_only.hpp"
#include "support/forked_child.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::fsutil {
namespace {

using testing::mode_of;
using testing::names_in;
using testing::TempDir;
namespace fs = std::filesystem;

// Creates or truncates the file, then sets its exact mode. The stream is a temporary that closes
// at the end of its statement, so the bytes are written before chmod, and even 0444 can be asked
// for. The chmod is needed because the umask would narrow a mode given at creation. A failed
// ASSERT here leaves put, not the calling test.
void put(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Uses lstat, so a symbolic link is described itself and not what it points to. On failure the
// test is marked failed and a zeroed struct comes back.
struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Runs each case under umask 022, where a file asked for as 0666 becomes 0644 and a folder asked
// for as 0777 becomes 0755.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        // umask can only be read by setting it, so the call that installs 022 also yields the
        // value TearDown must put back. The umask belongs to the whole process and would otherwise
        // leak into later tests.
        previous_umask_ = ::umask(022);
        ::chmod(dir_.path().c_str(), 0755);  // reachable for the parts run as nobody
    }
    void TearDown() override { ::umask(previous_umask_); }
    TempDir dir_;
    mode_t previous_umask_ = 0;
};

// Separates three outcomes: text, a missing file (success holding nullopt) and an error. Bytes
// that are not valid UTF-8 are an error, not repaired or replaced.
TEST_F(Files, ReadToStringIfExists) {
    put(dir_.path() / "text", "h\xC3\xA9llo \xF0\x9F\x98\x80");
    // 0xE9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, and here nothing follows
    // it.
    put(dir_.path() / "latin1", "caf\xE9");
    // Two bytes that would decode to "/" (0x2F), which UTF-8 allows only in its one-byte form.
    put(dir_.path() / "overlong", "\xC0\xAF");
    // Would decode to U+D800, a surrogate half that UTF-8 does not allow, though the bytes are
    // well formed in shape.
    put(dir_.path() / "surrogate", "\xED\xA0\x80");
    auto text = read_to_string_if_exists(dir_.path() / "text");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::optional<std::string>("h\xC3\xA9llo \xF0\x9F\x98\x80"));
    auto missing = read_to_string_if_exists(dir_.path() / "missing");
    // The outer result must hold a value; the empty optional inside it is what says "no such
    // file".
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);
    for (const char* bad : {"latin1", "overlong", "surrogate"}) {
        auto r = read_to_string_if_exists(dir_.path() / bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, io::ErrorKind::InvalidData);
        EXPECT_EQ(r.error().message, "stream did not contain valid UTF-8");
    }
    auto folder = read_to_string_if_exists(dir_.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().os_code, EISDIR);
}

// Everything left on a descriptor arrives whole: a file read from its start or from an offset,
// a file that grows while read, and a pipe, whose size says nothing.
TEST_F(Files, ReadFromGivesEverythingLeftOnTheDescriptor) {
    // A running counter of eight hex digits, so a block that is lost, repeated or shifted changes
    // the text. The size is 1 MiB plus 7 bytes, which is no multiple of a usual buffer size:
    // 131,073 counters give 1,048,584 characters and the resize drops the last one.
    std::string pattern;
    for (int i = 0; pattern.size() < 1'048'583; ++i) pattern += fmt::format("{:08x}", i);
    pattern.resize(1'048'583);
    const auto file = dir_.path() / "large";
    put(file, pattern);
    // The start, one byte past 16 KiB, and the very end, where an empty string is expected and not
    // an error.
    for (const std::size_t offset : {std::size_t{0}, std::size_t{16'385}, pattern.size()}) {
        platform::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET), static_cast<off_t>(offset));
        EXPECT_EQ(read_from(fd.get()).value(), pattern.substr(offset)) << offset;
    }
    {
        // O_APPEND sends the write to the end of the file whatever the offset, and leaves the
        // offset there. That is why the second lseek must go back to 10 before the rest is read:
        // 1,048,573 old bytes followed by the 5 new ones.
        platform::Fd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
        ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
        char head[10];
        ASSERT_EQ(::read(fd.get(), head, sizeof head), 10);
        ASSERT_EQ(::write(fd.get(), "grown", 5), 5);
        ASSERT_EQ(::lseek(fd.get(), 10, SEEK_SET), 10);
        EXPECT_EQ(read_from(fd.get()).value(), pattern.substr(10) + "grown");
    }
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    platform::Fd reader(ends[0]);
    const auto piped = pattern.substr(0, 100'000);
    // 100,000 bytes are more than the 64 KiB a Linux pipe holds by default, so the write blocks
    // until someone reads. One process doing both in turn would hang, hence the child.
    testing::ForkedChild writer([&](const testing::ForkedChild::Link&) {
        ::close(ends[0]);
        ASSERT_EQ(::write(ends[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
        ::close(ends[1]);
    });
    ::close(ends[1]);
    // End of file on a pipe comes only when no write end is open, so the parent's copy had to be
    // closed before this read; otherwise it would wait forever after the last byte.
    EXPECT_EQ(read_from(reader.get()).value(), piped);
}

// A path naming something endless or huge is refused before it is read: the read neither
// waits for a FIFO's writer nor fills memory from a device.
TEST_F(Files, ReadRefusesWhatIsNoBoundedRegularFile) {
    // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the
    // test.
    const auto fifo = dir_.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto huge = dir_.path() / "huge";
    put(huge, "");
    // Extends the file to one byte over the limit without writing the contents.
    std::filesystem::resize_file(huge, kMaxTextFile + 1);
    const auto at_cap = dir_.path() / "at-cap";
    // Exactly at the limit, which is inclusive: this file must still be read whole.
    put(at_cap, std::string(kMaxTextFile, 'a'));

    const std::pair<std::filesystem::path, std::string_view> refused[] = {
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {"/dev/urandom", "not a regular file"},
        {huge, "file is larger than 16 MiB"},
    };
    for (const auto& [path, message] : refused) {
        const auto r = read_to_string_if_exists(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().message, message) << path;
    }
    const auto full = read_to_string_if_exists(at_cap);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->value().size(), kMaxTextFile);
}

// The first write has to create both missing folders, the second replaces an existing file. Modes
// are the umask defaults, as nothing was there to take a mode from.
TEST_F(Files, AtomicWriteReplacesTheTargetAndLeavesOnlyIt) {
    const auto target = dir_.path() / "new" / "deeper" / "file.json";
    ASSERT_TRUE(write_file_atomic(target, "first"));
    // The length is given because a plain literal would end at the NUL: 6 + 1 + 8 = 15 bytes.
    ASSERT_TRUE(write_file_atomic(target, std::string("second\0with nul", 15)));
    EXPECT_EQ(slurp(target), std::string("second\0with nul", 15));
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"file.json"});
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_EQ(mode_of(dir_.path() / "new"), 0755u);
}

// Both "a" and "b" are missing. The folder that holds the secret becomes 0700, while the one above
// it gets the usual 0755, so a private write does not lock a wider tree.
TEST_F(Files, PrivateWriteMakesOnlyTheNewLeafFolderPrivate) {
    const auto target = dir_.path() / "a" / "b" / "secret";
    ASSERT_TRUE(write_private_file(target, "token"));
    EXPECT_EQ(slurp(target), "token");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(stat_of(target).st_uid, ::geteuid());
    EXPECT_EQ(mode_of(dir_.path() / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(dir_.path() / "a"), 0755u);
}

// Private mode wins over the mode of the old file, in contrast to the ordinary write, which keeps
// it.
TEST_F(Files, PrivateWriteOverAReadableFileLeavesItPrivate) {
    const auto target = dir_.path() / "config.toml";
    put(target, "old", 0666);
    ASSERT_TRUE(write_private_file(target, "new"));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
}

// With umask 022 a newly created 0664 file would end as 0644, so the kept mode must be set
// explicitly on the replacement. The 0444 case shows that a read-only target is replaced too: a
// rename needs write permission on the folder, not on the file.
TEST_F(Files, AtomicWriteKeepsTheModeOfTheFileItReplaces) {
    // 0664 also shows the umask (022 here) does not narrow a kept mode.
    for (mode_t mode : {0600, 0640, 0664, 0755, 0444}) {
        const auto target = dir_.path() / fmt::format("settings-{:o}.json", mode);
        put(target, "old", mode);
        ASSERT_TRUE(write_file_atomic(target, "new")) << std::oct << mode;
        EXPECT_EQ(slurp(target), "new");
        EXPECT_EQ(mode_of(target), mode);
    }
}

// A replacement made by root would normally belong to root, and a 0600 file would then be
// unreadable to its user. Owner and group must therefore be carried over along with the mode.
TEST_F(Files, AtomicWriteByRootKeepsTheOwnerOfAnotherUsersFile) {
    OSTREL_REQUIRE_ROOT();
    // The user's own folder, so that they can write there too.
    const auto home = dir_.path() / "home";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), testing::kNobody, testing::kNobody), 0);
    const auto target = home / "settings.json";
    put(target, "old", 0600);
    ASSERT_EQ(::chown(target.c_str(), testing::kNobody, testing::kNobody), 0);
    ASSERT_TRUE(write_file_atomic(target, "new"));
    const auto st = stat_of(target);
    EXPECT_EQ(st.st_uid, testing::kNobody);
    EXPECT_EQ(st.st_gid, testing::kNobody);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The user can still replace their own file afterwards.
    testing::run_as_nobody([&] { EXPECT_TRUE(write_file_atomic(target, "theirs")); });
    EXPECT_EQ(slurp(target), "theirs");
}

// Dotfile managers keep agent settings elsewhere and link them into place.
TEST_F(Files, AtomicWriteGoesThroughLinksAndKeepsThem) {
    const auto store = dir_.path() / "dotfiles";
    const auto home = dir_.path() / "home";
    fs::create_directories(store);
    fs::create_directories(home / "agent");
    put(store / "settings.json", "old", 0640);
    // A relative link to a relative link to the file.
    fs::create_symlink("../dotfiles/settings.json", dir_.path() / "home" / "middle.json");
    // Each relative link is resolved from the folder that holds it. From home/agent,
    // "../middle.json" is home/middle.json; from home, "../dotfiles/settings.json" is the stored
    // file. Resolving the second from home/agent would miss it.
    fs::create_symlink("../middle.json", home / "agent" / "settings.json");
    // Old and new file exist side by side until the rename, so their inode numbers must differ if
    // the file was replaced, and stay equal if it was rewritten in place.
    const auto before = stat_of(store / "settings.json").st_ino;

    ASSERT_TRUE(write_file_atomic(home / "agent" / "settings.json", "new"));
    EXPECT_TRUE(fs::is_symlink(home / "agent" / "settings.json"));
    EXPECT_TRUE(fs::is_symlink(home / "middle.json"));
    EXPECT_EQ(slurp(store / "settings.json"), "new");
    EXPECT_EQ(mode_of(store / "settings.json"), 0640u);
    // Replaced by a rename in its own folder, not rewritten in place.
    EXPECT_NE(stat_of(store / "settings.json").st_ino, before);
    // Neither the folder of the real file nor the folder of the link may keep a temporary file.
    EXPECT_EQ(names_in(store), std::set<std::string>{"settings.json"});
    EXPECT_EQ(names_in(home / "agent"), std::set<std::string>{"settings.json"});

    // A dangling link gets its file created where it points.
    fs::create_symlink(store / "new.json", home / "agent" / "new.json");
    ASSERT_TRUE(write_file_atomic(home / "agent" / "new.json", "fresh"));
    EXPECT_TRUE(fs::is_symlink(home / "agent" / "new.json"));
    EXPECT_EQ(slurp(store / "new.json"), "fresh");

    // A loop of links is an error, and nothing is written.
    fs::create_symlink("loop-b", home / "loop-a");
    fs::create_symlink("loop-a", home / "loop-b");
    auto loop = write_file_atomic(home / "loop-a", "x");
    ASSERT_FALSE(loop);
    // The loop is reported with the system's own code for too many links, and not retried without
    // end.
    EXPECT_EQ(loop.error().os_code, ELOOP);
}

// Opposite of the ordinary write: the link itself is replaced by a regular 0600 file. Following it
// would put the secret in a 0644 file somewhere else.
TEST_F(Files, PrivateWriteNeverFollowsALink) {
    put(dir_.path() / "elsewhere", "untouched", 0644);
    fs::create_symlink(dir_.path() / "elsewhere", dir_.path() / "token");
    ASSERT_TRUE(write_private_file(dir_.path() / "token", "secret"));
    EXPECT_FALSE(fs::is_symlink(dir_.path() / "token"));
    EXPECT_EQ(slurp(dir_.path() / "token"), "secret");
    EXPECT_EQ(mode_of(dir_.path() / "token"), 0600u);
    EXPECT_EQ(slurp(dir_.path() / "elsewhere"), "untouched");
}

// The "if changed" writes leave a file that already is what they would write (same file, no
// new inode) and replace it in every other case, a link included, as the plain writes do.
TEST_F(Files, IfChangedWritesLeaveOnlyAFileThatAlreadyIsTheResult) {
    // One starting state, the function to call on it, and whether the file must survive untouched.
    struct Case {
        const char* name;
        bool is_private;
        // Bytes in place before the call; the call itself asks for "secret" in each case.
        std::string_view held;
        mode_t mode;
        // When set, the target is a link and the bytes lie in a separate file behind it.
        bool as_link;
        bool kept;
    };
    const Case cases[] = {
        {"private, same", true, "secret", 0600, false, true},
        {"private, other bytes", true, "secreT", 0600, false, false},
        {"private, same bytes but readable by others", true, "secret", 0644, false, false},
        {"private, a link to the same bytes", true, "secret", 0600, true, false},
        {"ordinary, same", false, "secret", 0644, false, true},
        {"ordinary, other bytes", false, "other", 0644, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer difference is the index of the case, so the cases use separate files:
        // file-0, file-1 and so on.
        const auto target = dir_.path() / fmt::format("file-{}", &c - cases);
        const auto held = c.as_link ? dir_.path() / fmt::format("held-{}", &c - cases) : target;
        put(held, c.held, c.mode);
        if (c.as_link) fs::create_symlink(held, target);
        // For the link case this is the inode of the link, since stat_of does not follow it.
        // Replacing the link with a file therefore shows up as a new inode.
        const auto before = stat_of(target);
        const auto mtime = before.st_mtim;
        ASSERT_TRUE(c.is_private ? write_private_file_if_changed(target, "secret")
                                 : write_file_atomic_if_changed(target, "secret"));
        const auto after = stat_of(target);
        EXPECT_EQ(slurp(target), "secret");
        // A replacement changes the inode and a rewrite in place changes the modification time, so
        // the file counts as kept only when both are the same. The result must equal the expected
        // flag, which also catches a needless write.
        EXPECT_EQ(after.st_ino == before.st_ino && after.st_mtim.tv_nsec == mtime.tv_nsec, c.kept);
        if (c.is_private) {
            EXPECT_FALSE(fs::is_symlink(target));
            EXPECT_EQ(mode_of(target), 0600u);
        }
    }
}

// A write that cannot finish (here the file-size limit, as with a full disk) keeps the old
// content and removes its temporary sibling.
TEST_F(Files, FailedWriteKeepsTheOldTargetAndNoTemporaryFile) {
    const auto target = dir_.path() / "state.json";
    put(target, "old");
    const std::string big(64 * 1024, 'x');
    for (auto mode : {WriteMode::Ordinary, WriteMode::Private}) {
        // Going over the size limit raises SIGXFSZ, which by default ends the process. With the
        // signal ignored, the write fails with EFBIG instead and the error path can run.
        auto previous_signal = ::signal(SIGXFSZ, SIG_IGN);
        rlimit previous{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        rlimit small = previous;
        // Lowers the soft limit only, so that the old value can be set again without privileges.
        // 1,024 bytes is far below the 65,536 to be written, so the write fails partway.
        small.rlim_cur = 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto r = write_atomic_with_mode(target, big, mode);
        ::setrlimit(RLIMIT_FSIZE, &previous);
        ::signal(SIGXFSZ, previous_signal);
        // Checked after limit and signal handling are back, as this ASSERT may leave the test.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().os_code, EFBIG);
        EXPECT_EQ(slurp(target), "old");
        EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"state.json"});
    }
}

// A file cannot be renamed over a folder, so the write fails at its last step, when the temporary
// file is already complete. It must be removed all the same.
TEST_F(Files, RenameFailureRemovesTheTemporaryFile) {
    fs::create_directories(dir_.path() / "target" / "inside");
    auto r = write_file_atomic(dir_.path() / "target", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"target"});
}

TEST_F(Files, WritePrivateFileFor) {
    // Neither path has a folder above it in which the file could be created.
    for (const char* rootless : {"/", ""}) {
        auto r = write_private_file_for(rootless, "x", "S-1-22-1-0");
        ASSERT_FALSE(r) << rootless;
        EXPECT_EQ(r.error().message, "private file has no parent");
    }
    // The readers accepted in these tests have the form S-1-22-1-<uid>. This SID is well formed
    // but names no Unix user id, so it is refused.
    auto bad = write_private_file_for(dir_.path() / "f", "x", "S-1-5-18");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid private-file reader SID");

    const auto cwd = fs::current_path();
    fs::current_path(dir_.path());
    // A bare name has an empty parent path but, unlike the empty path above, means the current
    // folder. The reader is the current user, so this part needs no root.
    auto bare = write_private_file_for("bare.json", "here", "S-1-22-1-" + std::to_string(::geteuid()));
    // Goes back before the checks, as a failed ASSERT would leave the process inside a folder that
    // is about to be deleted.
    fs::current_path(cwd);
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_EQ(slurp(dir_.path() / "bare.json"), "here");
    EXPECT_EQ(mode_of(dir_.path() / "bare.json"), 0600u);
}

TEST_F(Files, WritePrivateFileForAnotherUserGivesItThatOwner) {
    OSTREL_REQUIRE_ROOT();
    const auto target = dir_.path() / "result.json";
    // The last number of the SID is the user id that must own the file: 65534, the nobody user.
    // Giving a file to another user takes root.
    ASSERT_TRUE(write_private_file_for(target, "{}", "S-1-22-1-65534"));
    EXPECT_EQ(stat_of(target).st_uid, testing::kNobody);
    EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(Files, VerifyWritten) {
    put(dir_.path() / "f", "abc");
    EXPECT_TRUE(verify_written(dir_.path() / "f", "abc"));
    // One changed byte at equal length, a shorter text that is a prefix, and a longer one, so
    // comparing only lengths or only the common part would not pass.
    for (std::string_view other : {"abd", "ab", "abcd"}) {
        auto r = verify_written(dir_.path() / "f", other);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, (dir_.path() / "f").string() + ": contents did not match the requested write");
    }
}

TEST_F(Files, RemoveFileIfExists) {
    put(dir_.path() / "f", "x");
    EXPECT_TRUE(remove_file_if_exists(dir_.path() / "f"));
    EXPECT_FALSE(fs::exists(dir_.path() / "f"));
    // The file is already gone; this counts as success, so callers may remove twice.
    EXPECT_TRUE(remove_file_if_exists(dir_.path() / "f"));
    fs::create_directory(dir_.path() / "folder");
    auto r = remove_file_if_exists(dir_.path() / "folder");
    ASSERT_FALSE(r);
    // The message holds the action, the path and the system error; 21 is EISDIR on Linux.
    EXPECT_EQ(r.error().message, "remove " + (dir_.path() / "folder").string() + ": Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(dir_.path() / "folder"));
}

TEST_F(Files, CreatePrivateDirAll) {
    const auto existing = dir_.path() / "existing";
    fs::create_directory(existing);
    ::chmod(existing.c_str(), 0755);
    // An existing folder is tightened from 0755 to 0700, and a second call on the result succeeds
    // as well.
    ASSERT_TRUE(create_private_dir_all(existing));
    EXPECT_EQ(mode_of(existing), 0700u);
    ASSERT_TRUE(create_private_dir_all(existing));

    const auto elsewhere = dir_.path() / "elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    fs::create_directory_symlink(elsewhere, dir_.path() / "link");
    auto r = create_private_dir_all(dir_.path() / "link");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "private path " + (dir_.path() / "link").string() + " is a link");
    // chmod follows links, so an unchanged mode here shows that the refusal came before any change
    // to the folder behind the link.
    EXPECT_EQ(mode_of(elsewhere), 0755u);

    put(dir_.path() / "file", "x");
    auto not_folder = create_private_dir_all(dir_.path() / "file");
    ASSERT_FALSE(not_folder);
    EXPECT_EQ(mode_of(dir_.path() / "file"), 0644u);
}

// The folder belongs to root with mode 0755, so nobody may enter it but neither create files in it
// nor change its mode. Both refusals must surface as PermissionDenied.
TEST_F(Files, RefusedPermissionsAreErrors) {
    OSTREL_REQUIRE_ROOT();
    const auto locked = dir_.path() / "locked";
    fs::create_directory(locked);
    ::chmod(locked.c_str(), 0755);
    testing::run_as_nobody([&] {
        auto write = write_file_atomic(locked / "f", "x");
        ASSERT_FALSE(write);
        EXPECT_EQ(write.error().kind, io::ErrorKind::PermissionDenied);
        // Someone else's folder cannot be made private to this user.
        auto dir = create_private_dir_all(locked);
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().kind, io::ErrorKind::PermissionDenied);
    });
    EXPECT_EQ(mode_of(locked), 0755u);
}

// Sets access and modification time to the given number of seconds before now. AT_SYMLINK_NOFOLLOW
// dates a link itself; without it, ageing a link would change the file behind it.
void age(const fs::path& path, std::chrono::seconds by) {
    const timespec times[2] = {{std::time(nullptr) - by.count(), 0}, {std::time(nullptr) - by.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A stale temporary is a regular file named ".tmp" plus exactly six letters or digits that is old
// enough. Each kept entry breaks one of these conditions.
TEST(Remove, StaleTemporariesGoAndEverythingElseStays) {
    TempDir dir;
    const std::set<std::string> stale{".tmpAb3dE9", ".tmp000000", ".tmpZZZZZZ"};
    const std::set<std::string> kept{
        ".tmpFresh1",   // being written by a live process
        ".tmpAb3dE",    // five characters
        ".tmpAb3dE90",  // seven
        ".tmpAb-dE9",   // not a letter or digit
        "x.tmpAb3dE9",  // another prefix
        "config.toml",  // the program's own file
        ".tmpLink12",   // a link
        ".tmpFold3r",   // a folder
    };
    for (const auto& name : stale) put(dir.path() / name, "x");
    for (const auto& name : kept) {
        if (name == ".tmpLink12") fs::create_symlink(dir.path() / "config.toml", dir.path() / name);
        else if (name == ".tmpFold3r") fs::create_directory(dir.path() / name);
        else put(dir.path() / name, "x");
    }
    // Just over a minute must already count as stale.
    for (const auto& name : stale) age(dir.path() / name, std::chrono::seconds(61));
    // The other kept entries are made an hour old, so that their name or type, not their age, is
    // what saves them.
    for (const auto& name : kept)
        if (name != ".tmpFresh1") age(dir.path() / name, std::chrono::hours(1));
    const testing::LogCapture capture;
    remove::remove_stale_temporaries(dir.path());
    EXPECT_EQ(names_in(dir.path()), kept);
    EXPECT_TRUE(capture.events().empty());
    // A folder that is not there is nothing to do.
    remove::remove_stale_temporaries(dir.path() / "missing");
}

// A write into any folder (a host app's as much as the program's own) clears the temporaries
// killed writes left there, and only stale ones: a young one may be a write in flight.
TEST(Remove, AWriteClearsItsFoldersStaleTemporaries) {
    TempDir dir;
    // Each mode gets its own folder, so the second write cannot profit from the clean-up done by
    // the first.
    for (const auto mode : {WriteMode::Ordinary, WriteMode::Private}) {
        const auto folder = dir.path() / (mode == WriteMode::Private ? "private" : "host");
        fs::create_directories(folder);
        put(folder / ".tmpAb3dE9", "left by a killed write");
        age(folder / ".tmpAb3dE9", std::chrono::seconds(61));
        put(folder / ".tmpFresh1", "in flight");
        ASSERT_TRUE(write_atomic_with_mode(folder / "settings.json", "{}", mode));
        EXPECT_EQ(names_in(folder), (std::set<std::string>{".tmpFresh1", "settings.json"}));
    }
}

// Writers killed at random points of their writes: the target always holds one whole version,
// and what the killed writes left is removed once stale.
TEST(KilledWrites, LeaveAWholeVersionAndOnlyTemporariesTheCleanUpRemoves) {
    TempDir dir;
    const auto target = dir.path() / "cache.json";
    // Ten digits followed by 16,384 copies of one letter: version(27) is "0000000027" and then
    // b's, since 27 % 26 = 1. The digits are enough to rebuild the expected text, so a cut or
    // mixed file does not match.
    const auto version = [](int n) {
        return fmt::format("{:010}", n) + std::string(16 * 1024, static_cast<char>('a' + n % 26));
    };
    // Gives the target a whole version from the start, as the first writer may be killed before it
    // finishes anything.
    ASSERT_TRUE(write_private_file(target, version(0)));
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 20'000);
    // Each round's writer is killed during its first writes, most often inside one.
    int writes = 0, kills = 0;
    for (; kills < 300; ++kills) {
        const auto mode = kills % 2 ? WriteMode::Private : WriteMode::Ordinary;
        testing::ForkedChild child([&](const testing::ForkedChild::Link& link) {
            link.report("started");
            for (int n = 1;; ++n) {
                // Keeps version numbers apart between rounds: write 2 of round 3 is 300,002. A
                // failing write exits with code 1 and _exit, which skips the exit handlers
                // inherited from the test process.
                if (!write_atomic_with_mode(target, version(kills * 100'000 + n), mode)) ::_exit(1);
                link.report("written");
            }
        });
        // Waits until the writer runs, so that the random delay is spent on its writes and not on
        // starting the process.
        ASSERT_EQ(child.next_report(), "started");
        ::usleep(static_cast<useconds_t>(delay_us(random)));
        child.kill();
        while (child.next_report() == "written") ++writes;
        // Tells a writer that was killed from one that left by itself because a write failed.
        ASSERT_TRUE(WIFSIGNALED(child.wait())) << "a write failed";

        const auto content = slurp(target);
        // The next check parses the first ten characters as a number, which would throw on an
        // empty file.
        ASSERT_GE(content.size(), 10u);
        ASSERT_TRUE(content == version(std::stoi(content.substr(0, 10))))
            << "after kill " << kills << ": " << content.size() << " bytes from " << content.substr(0, 12);
        for (const auto& name : names_in(dir.path())) {
            if (name == "cache.json") continue;
            // ".tmp" and six more characters, the form the clean-up recognises; another name would
            // stay forever.
            ASSERT_TRUE(name.starts_with(".tmp") && name.size() == 10) << name;
        }
    }
    const auto leftovers = names_in(dir.path()).size() - 1;
    ::testing::Test::RecordProperty("leftovers", static_cast<int>(leftovers));
    ::testing::Test::RecordProperty("completed_writes", writes);
    // Young leftovers might be writes in flight; stale ones are removed. The loop may have run
    // for over a minute on a busy machine, so every leftover is made young first.
    for (const auto& name : names_in(dir.path())) age(dir.path() / name, std::chrono::seconds(0));
    remove::remove_stale_temporaries(dir.path());
    // The extra one is cache.json: while young, no leftover may go.
    EXPECT_EQ(names_in(dir.path()).size(), leftovers + 1);
    // cache.json is aged as well and must survive because of its name.
    for (const auto& name : names_in(dir.path())) age(dir.path() / name, std::chrono::seconds(120));
    remove::remove_stale_temporaries(dir.path());
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"cache.json"});
}

// The callback reports each name as taken, so the search runs to its limit. It must then end with
// its own error and not pass on the last EEXIST.
TEST(UniqueName, GivesUpAfterEveryNameIsTaken) {
    std::size_t calls = 0;
    std::set<std::string> seen;
    auto r = create_with_unique_name("/nowhere", ".tmp", [&](const fs::path& p) {
        ++calls;
        const auto name = p.filename().string();
        EXPECT_EQ(name.size(), 10u);
        // Starts at position 4 to skip the ".tmp" prefix, whose dot is not in the set.
        EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 4),
                  std::string::npos);
        seen.insert(name);
        return std::expected<void, io::Error>(std::unexpected(io::os_error(EEXIST)));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "too many temporary files exist");
    EXPECT_EQ(calls, 65'536u);
    // Six characters out of 62 give about 57 billion names, so repeats among 65,536 random ones
    // are rare. A generator with a small range would fail here.
    EXPECT_GT(seen.size(), 65'000u);
}

TEST(Remove, LeftoversAreRemovedOrWarnedAbout) {
    TempDir dir;
    testing::LogCapture capture;
    fs::create_directories(dir.path() / "tree" / "sub");
    put(dir.path() / "tree" / "sub" / "f", "x");
    // The link inside the tree must be removed as a link; the file it names lies outside and has
    // to stay.
    fs::create_symlink(dir.path() / "outside", dir.path() / "tree" / "link");
    put(dir.path() / "outside", "kept");
    remove::remove_leftover_dir(dir.path() / "tree");
    remove::remove_leftover_dir(dir.path() / "never-there");
    remove::remove_leftover_file(dir.path() / "never-there");
    EXPECT_FALSE(fs::exists(dir.path() / "tree"));
    EXPECT_EQ(slurp(dir.path() / "outside"), "kept");
    // Paths that were never there raise no warning either.
    EXPECT_TRUE(capture.events().empty());
}

TEST(Remove, FailuresOnlyWarn) {
    OSTREL_REQUIRE_ROOT();
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directories(dir.path() / "held" / "inner");
    put(dir.path() / "held" / "inner" / "f", "x");
    testing::run_as_nobody([&] {
        testing::LogCapture capture;
        remove::remove_leftover_dir(dir.path() / "held");
        remove::remove_leftover_file(dir.path() / "held" / "inner" / "f");
        auto dir_warnings = capture.with_message("leftover directory was not removed");
        auto file_warnings = capture.with_message("leftover file was not removed");
        // One warning for each call, even though the folder holds several entries that cannot be
        // removed.
        ASSERT_EQ(dir_warnings.size(), 1u);
        ASSERT_EQ(file_warnings.size(), 1u);
        EXPECT_EQ(dir_warnings[0].target, "nimbrel_ostrel::fsutil::remove");
        EXPECT_EQ(dir_warnings[0].field("path"), (dir.path() / "held").string());
        EXPECT_EQ(file_warnings[0].field("error"), "Permission denied (os error 13)");
    });
    // Looked up after the switch back to root, so a missing permission cannot pass for a missing
    // file.
    EXPECT_TRUE(fs::exists(dir.path() / "held" / "inner" / "f"));
}

}  // namespace
}  // namespace ostrel::fsutil
