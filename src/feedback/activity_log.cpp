#include "feedback/activity_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "obs/fd_write.hpp"

namespace ostrel::feedback {

namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<int, std::error_code> open_append(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(last_error());
    return fd;
}

std::string_view level_text(ActivityLevel level) {
    switch (level) {
        case ActivityLevel::Info: return "info";
        case ActivityLevel::Warn: return "warn";
        case ActivityLevel::Error: break;
    }
    return "error";
}

// The file side of the log: "activity.jsonl" and its one older generation.
class ActivityWriter {
public:
    static std::expected<std::unique_ptr<ActivityWriter>, std::error_code> open(const fs::path& dir) {
        auto path = dir / "activity.jsonl";
        auto fd = open_append(path);
        if (!fd) return std::unexpected(fd.error());
        struct stat st {};
        if (::fstat(*fd, &st) != 0) {
            auto err = last_error();
            ::close(*fd);
            return std::unexpected(err);
        }
        return std::unique_ptr<ActivityWriter>(
            new ActivityWriter(path, dir / "activity.jsonl.1", *fd, static_cast<std::uint64_t>(st.st_size)));
    }

    ~ActivityWriter() { ::close(fd_); }

    const fs::path& path() const { return path_; }

    // Writes the line and its line end; rolls the file over once it holds the limit or more.
    // Counting and rolling happen under the same lock as the write, so one crossing of the
    // limit rolls exactly once however many threads append.
    std::expected<void, std::error_code> append(std::string_view line) {
        std::lock_guard lock(mutex_);
        std::string data;
        data.reserve(line.size() + 1);
        data.append(line).push_back('\n');
        if (!obs::write_all(fd_, data)) return std::unexpected(last_error());
        bytes_ += data.size();
        if (bytes_ < kActivityRollBytes) return {};
        return roll();
    }

private:
    ActivityWriter(fs::path path, fs::path rolled, int fd, std::uint64_t bytes)
        : path_(std::move(path)), rolled_(std::move(rolled)), fd_(fd), bytes_(bytes) {}

    std::expected<void, std::error_code> roll() {
        if (::unlink(rolled_.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
        if (::rename(path_.c_str(), rolled_.c_str()) != 0) return std::unexpected(last_error());
        auto fd = open_append(path_);
        if (!fd) return std::unexpected(fd.error());
        ::close(fd_);
        fd_ = *fd;
        bytes_ = 0;
        return {};
    }

    fs::path path_, rolled_;
    std::mutex mutex_;
    int fd_;
    std::uint64_t bytes_;
};

}  // namespace

struct ActivityLog::Shared {
    std::mutex ring_mutex;
    std::deque<LogEntry> ring;
    std::uint64_t next_id = 1;

    std::mutex subscribers_mutex;
    std::vector<Subscriber> subscribers;

    // Set once; owned here from then on.
    std::atomic<ActivityWriter*> writer{nullptr};

    std::mutex failure_mutex;
    std::optional<std::string> failure;

    ~Shared() { delete writer.load(); }
};

void to_json(nlohmann::ordered_json& out, const LogEntry& entry) {
    out = nlohmann::ordered_json{
        {"id", entry.id}, {"ts_unix", entry.ts_unix}, {"level", level_text(entry.level)}, {"line", entry.line}};
}

UnixTime unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return {};
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    return {static_cast<std::uint64_t>(seconds.count()), static_cast<std::uint32_t>(nanos.count())};
}

std::string ActivityError::text() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, PathUnresolvable>) return "activity log path unresolvable";
            else if constexpr (std::is_same_v<T, Io>) return e.source.message();
            else if constexpr (std::is_same_v<T, AlreadyInstalled>)
                return fmt::format("activity writer already installed for {}", e.path.string());
            else return e.message;
        },
        kind);
}

ActivityLog::ActivityLog() : shared_(std::make_shared<Shared>()) {}

void ActivityLog::record(ActivityLevel level, std::string line) const {
    auto& s = *shared_;
    LogEntry entry;
    {
        std::lock_guard lock(s.ring_mutex);
        entry = LogEntry{s.next_id++, unix_now().seconds, level, std::move(line)};
        if (s.ring.size() == kActivityRingSize) s.ring.pop_front();
        s.ring.push_back(entry);
    }

    if (auto* writer = s.writer.load(std::memory_order_acquire)) {
        std::string failure;
        try {
            if (auto appended = writer->append(nlohmann::ordered_json(entry).dump()); !appended)
                failure = appended.error().message();
        } catch (const nlohmann::json::exception& e) {
            failure = e.what();
        }
        if (!failure.empty()) {
            auto message = fmt::format("activity log {}: {}", writer->path().string(), failure);
            {
                std::lock_guard lock(s.failure_mutex);
                s.failure = message;
            }
            entry.line = fmt::format("{}; event was not persisted: {}", message, entry.line);
            entry.level = ActivityLevel::Error;
            std::lock_guard lock(s.ring_mutex);
            for (auto it = s.ring.rbegin(); it != s.ring.rend(); ++it) {
                if (it->id != entry.id) continue;
                *it = entry;
                break;
            }
        }
    }

    std::lock_guard lock(s.subscribers_mutex);
    for (const auto& subscriber : s.subscribers) subscriber(entry);
}

void ActivityLog::subscribe(Subscriber subscriber) const {
    std::lock_guard lock(shared_->subscribers_mutex);
    shared_->subscribers.push_back(std::move(subscriber));
}

std::vector<LogEntry> ActivityLog::recent(std::size_t count) const {
    std::lock_guard lock(shared_->ring_mutex);
    const auto& ring = shared_->ring;
    auto n = std::min(count, ring.size());
    return {ring.end() - static_cast<std::ptrdiff_t>(n), ring.end()};
}

std::expected<void, ActivityError> install_activity_writer(const ActivityLog& log,
                                                           const std::optional<std::filesystem::path>& log_dir) {
    if (!log_dir) return std::unexpected(ActivityError{ActivityError::PathUnresolvable{}});
    std::error_code ec;
    fs::create_directories(*log_dir, ec);
    if (ec) return std::unexpected(ActivityError{ActivityError::Io{ec}});
    auto writer = ActivityWriter::open(*log_dir);
    if (!writer) return std::unexpected(ActivityError{ActivityError::Io{writer.error()}});
    ActivityWriter* empty = nullptr;
    if (!log.shared_->writer.compare_exchange_strong(empty, writer->get(), std::memory_order_acq_rel))
        return std::unexpected(ActivityError{ActivityError::AlreadyInstalled{(*writer)->path()}});
    writer->release();
    return {};
}

std::optional<ActivityError> activity_write_failure(const ActivityLog& log) {
    std::lock_guard lock(log.shared_->failure_mutex);
    if (!log.shared_->failure) return std::nullopt;
    return ActivityError{ActivityError::WriteFailed{*log.shared_->failure}};
}

}  // namespace ostrel::feedback
