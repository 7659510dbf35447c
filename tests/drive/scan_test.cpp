// The Drive folder scan and the content hash on real trees under a temporary folder.
#include "drive/scan.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::drive::scan {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file_in;

// Shared by the entries built below. scan_entry_for dereferences the parse result unchecked, so
// this text must stay a parseable revision id.
constexpr const char* kScanRev = "33333333-3333-4333-8333-333333333333";

// Keeps the order list_files returned, so callers can check sorting as well as content. A failed
// listing records a test failure and gives an empty vector, so a test that expects no paths still
// fails on an error.
std::vector<std::string> scanned_paths(const fs::path& folder) {
    auto files = list_files(folder);
    EXPECT_TRUE(files) << files.error().text();
    std::vector<std::string> paths;
    if (files)
        for (const auto& file : *files) paths.push_back(file.rel_path);
    return paths;
}

// Sets access and modification time to the same whole second, as utimbuf holds no fraction.
// ASSERT_EQ returns from this helper alone, so a test carries on after a failure here.
void set_mtime(const fs::path& path, std::int64_t seconds) {
    const struct utimbuf times{static_cast<time_t>(seconds), static_cast<time_t>(seconds)};
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// An entry that matches the file on disk as it is now.
run::DriveEntryState scan_entry_for(const fs::path& path, std::string_view content) {
    // Time and size are taken from the disk but the hash from `content`, so pass exactly the bytes
    // that were written, and set the mtime before calling.
    const auto stat = stat_file(path);
    EXPECT_TRUE(stat);
    return run::DriveEntryState{std::nullopt, *identifiers::DocumentRevisionId::parse(kScanRev),
                                *identifiers::ContentHash::parse(sha256_hex(content)), stat->mtime_unix, stat->size};
}

// hash::hash_file, counting the files it was asked to read.
struct CountingHasher {
    // Keyed by bare file name, so files of the same name in two folders would share one count.
    std::map<std::string, int> calls;
    // The returned function holds `this`, so the CountingHasher must outlive it. The count goes up
    // before the read, which means a failed read is counted too.
    Hasher hasher() {
        return [this](const fs::path& path) {
            ++calls[path.filename().string()];
            return hash::hash_file(path);
        };
    }
};

// Writes each path as a real file and compares the listing with the cases marked as listed, then
// asks is_ignored_name directly.
TEST(DriveScan, NameRuleKeepsSystemAndTemporaryFilesOut) {
    struct NameCase {
        std::string path;
        bool listed;
    };
    // Near misses sit beside the ignored names: `.TMP` is ignored whatever its case, but `tmp` has
    // no extension and `plan.tmpl` a longer one. A tilde in the middle of a name does no harm. An
    // ignored folder name, as in `archive.tmp/inner.txt`, hides what is inside it.
    const std::vector<NameCase> cases = {
        {"Report.TMP", false},        {"~$Budget.xlsx", false},      {"notes.txt~", false},
        {".hidden", false},           {".git/config", false},        {"download.CRDOWNLOAD", false},
        {"archive.tmp/inner.txt", false}, {".drive-state.json", false}, {"README", true},
        {"tmp", true},                {"plan.tmpl", true},           {"a~b.txt", true},
        {"x$~.txt", true},            {"docs/Über.md", true},
    };
    TempDir dir;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        write_file_in(dir / c.path, c.path);
        if (c.listed) expected.push_back(c.path);
    }
    // std::string compares bytes as unsigned values, which is the order the listing has to have,
    // so `README` comes before `a~b.txt`.
    std::ranges::sort(expected);
    EXPECT_EQ(scanned_paths(dir.path()), expected);
    // Checks the first path component alone, `.git` for `.git/config`. That suffices because every
    // ignored nested case has its ignored name in that component.
    for (const auto& c : cases) EXPECT_EQ(is_ignored_name(fs::path(c.path).begin()->string()), !c.listed) << c.path;
}

