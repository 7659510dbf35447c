#include "feedback/activity_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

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

    // Appends `lines` (each with its line end) in as few writes as the roll-over allows: the
    // file rolls as soon as it holds the limit or more, so a batch is cut where it reaches it.
    // `written(from, to, error)` is told the outcome of lines [from, to) after each write.
    template <class Report>
    void append(const std::vector<std::string>& lines, Report&& written) {
        std::string data;
        std::size_t from = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            data.append(lines[i]).push_back('\n');
            if (bytes_ + data.size() < kActivityRollBytes && i + 1 < lines.size()) continue;
            std::optional<std::error_code> failure;
            if (!obs::write_all(fd_, data)) {
                failure = last_error();
            } else {
                bytes_ += data.size();
                if (bytes_ >= kActivityRollBytes)
                    if (auto rolled = roll(); !rolled) failure = rolled.error();
            }
            written(from, i + 1, failure);
            data.clear();
            from = i + 1;
        }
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
    int fd_;
    std::uint64_t bytes_;
};

// Logs whose writer thread may still hold entries at exit; flushed then, so a process that
// ends without destroying its log loses nothing it recorded.
struct ExitFlush {
    std::mutex mutex;
    std::vector<std::function<void()>> flushes;
};

ExitFlush& exit_flush() {
    static ExitFlush registry;
    return registry;
}

void flush_at_exit() {
    auto& registry = exit_flush();
    std::lock_guard lock(registry.mutex);
    for (const auto& flush : registry.flushes) flush();
}

}  // namespace

// Entries recorded while no writer thread runs are delivered by the recording thread; once
// a writer is installed, its thread serialises, writes and then delivers them, in id order.
struct ActivityLog::Shared {
    // The ring, the entries waiting for the writer thread and the counts below.
    std::mutex ring_mutex;
    std::deque<LogEntry> ring;
    std::uint64_t next_id = 1;
    std::vector<LogEntry> pending;
    std::uint64_t queued = 0;    // entries handed to the writer thread so far
    std::uint64_t finished = 0;  // of them, those written (or failed) and delivered
    bool stopping = false;
    std::condition_variable pending_ready;  // the writer thread waits for entries
    std::condition_variable progress;       // recorders wait for room, flushers for their entries

    std::mutex subscribers_mutex;
    std::vector<Subscriber> subscribers;

    // Set once; owned here from then on.
    std::atomic<ActivityWriter*> writer{nullptr};
    std::thread writer_thread;

    std::mutex failure_mutex;
    std::optional<std::string> failure;

    ~Shared() {
        {
            std::lock_guard lock(ring_mutex);
            stopping = true;
        }
        pending_ready.notify_all();
        if (writer_thread.joinable()) {
            // A subscriber holding the last copy of the log ends it on the writer thread itself.
            if (writer_thread.get_id() == std::this_thread::get_id()) writer_thread.detach();
            else writer_thread.join();
        }
        delete writer.load();
    }

    void deliver(const LogEntry& entry) {
        std::lock_guard lock(subscribers_mutex);
        for (const auto& subscriber : subscribers) subscriber(entry);
    }

    // The writer thread: takes every waiting entry at once, writes them in as few writes as the
    // roll-over allows, re-levels those that failed, then delivers them. Ends once stopping and
    // nothing is left.
    void write_loop(ActivityWriter& file) {
        std::vector<LogEntry> batch;
        std::vector<std::string> lines;
        std::vector<std::size_t> line_entry;  // the batch index of each line
        for (;;) {
            {
                std::unique_lock lock(ring_mutex);
                pending_ready.wait(lock, [&] { return stopping || !pending.empty(); });
                if (pending.empty()) return;
                batch.swap(pending);
            }
            progress.notify_all();
            std::vector<std::optional<std::string>> failures(batch.size());
            lines.clear();
            line_entry.clear();
            for (std::size_t i = 0; i < batch.size(); ++i) {
                try {
                    lines.push_back(nlohmann::ordered_json(batch[i]).dump());
                    line_entry.push_back(i);
                } catch (const nlohmann::json::exception& e) {
                    failures[i] = e.what();
                }
            }
            file.append(lines, [&](std::size_t from, std::size_t to, const std::optional<std::error_code>& error) {
                if (!error) return;
                for (auto line = from; line < to; ++line) failures[line_entry[line]] = error->message();
            });
            for (std::size_t i = 0; i < batch.size(); ++i)
                if (failures[i]) relevel(file, batch[i], *failures[i]);
            for (const auto& entry : batch) deliver(entry);
            {
                std::lock_guard lock(ring_mutex);
                finished += batch.size();
            }
            progress.notify_all();
            batch.clear();
        }
    }

    // An entry that could not be persisted: kept and delivered as an error naming the failure.
    void relevel(const ActivityWriter& file, LogEntry& entry, const std::string& cause) {
        auto message = fmt::format("activity log {}: {}", file.path().string(), cause);
        {
            std::lock_guard lock(failure_mutex);
            failure = message;
        }
        entry.line = fmt::format("{}; event was not persisted: {}", message, entry.line);
        entry.level = ActivityLevel::Error;
        std::lock_guard lock(ring_mutex);
        for (auto it = ring.rbegin(); it != ring.rend(); ++it) {
            if (it->id != entry.id) continue;
            *it = entry;
            break;
        }
    }

    // Waits until every entry recorded before the call is written and delivered.
    void flush() {
        if (writer_thread.get_id() == std::this_thread::get_id()) return;
        std::unique_lock lock(ring_mutex);
        const auto target = queued;
        progress.wait(lock, [&] { return finished >= target; });
    }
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
        std::unique_lock lock(s.ring_mutex);
        entry = LogEntry{s.next_id++, unix_now().seconds, level, std::move(line)};
        if (s.ring.size() == kActivityRingSize) s.ring.pop_front();
        s.ring.push_back(entry);
        if (s.writer.load(std::memory_order_acquire)) {
            // Past the bound the recorder waits for the writer, so memory stays bounded
            // whatever the disk's pace.
            s.progress.wait(lock, [&] { return s.pending.size() < kActivityQueueBound; });
            s.pending.push_back(std::move(entry));
            ++s.queued;
            lock.unlock();
            s.pending_ready.notify_one();
            return;
        }
    }
    s.deliver(entry);
}

void ActivityLog::flush() const { shared_->flush(); }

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
    auto& shared = *log.shared_;
    {
        // Under the ring lock, so a record sees the writer and its thread together.
        std::lock_guard lock(shared.ring_mutex);
        ActivityWriter* empty = nullptr;
        if (!shared.writer.compare_exchange_strong(empty, writer->get(), std::memory_order_acq_rel))
            return std::unexpected(ActivityError{ActivityError::AlreadyInstalled{(*writer)->path()}});
        auto* file = writer->release();
        shared.writer_thread = std::thread([&shared, file] { shared.write_loop(*file); });
    }
    auto& registry = exit_flush();
    std::lock_guard lock(registry.mutex);
    if (registry.flushes.empty()) std::atexit(flush_at_exit);
    registry.flushes.push_back([weak = std::weak_ptr<ActivityLog::Shared>(log.shared_)] {
        if (auto alive = weak.lock()) alive->flush();
    });
    return {};
}

std::optional<ActivityError> activity_write_failure(const ActivityLog& log) {
    log.flush();
    std::lock_guard lock(log.shared_->failure_mutex);
    if (!log.shared_->failure) return std::nullopt;
    return ActivityError{ActivityError::WriteFailed{*log.shared_->failure}};
}

}  // namespace ostrel::feedback
