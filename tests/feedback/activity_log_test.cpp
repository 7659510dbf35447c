/*
 * Drives an ActivityLog from its in-memory ring down to the JSON lines on disk. Entries recorded
 * with info, warn or error are readable through recent straight away, while the file installed by
 * install_activity_writer and the subscribers catch up later. A test therefore calls flush before
 * it reads the file, the write failure or whatever its subscribers collected. The file cases
 * prefill activity.jsonl close to its limit, cap its size or swap it for a pipe, so that rollover,
 * failed writes and a stalled disk happen on demand.
 */
#include "feedback/activity_log.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <latch>
#include <numeric>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace ostrel::feedback {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

std::vector<std::uint64_t> ids(const std::vector<LogEntry>& entries) {
    std::vector<std::uint64_t> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
}

std::size_t line_count(const fs::path& path) {
    // Counts line ends, so a last line cut off before its newline is not counted, and the zero
    // bytes of a file's hole add nothing.
    auto text = read_file(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The length of the file line of an entry like the next one recorded (ids and times of the
// same width), line end included.
std::uint64_t line_bytes(std::uint64_t id, std::string_view line) {
    // The level is fixed to Info, so the result only fits lines recorded with log.info; "warn"
    // happens to be as long, "error" is a byte longer.
    LogEntry entry{id, unix_now().seconds, ActivityLevel::Info, std::string(line)};
    return nlohmann::ordered_json(entry).dump().size() + 1;
}

TEST(ActivityLog, RingKeepsTheNewestThousand) {
    ActivityLog log;
    // One entry more than the ring holds: entry 1 drops out, and the ids of the others do not
    // shift.
    for (int i = 1; i <= 1001; ++i) log.info("entry " + std::to_string(i));
    auto all = log.recent(2000);
    ASSERT_EQ(all.size(), 1000u);
    EXPECT_EQ(all.front().id, 2u);
    EXPECT_EQ(all.front().line, "entry 2");
    EXPECT_EQ(all.back().id, 1001u);
    // The newest entries are picked but returned oldest first.
    EXPECT_EQ(ids(log.recent(2)), (std::vector<std::uint64_t>{1000, 1001}));
    EXPECT_TRUE(log.recent(0).empty());
}

TEST(ActivityLog, EntriesAreCompactJsonLinesAndReachSubscribersInOrder) {
    TempDir dir;
    ActivityLog log;
    ASSERT_TRUE(install_activity_writer(log, dir / "logs"));
    std::vector<std::string> seen;
    // Two subscribers show that each entry reaches both, in the order they subscribed, before the
    // next entry is handed out.
    log.subscribe([&](const LogEntry& e) { seen.push_back("first " + e.line); });
    log.subscribe([&](const LogEntry& e) { seen.push_back("second " + e.line); });

    auto before = unix_now().seconds;
    log.info("synced \"all\"");
    log.warn("slow");
    log.error("failed");
    auto after = unix_now().seconds;
    log.flush();

    EXPECT_EQ(seen, (std::vector<std::string>{"first synced \"all\"", "second synced \"all\"", "first slow",
                                              "second slow", "first failed", "second failed"}));
    auto entries = log.recent(3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_GE(entries[0].ts_unix, before);
    EXPECT_LE(entries[2].ts_unix, after);
    // The doubled braces are fmt's escape for literal JSON braces; the times come from the ring,
    // so file and ring must agree on them.
    auto expected = fmt::format(R"({{"id":1,"ts_unix":{},"level":"info","line":"synced \"all\""}})"
                                "\n"
                                R"({{"id":2,"ts_unix":{},"level":"warn","line":"slow"}})"
                                "\n"
                                R"({{"id":3,"ts_unix":{},"level":"error","line":"failed"}})"
                                "\n",
                                entries[0].ts_unix, entries[1].ts_unix, entries[2].ts_unix);
    EXPECT_EQ(read_file(dir / "logs" / "activity.jsonl"), expected);
    EXPECT_FALSE(activity_write_failure(log));
}

// The last bytes of a file (the files here are 10 MiB, mostly a hole).
std::string tail_of(const fs::path& path, std::size_t n) {
    auto text = read_file(path);
    // The min keeps the subtraction from wrapping when the file is shorter than n.
    return text.substr(text.size() - std::min(n, text.size()));
}

TEST(ActivityLog, RollsOverWhenTheCountReachesTheLimit) {
    struct Case {
        std::int64_t short_by;  // bytes the line leaves to the limit (negative: goes past it)
        bool rolls;
    };
    // With a limit L the file would end at L, L - 1 and L + 40 bytes. Reaching the limit exactly
    // is enough to roll, and one byte less is not.
    const Case cases[] = {{0, true}, {1, false}, {-40, true}};
    for (const auto& c : cases) {
        TempDir dir;
        auto path = dir / "activity.jsonl";
        auto rolled = dir / "activity.jsonl.1";
        // A roll replaces this older generation; without a roll its text must survive.
        testing::write_file(rolled, "older generation\n");
        testing::write_file(path, "");
        // For -40 the cast wraps to 2^64 - 40, and subtracting that wraps back to the limit plus
        // 40.
        auto size_after = kActivityRollBytes - static_cast<std::uint64_t>(c.short_by);
        // Grows the empty file to just the size at which the line "reaching" ends at size_after.
        fs::resize_file(path, size_after - line_bytes(1, "reaching"));
        ActivityLog log;
        ASSERT_TRUE(install_activity_writer(log, dir.path()));
        log.info("reaching");
        log.flush();

        if (c.rolls) {
            // The line went to the old file, which became the older generation.
            EXPECT_EQ(fs::file_size(rolled), size_after) << c.short_by;
            EXPECT_TRUE(tail_of(rolled, 20).ends_with("\"line\":\"reaching\"}\n")) << c.short_by;
            EXPECT_EQ(fs::file_size(path), 0u);
            // The entry after the roll opens the new file, and its id carries on at 2.
            log.info("next");
            log.flush();
            EXPECT_EQ(fs::file_size(path), line_bytes(2, "next"));
        } else {
            EXPECT_EQ(read_file(rolled), "older generation\n");
            EXPECT_EQ(fs::file_size(path), size_after);
        }
        EXPECT_FALSE(activity_write_failure(log));
    }
}

TEST(ActivityLog, ConcurrentWritersRollOnceAndLoseNothing) {
    TempDir dir;
    auto path = dir / "activity.jsonl";
    testing::write_file(path, "");
    // About half of the lines below fit before the limit, so the crossing happens while
    // every thread is appending.
    fs::resize_file(path, kActivityRollBytes - 1000 * line_bytes(1000, "concurrent"));
    // The 2000 short lines together are far below the limit, so only one roll can happen. A second
    // would replace the first rolled file and its lines would be missing from the sum.
    ActivityLog log;
    ASSERT_TRUE(install_activity_writer(log, dir.path()));
    // A plain vector without a lock: it relies on entries being handed over one at a time, and it
    // is read only after flush.
    std::vector<std::uint64_t> delivered;
    log.subscribe([&](const LogEntry& e) { delivered.push_back(e.id); });
    constexpr int kThreads = 8, kEach = 250;
    // Holds the threads until all eight exist, so that their appends overlap.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) log.info("concurrent");
        });
    for (auto& t : threads) t.join();
    log.flush();

    EXPECT_EQ(line_count(path) + line_count(dir / "activity.jsonl.1"), std::size_t{kThreads * kEach});
    EXPECT_FALSE(activity_write_failure(log));
    // Every entry reached the subscriber once, in id order, though eight threads recorded.
    std::vector<std::uint64_t> expected(kThreads * kEach);
    // Comparing with 1 to 2000 catches a lost, a repeated and a misplaced id alike.
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(delivered, expected);
}