// Mixes regular files with links, a pipe and empty folders; just the regular files with allowed
// names may come back.
TEST(DriveScan, ListingSkipsLinksAndSortsBytewise) {
    TempDir dir;
    write_file_in(dir / "b/a.txt", "a");
    write_file_in(dir / "b-c.txt", "bc");
    write_file_in(dir / "B.txt", "B");
    write_file_in(dir / "deep/er/still/file.md", "deep");
    // The name rule drops `.keep`, so this folder adds nothing to the listing, just like the truly
    // empty one.
    write_file_in(dir / "empty-folder/.keep", "");
    fs::create_directory(dir / "really-empty");
    fs::create_symlink(dir / "b/a.txt", dir / "link-to-file.txt");
    fs::create_symlink(dir / "b", dir / "link-to-folder");
    fs::create_symlink("missing-target", dir / "dangling.txt");
    // Opening a pipe for reading normally blocks until a writer appears, so a listed pipe could
    // hang the hashing step.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

    const auto files = list_files(dir.path());
    ASSERT_TRUE(files) << files.error().text();
    std::vector<std::string> paths;
    for (const auto& file : *files) paths.push_back(file.rel_path);
    // `B` (0x42) sorts before `b` (0x62), and `b-c.txt` before `b/a.txt` because `-` (0x2D) is
    // below `/` (0x2F). Comparing component by component would put folder `b` first.
    EXPECT_EQ(paths, (std::vector<std::string>{"B.txt", "b-c.txt", "b/a.txt", "deep/er/still/file.md"}));
    // Index 2 is `b/a.txt` in the order checked above.
    EXPECT_EQ(files->at(2).abs_path, dir / "b" / "a.txt");
    EXPECT_EQ(files->at(2).size, 1u);
    EXPECT_EQ(files->at(2).mtime_unix, stat_file(dir / "b/a.txt")->mtime_unix);
}

TEST(DriveScan, NonUtf8NameIsSkippedWithAWarningNamingItsFolder) {
    TempDir dir;
    write_file_in(dir / "sub/good.txt", "g");
    // The bytes 0xFF and 0xFE cannot occur in valid UTF-8, so this name has no text form to use as
    // a relative path.
    write_file_in(dir / "sub" / std::string("bad-\xff\xfe.txt"), "b");
    // The capture has to exist before the scan runs, or the warning would be missed.
    testing::LogCapture capture;
    EXPECT_EQ(scanned_paths(dir.path()), (std::vector<std::string>{"sub/good.txt"}));
    const auto warned = capture.with_message("drive skips a file whose name is not UTF-8");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, obs::Level::Warn);
    EXPECT_EQ(warned[0].field("dir"), (dir / "sub").string());
}

// A drive folder that does not exist, or is a plain file, lists as empty and not as an error;
// scanned_paths would record a failure if an error came back.
TEST(DriveScan, MissingOrNonFolderDriveIsEmpty) {
    TempDir dir;
    EXPECT_TRUE(scanned_paths(dir / "never-made").empty());
    write_file_in(dir / "a-file", "x");
    EXPECT_TRUE(scanned_paths(dir / "a-file").empty());
}

