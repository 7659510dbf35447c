// Daily log files and the queue in front of them.
//
// `DailyFile` appends to "ostrel.YYYY-MM-DD.log" (UTC date) in one folder and starts a new
// file with the first line written on a new UTC day. Whenever it opens a file it first
// prunes the folder: of the regular files whose names begin with "ostrel" and end with "log"
// (daily files and crash reports alike) the oldest are deleted until fewer than seven remain.
// A day's file grows to at most `limit` bytes (kMaxLogFileBytes): the line that would pass it
// is replaced by "log file limit of {limit} bytes reached; lines are dropped until the next
// UTC day", and the day's later lines are dropped.
//
// `LineQueue` owns a `DailyFile` and one background thread that writes queued lines in
// order. Woken by a line, the thread lingers up to kLogLinger (less once kLogLingerLines are
// queued) and then writes all it finds queued at once: a busy process pays one wake-up and one
// write per batch, not per line. The queue holds at most `capacity` lines; a full queue makes
// the pushing thread wait, so no line is dropped.
//
// `LazyLineQueue` opens the file and starts the queue on first use, so a process that never
// logs (`--version`, help, a credential helper run) scans no folder and starts no thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrel::obs {

inline constexpr std::size_t kMaxLogFiles = 7;
inline constexpr std::size_t kLogQueueCapacity = 128'000;
inline constexpr std::uint64_t kMaxLogFileBytes = 64ull << 20;
inline constexpr std::chrono::milliseconds kLogLinger{5};
inline constexpr std::size_t kLogLingerLines = 512;

// "ostrel.2026-12-15.log" for a time on that UTC day.
std::string daily_file_name(std::chrono::system_clock::time_point time);

// What pruning knows of one candidate file.
struct LogFileAge {
    std::string name;
    std::optional<std::int64_t> birth_ns;  // creation time where the file system records it
    std::int64_t modified_ns = 0;
};

// Oldest first: by creation time when every file has one, else by modification time;
// ties by modification time, then by name.
void sort_oldest_first(std::vector<LogFileAge>& files);

// Deletes the oldest log files of `folder` until fewer than `kMaxLogFiles` remain. A file
// that cannot be deleted is reported on standard error and skipped.
void prune_log_files(const std::filesystem::path& folder);

class DailyFile {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Prunes the folder and opens (or creates) today's file for appending.
    static std::expected<DailyFile, std::error_code> open(std::filesystem::path folder,
                                                          Clock clock = std::chrono::system_clock::now,
                                                          std::uint64_t limit = kMaxLogFileBytes);

    DailyFile(DailyFile&& other) noexcept;
    DailyFile& operator=(DailyFile&&) = delete;
    DailyFile(const DailyFile&) = delete;
    ~DailyFile();

    // Appends `text` (lines with their line ends), rolling to a new day's file first when
    // the UTC date has changed. A file that cannot be opened on a new day is reported on
    // standard error and the old one kept until the next day.
    std::expected<void, std::error_code> write(std::string_view text);

    const std::filesystem::path& folder() const { return folder_; }

    // The descriptor lines currently go to (for the crash path, which cannot take locks).
    const std::atomic<int>& descriptor() const { return fd_; }

private:
    DailyFile(std::filesystem::path folder, Clock clock, std::uint64_t limit, std::int64_t day, int fd);

    std::filesystem::path folder_;
    Clock clock_;
    std::uint64_t limit_;
    std::int64_t day_;
    std::atomic<int> fd_;
    std::uint64_t size_ = 0;  // of the current file, as found when opened plus what was written
    bool full_ = false;
};

class LineQueue {
public:
    explicit LineQueue(DailyFile file, std::size_t capacity = kLogQueueCapacity);
    // Writes every queued line, then ends the thread.
    ~LineQueue();
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // Queues one line; waits while the queue is full.
    void push(std::string line);

    // Waits until every line pushed before the call has been written, at most `timeout`;
    // false when the time ran out.
    bool drain(std::chrono::milliseconds timeout);

    // For the crash path, which may only read atomics: lines pushed and written so far, the
    // writer thread's kernel id and the current file descriptor.
    std::uint64_t pushed() const { return pushed_.load(std::memory_order_acquire); }
    std::uint64_t written() const { return written_.load(std::memory_order_acquire); }
    int writer_tid() const { return writer_tid_.load(std::memory_order_acquire); }
    int file_descriptor() const { return file_.descriptor().load(std::memory_order_acquire); }

private:
    void run();
    std::size_t linger_lines() const { return std::min(capacity_, kLogLingerLines); }

    DailyFile file_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable not_empty_, not_full_, progress_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
    bool writer_idle_ = false;
    std::atomic<std::uint64_t> pushed_{0}, written_{0};
    std::atomic<int> writer_tid_{0};
    std::thread thread_;
};

class LazyLineQueue {
public:
    explicit LazyLineQueue(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // The queue, opened by the first call; none when the file could not be opened.
    LineQueue* get();

    // Why the file could not be opened; opens it first when no call has yet.
    std::optional<std::error_code> open_error();

    // The queue if some call has opened it; safe in a signal handler (one atomic load).
    LineQueue* if_open() const noexcept { return open_.load(std::memory_order_acquire); }

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::once_flag once_;
    std::unique_ptr<LineQueue> queue_;
    std::error_code error_;
    std::atomic<LineQueue*> open_{nullptr};
};

}  // namespace ostrel::obs