TEST(ActivityLog, SecondWriterIsRefusedAndTheFirstStays) {
    TempDir dir;
    ActivityLog log;
    ASSERT_TRUE(install_activity_writer(log, dir / "a"));
    // The error names the refused path, not the one in use.
    auto second = install_activity_writer(log, dir / "b");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "activity writer already installed for " + (dir / "b" / "activity.jsonl").string());
    log.info("kept");
    log.flush();
    EXPECT_EQ(line_count(dir / "a" / "activity.jsonl"), 1u);
    EXPECT_EQ(line_count(dir / "b" / "activity.jsonl"), 0u);

    auto unresolved = install_activity_writer(ActivityLog{}, std::nullopt);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().text(), "activity log path unresolvable");
}

// Makes every write that grows a file fail with "File too large" while it lives.
class FileSizeLimit {
public:
    FileSizeLimit() {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // SIGXFSZ ends the process by default; ignored, it lets the write return the error that
        // the test wants to see.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit drops to 0. The hard limit stays, so an unprivileged process can
        // raise the soft one again.
        limit.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit covers the whole process, so the object should live briefly. It is lifted before
    // the signal's old handling returns, so no write meets the limit with the default action in
    // force.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST(ActivityLog, AnEntryThatCannotBeWrittenIsKeptAsAnError) {
    TempDir dir;
    ActivityLog log;
    ASSERT_TRUE(install_activity_writer(log, dir.path()));
    std::vector<LogEntry> delivered;
    log.subscribe([&](const LogEntry& e) { delivered.push_back(e); });
    {
        FileSizeLimit limit;
        log.info("signed in");
        // Must stay inside the block: the write may come after info returns, and by then the limit
        // could be gone.
        log.flush();
    }
    // The byte 0xff is not valid UTF-8, so here the JSON encoding throws before anything is
    // written.
    log.warn("bad \xff byte");
    log.flush();

    auto path = (dir / "activity.jsonl").string();
    const std::string first = "activity log " + path + ": File too large";
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].level, ActivityLevel::Error);
    EXPECT_EQ(delivered[0].line, first + "; event was not persisted: signed in");
    // The ring holds the rewritten error entry as well, not the original info one.
    EXPECT_EQ(log.recent(2)[0], delivered[0]);
    EXPECT_EQ(delivered[1].level, ActivityLevel::Error);
    EXPECT_TRUE(delivered[1].line.starts_with("activity log " + path + ": [json.exception.type_error.316]"))
        << delivered[1].line;
    EXPECT_TRUE(delivered[1].line.ends_with("; event was not persisted: bad \xff byte"));

    auto failure = activity_write_failure(log);
    ASSERT_TRUE(failure);
    // The failure kept is the latest one, from the encoding, not the earlier size limit.
    EXPECT_EQ(failure->text() + "; event was not persisted: bad \xff byte", delivered[1].line);
    EXPECT_EQ(line_count(dir / "activity.jsonl"), 0u);
}