// Inside means below the folder by whole components, without resolving dots.
// `/home/u/Drives/a.txt` shares the text prefix but is outside, the folder itself has no relative
// path, and a path with `.` or `..` is refused even where it would lead back inside.
TEST(DriveScan, RelativePathOnlyStrictlyInside) {
    const fs::path drive = "/home/u/Drive";
    const std::vector<std::pair<fs::path, std::optional<std::string>>> cases = {
        {"/home/u/Drive/a.txt", "a.txt"},
        {"/home/u/Drive/sub/deeper/b.md", "sub/deeper/b.md"},
        {"/home/u/Drive", std::nullopt},
        {"/home/u/Drive/", std::nullopt},
        {"/home/u/Drives/a.txt", std::nullopt},
        {"/home/u/other/a.txt", std::nullopt},
        {"/home/u/Drive/../secret", std::nullopt},
        {"/home/u/Drive/./a.txt", std::nullopt},
        {"relative/a.txt", std::nullopt},
        {"/home/u/Drive/bad-\xff", std::nullopt},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(relative_path(drive, path), expected) << path;
    // A trailing slash on the drive folder must not change the result.
    EXPECT_EQ(relative_path("/home/u/Drive/", "/home/u/Drive/a/b"), "a/b");
}

// Needs root so that the listing can run as a user who is refused entry to a root-owned folder;
// root itself would not be refused.
TEST(DriveScan, ScanErrorsAreNotSkipped) {
    OSTREL_REQUIRE_ROOT();
    TempDir dir;
    write_file_in(dir / "drive/shut/inside.txt", "x");
    // Opens the outer folders to everyone, so that `shut` is the folder that refuses and the path
    // in the error can be checked.
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(dir / "drive", fs::perms::all);
    ::chmod((dir / "drive/shut").c_str(), 0700);
    testing::run_as_nobody([&] {
        const auto files = list_files(dir / "drive");
        ASSERT_FALSE(files);
        const auto* io = files.error().as<DriveError::Io>();
        ASSERT_NE(io, nullptr) << files.error().text();
        EXPECT_EQ(io->context, "list");
        EXPECT_EQ(io->path, dir / "drive/shut");
    });
    // Unlike a missing drive folder, a missing single file is an error from stat_file.
    const auto missing = stat_file(dir / "drive/none.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().as<DriveError::Io>()->context, "stat");
}

TEST(DriveHash, StreamsAnyFileAndFailsOnOpen) {
    TempDir dir;
    std::string large;
    // Grows past three full reads plus 17 bytes, so the digest has to be carried over several
    // reads. The changing numbers make a repeated or swapped block alter the result.
    for (int i = 0; large.size() < 3 * hash::kHashReadSize + 17; ++i) large += std::to_string(i * 7919) + ",";
    for (const std::string& content : {std::string(), std::string("one line\n"), large}) {
        write_file_in(dir / "f", content);
        const auto digest = hash::hash_file(dir / "f");
        ASSERT_TRUE(digest) << digest.error().text();
        EXPECT_EQ(digest->sha256, sha256_hex(content));
        EXPECT_EQ(digest->size, content.size());
    }
    EXPECT_EQ(hash::hash_file(dir / "f")->sha256.size(), 64u);
    // Ties sha256_hex to a fixed literal; the comparisons in the loop show just that two ways of
    // hashing agree.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    const auto missing = hash::hash_file(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().as<DriveError::Io>()->context, "open for hashing");
    EXPECT_EQ(missing.error().as<DriveError::Io>()->path, dir / "missing");
}

// Records six files as synced, then alters them in different ways to separate three outcomes: not
// read at all, read and found equal, read and found changed.
TEST(DriveLocalChanges, OnlyMovedMetadataIsHashedAndOnlyNewContentReported) {
    TempDir dir;
    const auto drive = dir / "Drive";
    run::DriveState state;
    const std::map<std::string, std::string> synced = {
        {"same.txt", "unchanged"},   {"sub/same.md", "also unchanged"}, {"touched.txt", "touched only"},
        {"edited.txt", "before"},    {"resized.txt", "short"},          {"deleted.txt", "gone locally"},
    };
    for (const auto& [path, content] : synced) {
        write_file_in(drive / path, content);
        // A fixed time in the past makes any later write stand out by its mtime.
        set_mtime(drive / path, 1700000000);
        state.entries.insert_or_assign(path, scan_entry_for(drive / path, content));
    }
    // The deleted file appears in neither result list below, so local_changes does not report a
    // deletion there.
    fs::remove(drive / "deleted.txt");
    set_mtime(drive / "touched.txt", 1700000100);
    write_file_in(drive / "edited.txt", "after!");  // same size, new time
    write_file_in(drive / "resized.txt", "much longer now");
    set_mtime(drive / "resized.txt", 1700000000);  // new size, same time
    write_file_in(drive / "new.txt", "brand new");
    // A copy to prove that local_changes leaves the state alone; recording the results is up to
    // the caller.
    const auto before = state;

    CountingHasher counting;
    const auto changes = local_changes(drive, state, counting.hasher());
    ASSERT_TRUE(changes) << changes.error().text();
    EXPECT_EQ(state, before);
    // Files whose size and mtime both match their entry are missing from the counts, so they were
    // never opened. The others were read once each.
    EXPECT_EQ(counting.calls, (std::map<std::string, int>{
                                  {"edited.txt", 1}, {"new.txt", 1}, {"resized.txt", 1}, {"touched.txt", 1}}));

    ASSERT_EQ(changes->changed.size(), 3u);
    EXPECT_EQ(changes->changed[0].file.rel_path, "edited.txt");
    EXPECT_EQ(changes->changed[0].sha256, sha256_hex("after!"));
    // `saved` carries the entry the file was compared with, and is empty for a file with no entry,
    // such as `new.txt`.
    EXPECT_EQ(changes->changed[0].saved, state.entries.at("edited.txt"));
    EXPECT_EQ(changes->changed[1].file.rel_path, "new.txt");
    EXPECT_EQ(changes->changed[1].sha256, sha256_hex("brand new"));
    EXPECT_EQ(changes->changed[1].saved, std::nullopt);
    EXPECT_EQ(changes->changed[2].file.rel_path, "resized.txt");
    EXPECT_EQ(changes->changed[2].file.size, 15u);
    // A settled file has a new time but the recorded hash, so all the caller has to store is the
    // new mtime.
    ASSERT_EQ(changes->settled.size(), 1u);
    EXPECT_EQ(changes->settled[0].rel_path, "touched.txt");
    EXPECT_EQ(changes->settled[0].mtime_unix, 1700000100);

    // Recorded afresh, the touched file is not read again.
    state.entries.at("touched.txt").mtime_unix = changes->settled[0].mtime_unix;
    CountingHasher again;
    ASSERT_TRUE(local_changes(drive, state, again.hasher()));
    EXPECT_EQ(again.calls.count("touched.txt"), 0u);
    EXPECT_EQ(again.calls.count("same.txt"), 0u);
}

TEST(DriveLocalChanges, UnreadableChangedFileFailsTheScan) {
    OSTREL_REQUIRE_ROOT();
    TempDir dir;
    const auto drive = dir / "Drive";
    write_file_in(drive / "open.txt", "fine");
    write_file_in(drive / "locked.txt", "private");
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(drive, fs::perms::all);
    ::chmod((drive / "open.txt").c_str(), 0644);
    ::chmod((drive / "locked.txt").c_str(), 0600);
    run::DriveState state;
    // An unreadable file that has not changed is never opened, so it does not fail the scan.
    state.entries.insert_or_assign("locked.txt", scan_entry_for(drive / "locked.txt", "private"));
    // `open.txt` has no entry, so it is hashed and is the one change. `locked.txt` needs just its
    // metadata, which can be read without permission to open the file.
    testing::run_as_nobody([&] {
        const auto unchanged = local_changes(drive, state);
        ASSERT_TRUE(unchanged) << unchanged.error().text();
        EXPECT_EQ(unchanged->changed.size(), 1u);
    });
    // Moving the recorded time back a second makes the file look changed without touching it. It
    // must now be opened, and that one refusal fails the whole call instead of dropping the file.
    state.entries.at("locked.txt").mtime_unix -= 1;
    testing::run_as_nobody([&] {
        const auto changes = local_changes(drive, state);
        ASSERT_FALSE(changes);
        const auto* io = changes.error().as<DriveError::Io>();
        ASSERT_NE(io, nullptr) << changes.error().text();
        EXPECT_EQ(io->context, "open for hashing");
        EXPECT_EQ(io->path, drive / "locked.txt");
    });
}

TEST(DriveLocalChanges, RecordedMtimeLeavesTheSecondOfRecordingUnsettled) {
    using std::chrono::seconds;
    const auto at = [](std::int64_t s, int ms) {
        return std::chrono::system_clock::time_point(seconds(s) + std::chrono::milliseconds(ms));
    };
    // The mtime is kept when it lies before the whole second of the clock: ...04 against ...05.000
    // stays, while ...05 against ...05.999 becomes 0. A recorded 0 differs from the file's real
    // time, so the next scan hashes it.
    const std::vector<std::tuple<std::int64_t, std::chrono::system_clock::time_point, std::int64_t>> cases = {
        {1700000000, at(1700000005, 0), 1700000000},  // written well before: kept
        {1700000004, at(1700000005, 0), 1700000004},  // the second before: kept
        {1700000005, at(1700000005, 999), 0},         // the same second: may still change unseen
        {1700000009, at(1700000005, 0), 0},           // later than the clock
    };
    for (const auto& [mtime, now, expected] : cases)
        EXPECT_EQ(recorded_mtime(FileStat{mtime, 10}, now), expected) << mtime;

    // The fault it prevents: rewritten in the second it was recorded, same size, the file
    // would look settled; recorded as 0 it is hashed and found changed.
    TempDir dir;
    write_file_in(dir / "Drive/fast.txt", "v1");
    set_mtime(dir / "Drive/fast.txt", 1700000005);
    run::DriveState state;
    state.entries.insert_or_assign("fast.txt", scan_entry_for(dir / "Drive/fast.txt", "v1"));
    state.entries.at("fast.txt").mtime_unix =
        recorded_mtime(*stat_file(dir / "Drive/fast.txt"), at(1700000005, 100));
    write_file_in(dir / "Drive/fast.txt", "v2");
    // Puts the time back to the same second. As `v1` and `v2` are both two bytes long, size and
    // mtime now look untouched.
    set_mtime(dir / "Drive/fast.txt", 1700000005);
    // The control case: with the plain mtime recorded, the metadata matches and the rewrite goes
    // unseen.
    auto raw = state;
    raw.entries.at("fast.txt").mtime_unix = 1700000005;
    const auto missed = local_changes(dir / "Drive", raw);
    ASSERT_TRUE(missed);
    EXPECT_TRUE(missed->changed.empty()) << "the whole-second time alone cannot see this rewrite";
    const auto changes = local_changes(dir / "Drive", state);
    ASSERT_TRUE(changes);
    ASSERT_EQ(changes->changed.size(), 1u);
    EXPECT_EQ(changes->changed[0].sha256, sha256_hex("v2"));
}

}  // namespace
}  // namespace ostrel::drive::scan
