#include "fsutil/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "fsutil/remove.hpp"
#include "fsutil/unique_name.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::fsutil {
namespace {

using testing::mode_of;
using testing::names_in;
using testing::TempDir;
namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        previous_umask_ = ::umask(022);
        ::chmod(dir_.path().c_str(), 0755);  // reachable for the parts run as nobody
    }
    void TearDown() override { ::umask(previous_umask_); }
    TempDir dir_;
    mode_t previous_umask_ = 0;
};

TEST_F(Files, ReadToStringIfExists) {
    put(dir_.path() / "text", "h\xC3\xA9llo \xF0\x9F\x98\x80");
    put(dir_.path() / "latin1", "caf\xE9");
    put(dir_.path() / "overlong", "\xC0\xAF");
    put(dir_.path() / "surrogate", "\xED\xA0\x80");
    auto text = read_to_string_if_exists(dir_.path() / "text");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::optional<std::string>("h\xC3\xA9llo \xF0\x9F\x98\x80"));
    auto missing = read_to_string_if_exists(dir_.path() / "missing");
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

TEST_F(Files, AtomicWriteReplacesTheTargetAndLeavesOnlyIt) {
    const auto target = dir_.path() / "new" / "deeper" / "file.json";
    ASSERT_TRUE(write_file_atomic(target, "first"));
    ASSERT_TRUE(write_file_atomic(target, std::string("second\0with nul", 15)));
    EXPECT_EQ(slurp(target), std::string("second\0with nul", 15));
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"file.json"});
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_EQ(mode_of(dir_.path() / "new"), 0755u);
}

TEST_F(Files, PrivateWriteMakesOnlyTheNewLeafFolderPrivate) {
    const auto target = dir_.path() / "a" / "b" / "secret";
    ASSERT_TRUE(write_private_file(target, "token"));
    EXPECT_EQ(slurp(target), "token");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(stat_of(target).st_uid, ::geteuid());
    EXPECT_EQ(mode_of(dir_.path() / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(dir_.path() / "a"), 0755u);
}

TEST_F(Files, PrivateWriteOverAReadableFileLeavesItPrivate) {
    const auto target = dir_.path() / "config.toml";
    put(target, "old", 0666);
    ASSERT_TRUE(write_private_file(target, "new"));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
}

// A write that cannot finish (here the file-size limit, as with a full disk) keeps the old
// content and removes its temporary sibling.
TEST_F(Files, FailedWriteKeepsTheOldTargetAndNoTemporaryFile) {
    const auto target = dir_.path() / "state.json";
    put(target, "old");
    const std::string big(64 * 1024, 'x');
    for (auto mode : {WriteMode::Ordinary, WriteMode::Private}) {
        auto previous_signal = ::signal(SIGXFSZ, SIG_IGN);
        rlimit previous{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        rlimit small = previous;
        small.rlim_cur = 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto r = write_atomic_with_mode(target, big, mode);
        ::setrlimit(RLIMIT_FSIZE, &previous);
        ::signal(SIGXFSZ, previous_signal);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().os_code, EFBIG);
        EXPECT_EQ(slurp(target), "old");
        EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"state.json"});
    }
}

TEST_F(Files, RenameFailureRemovesTheTemporaryFile) {
    fs::create_directories(dir_.path() / "target" / "inside");
    auto r = write_file_atomic(dir_.path() / "target", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"target"});
}

TEST_F(Files, WritePrivateFileFor) {
    for (const char* rootless : {"/", ""}) {
        auto r = write_private_file_for(rootless, "x", "S-1-22-1-0");
        ASSERT_FALSE(r) << rootless;
        EXPECT_EQ(r.error().message, "private file has no parent");
    }
    auto bad = write_private_file_for(dir_.path() / "f", "x", "S-1-5-18");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid private-file reader SID");

    const auto cwd = fs::current_path();
    fs::current_path(dir_.path());
    auto bare = write_private_file_for("bare.json", "here", "S-1-22-1-" + std::to_string(::geteuid()));
    fs::current_path(cwd);
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_EQ(slurp(dir_.path() / "bare.json"), "here");
    EXPECT_EQ(mode_of(dir_.path() / "bare.json"), 0600u);
}

TEST_F(Files, WritePrivateFileForAnotherUserGivesItThatOwner) {
    OSTREL_REQUIRE_ROOT();
    const auto target = dir_.path() / "result.json";
    ASSERT_TRUE(write_private_file_for(target, "{}", "S-1-22-1-65534"));
    EXPECT_EQ(stat_of(target).st_uid, testing::kNobody);
    EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(Files, VerifyWritten) {
    put(dir_.path() / "f", "abc");
    EXPECT_TRUE(verify_written(dir_.path() / "f", "abc"));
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
    EXPECT_TRUE(remove_file_if_exists(dir_.path() / "f"));
    fs::create_directory(dir_.path() / "folder");
    auto r = remove_file_if_exists(dir_.path() / "folder");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "remove " + (dir_.path() / "folder").string() + ": Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(dir_.path() / "folder"));
}

TEST_F(Files, CreatePrivateDirAll) {
    const auto existing = dir_.path() / "existing";
    fs::create_directory(existing);
    ::chmod(existing.c_str(), 0755);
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
    EXPECT_EQ(mode_of(elsewhere), 0755u);

    put(dir_.path() / "file", "x");
    auto not_folder = create_private_dir_all(dir_.path() / "file");
    ASSERT_FALSE(not_folder);
    EXPECT_EQ(mode_of(dir_.path() / "file"), 0644u);
}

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

TEST(UniqueName, GivesUpAfterEveryNameIsTaken) {
    std::size_t calls = 0;
    std::set<std::string> seen;
    auto r = create_with_unique_name("/nowhere", ".tmp", [&](const fs::path& p) {
        ++calls;
        const auto name = p.filename().string();
        EXPECT_EQ(name.size(), 10u);
        EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 4),
                  std::string::npos);
        seen.insert(name);
        return std::expected<void, io::Error>(std::unexpected(io::os_error(EEXIST)));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "too many temporary files exist");
    EXPECT_EQ(calls, 65'536u);
    EXPECT_GT(seen.size(), 65'000u);
}

TEST(Remove, LeftoversAreRemovedOrWarnedAbout) {
    TempDir dir;
    testing::LogCapture capture;
    fs::create_directories(dir.path() / "tree" / "sub");
    put(dir.path() / "tree" / "sub" / "f", "x");
    fs::create_symlink(dir.path() / "outside", dir.path() / "tree" / "link");
    put(dir.path() / "outside", "kept");
    remove::remove_leftover_dir(dir.path() / "tree");
    remove::remove_leftover_dir(dir.path() / "never-there");
    remove::remove_leftover_file(dir.path() / "never-there");
    EXPECT_FALSE(fs::exists(dir.path() / "tree"));
    EXPECT_EQ(slurp(dir.path() / "outside"), "kept");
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
        ASSERT_EQ(dir_warnings.size(), 1u);
        ASSERT_EQ(file_warnings.size(), 1u);
        EXPECT_EQ(dir_warnings[0].target, "nimbrel_ostrel::fsutil::remove");
        EXPECT_EQ(dir_warnings[0].field("path"), (dir.path() / "held").string());
        EXPECT_EQ(file_warnings[0].field("error"), "Permission denied (os error 13)");
    });
    EXPECT_TRUE(fs::exists(dir.path() / "held" / "inner" / "f"));
}

}  // namespace
}  // namespace ostrel::fsutil
