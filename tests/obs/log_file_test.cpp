/*
 * Exercises the daily log file and the queue in front of it on real files in temporary folders.
 * Most cases hand DailyFile::open a clock of their own, so a test picks the day or moves it past
 * midnight, then compares folder listings and file contents. Pruning depends on file age, which is
 * why the folders are filled with files of set modification times before opening. The queue cases
 * move an opened file into a LineQueue and read it back only after the queue has been destroyed or
 * drained.
 */
#include "obs/log_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_dir.hpp"

namespace ostrel::obs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const system_clock::time_point kDec15 = sys_days{year{2026} / 12 / 15} + hours{6};

// Sorted because a directory iterator gives no particular order, while the tests compare whole
// lists.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Creates the files in the order given (so creation times ascend) with modification times a
// day apart, the first one oldest.
void create_aged(const fs::path& dir, std::initializer_list<std::string_view> names) {
    // Starting thirty days back keeps the stamps of a short list well in the past, older than
    // those of a file the test opens itself.
    auto when = fs::file_time_type::clock::now() - days{30};
    for (auto name : names) {
        write_file(dir / name, "old\n");
        // Set after the write, which would otherwise move the modification time back to now.
        fs::last_write_time(dir / name, when);
        when += days{1};
    }
}

TEST(LogFiles, OldestFirstByCreationThenModificationThenName) {
    struct Case {
        std::vector<LogFileAge> files;
        std::vector<std::string> order;
    };
    // Each file is name, creation time, modification time. The last row shows that one missing
    // creation time puts the whole list on modification times. Compared pair by pair, c comes
    // before b and b before a by modification, yet a comes before c by creation: a cycle that no
    // sort order can satisfy.
    std::vector<Case> cases = {
        {{{"b", 1, 20}, {"a", 2, 10}}, {"b", "a"}},                       // creation time decides
        {{{"b", std::nullopt, 20}, {"a", 2, 10}}, {"a", "b"}},            // one lacks it: modification time
        {{{"b", 5, 20}, {"a", 5, 10}}, {"a", "b"}},                       // same creation: modification
        {{{"b", std::nullopt, 7}, {"a", std::nullopt, 7}}, {"a", "b"}},   // then the name
        {{{"c", 3, 1}, {"b", std::nullopt, 2}, {"a", 1, 3}}, {"c", "b", "a"}},
    };
    for (auto& c : cases) {
        sort_oldest_first(c.files);
        std::vector<std::string> got;
        for (const auto& f : c.files) got.push_back(f.name);
        EXPECT_EQ(got, c.order);
    }
}

TEST(LogFiles, OpeningOnANewDayPrunesToSevenWithTheNewFile) {
    TempDir dir;
    // Seven old files plus the new day's make eight, one over the limit, so only the oldest,
    // 2026-12-01, has to go.
    create_aged(dir.path(), {"ostrel.2026-12-01.log", "ostrel.2026-12-02.log", "ostrel.2026-12-03.log",
                             "ostrel.2026-12-04.log", "ostrel.2026-12-05.log", "ostrel.2026-12-06.log",
                             "ostrel.2026-12-07.log"});
    write_file(dir / "activity.jsonl", "{}\n");
    write_file(dir / "notes.txt", "x");
    // The folder and the link carry names that fit the pattern but are not regular files, so they
    // must neither count towards the seven nor be removed.
    fs::create_directory(dir / "ostrel.folder.log");
    fs::create_symlink(dir / "notes.txt", dir / "ostrel.link.log");

    auto file = DailyFile::open(dir.path(), [] { return kDec15; });
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("first\n"));

    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"activity.jsonl", "notes.txt", "ostrel.2026-12-02.log", "ostrel.2026-12-03.log",
                                        "ostrel.2026-12-04.log", "ostrel.2026-12-05.log", "ostrel.2026-12-06.log",
                                        "ostrel.2026-12-07.log", "ostrel.2026-12-15.log", "ostrel.folder.log",
                                        "ostrel.link.log"}));
    EXPECT_EQ(read_file(dir / "ostrel.2026-12-15.log"), "first\n");
}

TEST(LogFiles, CrashReportsCountAndArePrunedLikeDailyFiles) {
    TempDir dir;
    // The crash report is created first and so is the oldest. With the new daily file there are
    // eight, and the report goes while 2026-12-08 stays.
    create_aged(dir.path(), {"ostrel-crash-20261130T101010Z.log", "ostrel.2026-12-08.log", "ostrel.2026-12-09.log",
                             "ostrel.2026-12-10.log", "ostrel.2026-12-11.log", "ostrel.2026-12-12.log",
                             "ostrel.2026-12-13.log"});
    // Nothing is written here: opening alone creates the day's file and prunes, which the count of
    // seven below relies on.
    ASSERT_TRUE(DailyFile::open(dir.path(), [] { return kDec15; }));
    EXPECT_FALSE(fs::exists(dir / "ostrel-crash-20261130T101010Z.log"));
    EXPECT_TRUE(fs::exists(dir / "ostrel.2026-12-08.log"));
    EXPECT_EQ(names_in(dir.path()).size(), 7u);
}