TEST(ActivityLog, RecordingDoesNotWaitForTheFile) {
    TempDir dir;
    const auto path = dir / "activity.jsonl";
    // A pipe nobody reads yet stands for a disk that has stopped: a write into it blocks once
    // its 64 KiB are full.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opening without blocking returns though no writer exists yet, and having a reader lets the
    // log open the pipe for writing.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ActivityLog log;
    ASSERT_TRUE(install_activity_writer(log, dir.path()));
    std::vector<std::uint64_t> delivered;
    log.subscribe([&](const LogEntry& e) { delivered.push_back(e.id); });

    // About 300 KiB of lines: recorded and in the ring while the pipe holds a fifth of them.
    constexpr std::uint64_t kEntries = 4000;
    for (std::uint64_t i = 0; i < kEntries; ++i) log.info("an entry of some length to fill the pipe");
    // Reached with nobody reading the pipe; if info waited for the write, the loop above would
    // hang instead.
    EXPECT_EQ(log.recent(1).at(0).id, kEntries);

    // The disk comes back: everything arrives, in order, in the file and at the subscriber.
    std::string text;
    // Needs its own thread, because flush holds this one until the lines have been written.
    std::thread drain([&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // blocking from here on
        char buffer[65536];
        std::size_t lines = 0;
        // Stops at the line count, since a pipe gives end of file only once its writers have
        // closed it.
        while (lines < kEntries) {
            const auto n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        }
        ::close(fd);
    });
    log.flush();
    drain.join();
    ::close(reader);
    EXPECT_EQ(static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')), kEntries);
    EXPECT_TRUE(text.starts_with(R"({"id":1,)")) << text.substr(0, 80);
    std::vector<std::uint64_t> expected(kEntries);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(delivered, expected);
    EXPECT_FALSE(activity_write_failure(log));
}

}  // namespace
}  // namespace ostrel::feedback
