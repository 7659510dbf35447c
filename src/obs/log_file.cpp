#include "obs/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "obs/fd_write.hpp"

namespace ostrel::obs {

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::string_view kPrefix = "ostrel";
constexpr std::string_view kSuffix = "log";

std::int64_t day_number(system_clock::time_point t) {
    return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

std::int64_t nanoseconds(const struct statx_timestamp& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// What an open file holds; 0 when it cannot be told.
std::uint64_t size_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::expected<int, std::error_code> open_append(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return fd;
}

}  // namespace

std::string daily_file_name(system_clock::time_point time) {
    std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(time)};
    return fmt::format("{}.{:04}-{:02}-{:02}.{}", kPrefix, static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), kSuffix);
}

void sort_oldest_first(std::vector<LogFileAge>& files) {
    // One key for all files, so the order stays consistent when some lack a creation time.
    bool births = std::all_of(files.begin(), files.end(), [](const LogFileAge& f) { return f.birth_ns.has_value(); });
    auto key = [&](const LogFileAge& f) {
        return std::tuple(births ? *f.birth_ns : f.modified_ns, f.modified_ns, std::string_view(f.name));
    };
    std::sort(files.begin(), files.end(), [&](const LogFileAge& a, const LogFileAge& b) { return key(a) < key(b); });
}

void prune_log_files(const fs::path& folder) {
    std::vector<LogFileAge> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
        struct statx st {};
        if (::statx(AT_FDCWD, it->path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MTIME | STATX_BTIME, &st) != 0 ||
            !S_ISREG(st.stx_mode))
            continue;
        LogFileAge age{name, std::nullopt, nanoseconds(st.stx_mtime)};
        if (st.stx_mask & STATX_BTIME) age.birth_ns = nanoseconds(st.stx_btime);
        files.push_back(std::move(age));
    }
    if (files.size() < kMaxLogFiles) return;
    sort_oldest_first(files);
    auto remaining = files.size();
    for (const auto& f : files) {
        if (remaining < kMaxLogFiles) break;
        auto path = folder / f.name;
        if (::unlink(path.c_str()) == 0) {
            --remaining;
            continue;
        }
        auto err = std::error_code(errno, std::system_category());
        write_stderr(fmt::format("cannot delete old log file {}: {}\n", path.string(), err.message()));
    }
}

DailyFile::DailyFile(fs::path folder, Clock clock, std::uint64_t limit, std::int64_t day, int fd)
    : folder_(std::move(folder)), clock_(std::move(clock)), limit_(limit), day_(day), fd_(fd), size_(size_of(fd)) {}

DailyFile::DailyFile(DailyFile&& other) noexcept
    : folder_(std::move(other.folder_)), clock_(std::move(other.clock_)), limit_(other.limit_), day_(other.day_),
      fd_(other.fd_.exchange(-1)), size_(other.size_), full_(other.full_) {}

DailyFile::~DailyFile() {
    if (int fd = fd_.load(); fd >= 0) ::close(fd);
}

std::expected<DailyFile, std::error_code> DailyFile::open(fs::path folder, Clock clock, std::uint64_t limit) {
    auto now = clock();
    prune_log_files(folder);
    auto fd = open_append(folder / daily_file_name(now));
    if (!fd) return std::unexpected(fd.error());
    return DailyFile(std::move(folder), std::move(clock), limit, day_number(now), *fd);
}

std::expected<void, std::error_code> DailyFile::write(std::string_view text) {
    auto now = clock_();
    if (auto day = day_number(now); day != day_) {
        day_ = day;
        prune_log_files(folder_);
        auto path = folder_ / daily_file_name(now);
        if (auto fd = open_append(path)) {
            ::close(fd_.exchange(*fd));
            size_ = size_of(*fd);
            full_ = false;
        } else {
            write_stderr(fmt::format("cannot open log file {}: {}\n", path.string(), fd.error().message()));
        }
    }
    if (full_) return {};
    std::string notice;
    if (size_ + text.size() > limit_) {
        full_ = true;
        notice = fmt::format("log file limit of {} bytes reached; lines are dropped until the next UTC day\n", limit_);
        text = notice;
    }
    if (!write_all(fd_.load(std::memory_order_relaxed), text))
        return std::unexpected(std::error_code(errno, std::system_category()));
    size_ += text.size();
    return {};
}

LineQueue::LineQueue(DailyFile file, std::size_t capacity)
    : file_(std::move(file)), capacity_(capacity), thread_([this] { run(); }) {}

LineQueue::~LineQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    not_empty_.notify_one();
    thread_.join();
}

void LineQueue::push(std::string line) {
    bool wake;
    {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return queue_.size() < capacity_; });
        queue_.push_back(std::move(line));
        pushed_.fetch_add(1, std::memory_order_release);
        // Wake the writer only when it sleeps, or to end its linger once a batch is full; while
        // it lingers or writes, lines pile up into its next batch.
        wake = std::exchange(writer_idle_, false) || queue_.size() == linger_lines();
    }
    if (wake) not_empty_.notify_one();
}

bool LineQueue::drain(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto target = pushed();
    return progress_.wait_for(lock, timeout, [&] { return written() >= target; });
}

void LineQueue::run() {
    writer_tid_.store(static_cast<int>(::syscall(SYS_gettid)), std::memory_order_release);
    constexpr std::size_t kChunk = 64 * 1024;
    std::deque<std::string> batch;
    std::string chunk;
    bool failing = false;
    auto flush = [&] {
        auto written = file_.write(chunk);
        if (!written && !failing)
            write_stderr(fmt::format("cannot write log file in {}: {}\n", file_.folder().string(),
                                     written.error().message()));
        failing = !written;
        chunk.clear();
    };
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!stopping_ && queue_.empty()) {
            writer_idle_ = true;
            not_empty_.wait(lock);
        }
        if (queue_.empty()) return;
        // Woken by a first line: those that follow within the linger (the other lines of one
        // request, a burst) go out with it, in one write for one wake-up.
        not_empty_.wait_for(lock, kLogLinger, [&] { return stopping_ || queue_.size() >= linger_lines(); });
        batch.swap(queue_);
        lock.unlock();
        not_full_.notify_all();
        for (const auto& line : batch) {
            chunk += line;
            if (chunk.size() >= kChunk) flush();
        }
        if (!chunk.empty()) flush();
        written_.fetch_add(batch.size(), std::memory_order_release);
        batch.clear();
        lock.lock();
        progress_.notify_all();
    }
}

LineQueue* LazyLineQueue::get() {
    std::call_once(once_, [this] {
        auto file = DailyFile::open(folder_);
        if (!file) {
            error_ = file.error();
            return;
        }
        queue_ = std::make_unique<LineQueue>(std::move(*file));
        open_.store(queue_.get(), std::memory_order_release);
    });
    return queue_.get();
}

std::optional<std::error_code> LazyLineQueue::open_error() {
    if (get()) return std::nullopt;
    return error_;
}

}  // namespace ostrel::obs