TEST(LogFiles, TodaysFileIsAppendedTo) {
    TempDir dir;
    write_file(dir / "ostrel.2026-12-15.log", "earlier\n");
    auto file = DailyFile::open(dir.path(), [] { return kDec15; });
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("later\n"));
    EXPECT_EQ(read_file(dir / "ostrel.2026-12-15.log"), "earlier\nlater\n");
}

TEST(LogFiles, FirstLineAfterUtcMidnightStartsTheNextFileAndPrunes) {
    TempDir dir;
    // These six and the file for the 15th make exactly seven, so opening removes nothing. The file
    // for the 16th is the eighth and pushes out 2026-12-09.
    create_aged(dir.path(), {"ostrel.2026-12-09.log", "ostrel.2026-12-10.log", "ostrel.2026-12-11.log",
                             "ostrel.2026-12-12.log", "ostrel.2026-12-13.log", "ostrel.2026-12-14.log"});
    auto now = sys_days{year{2026} / 12 / 15} + hours{23} + minutes{59} + seconds{59};
    // The clock reads `now` by reference, so changing the variable moves the file's time. Two
    // seconds after 23:59:59 is 00:00:01 on the 16th.
    auto file = DailyFile::open(dir.path(), [&] { return now; });
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("before midnight\n"));
    now += seconds{2};
    ASSERT_TRUE(file->write("after midnight\n"));

    EXPECT_EQ(read_file(dir / "ostrel.2026-12-15.log"), "before midnight\n");
    EXPECT_EQ(read_file(dir / "ostrel.2026-12-16.log"), "after midnight\n");
    EXPECT_FALSE(fs::exists(dir / "ostrel.2026-12-09.log"));
    EXPECT_EQ(names_in(dir.path()).size(), 7u);
}

// The day's file stops at its limit, counting what it held when opened, with one line saying
// so; the next day's file starts afresh.
TEST(LogFiles, ADaysFileStopsAtItsLimitUntilTheNextDay) {
    TempDir dir;
    write_file(dir / "ostrel.2026-12-15.log", "earlier\n");
    auto now = kDec15;
    // With a limit of 20, the 8 bytes already there and the 11 of the first line make 19 and fit.
    // The next 8 would make 27, so the notice is written in their place, itself going past the
    // limit. Later lines that day leave no trace, yet write still reports success for them.
    auto file = DailyFile::open(dir.path(), [&] { return now; }, 20);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("0123456789\n"));
    ASSERT_TRUE(file->write("dropped\n"));
    ASSERT_TRUE(file->write("also dropped\n"));
    now += days{1};
    ASSERT_TRUE(file->write("next day\n"));

    EXPECT_EQ(read_file(dir / "ostrel.2026-12-15.log"),
              "earlier\n0123456789\nlog file limit of 20 bytes reached; lines are dropped until the next UTC day\n");
    EXPECT_EQ(read_file(dir / "ostrel.2026-12-16.log"), "next day\n");
}

TEST(LogFiles, MissingFolderFailsToOpen) {
    TempDir dir;
    // Opening does not create the folder; whoever sets logging up has to do that first.
    auto file = DailyFile::open(dir / "absent");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), std::errc::no_such_file_or_directory);
}

TEST(LogQueue, AFullQueueMakesThePusherWaitAndDropsNothing) {
    TempDir dir;
    constexpr int kLines = 2000;
    std::string expected;
    {
        auto file = DailyFile::open(dir.path(), [] { return kDec15; });
        ASSERT_TRUE(file);
        // A capacity of one makes the loop run into a full queue, so push has to block instead of
        // dropping. The file is read after the inner scope, so the queue's destructor must have
        // written whatever was still pending.
        LineQueue queue(std::move(*file), 1);
        for (int i = 0; i < kLines; ++i) {
            auto line = "line " + std::to_string(i) + "\n";
            expected += line;
            queue.push(line);
        }
    }
    EXPECT_EQ(read_file(dir / "ostrel.2026-12-15.log"), expected);
}

TEST(LogQueue, DrainWaitsForEveryLinePushedBefore) {
    TempDir dir;
    auto file = DailyFile::open(dir.path(), [] { return kDec15; });
    ASSERT_TRUE(file);
    // This queue is still alive when the file is read, so drain and not the destructor has to get
    // the lines there.
    LineQueue queue(std::move(*file));
    for (int i = 0; i < 100; ++i) queue.push("x\n");
    // The minute is an upper bound for a slow machine; drain returns true once the lines are
    // written.
    ASSERT_TRUE(queue.drain(minutes{1}));
    EXPECT_EQ(queue.written(), 100u);
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "x\n";
    EXPECT_EQ(read_file(dir / "ostrel.2026-12-15.log"), expected);
}

}  // namespace
}  // namespace ostrel::obs
