// The activity log: the user-facing journal of what the program did (sync steps, proxy
// requests, background-task failures, sign-in events), apart from the diagnostic log.
//
// Entries are kept in memory (the newest 1000), appended as compact JSON lines to
// "activity.jsonl" in the log folder once a writer is installed, and handed to subscribers.
// The file is rolled to "activity.jsonl.1" (replacing it) as soon as it holds 10 MiB or
// more. An entry that cannot be written is still kept and delivered, re-levelled to error
// with the failure in its text.
//
// Any thread may record, and recording never touches the disk: with a writer installed, the
// writer's own thread writes the entries (several in one write) and only then delivers them,
// so subscribers see each entry once, in id order, with its final level. Without a writer the
// recording thread delivers at once. A recorder waits only while kActivityQueueBound entries
// are still unwritten. The ring (with the entries waiting for the writer) and the subscriber
// list have one lock each, never held together; subscribers run under their lock, in
// subscription order, so a subscriber must be quick and must not record activity itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ostrel::feedback {

enum class ActivityLevel { Info, Warn, Error };

struct LogEntry {
    std::uint64_t id = 0;       // 1 for the process's first entry, then +1
    std::uint64_t ts_unix = 0;  // whole seconds since the UNIX epoch
    ActivityLevel level = ActivityLevel::Info;
    std::string line;

    friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// {"id":..,"ts_unix":..,"level":"info"|"warn"|"error","line":".."} in this key order.
void to_json(nlohmann::ordered_json& out, const LogEntry& entry);

inline constexpr std::size_t kActivityRingSize = 1000;
inline constexpr std::uint64_t kActivityRollBytes = 10'485'760;
inline constexpr std::size_t kActivityQueueBound = 16'384;

struct UnixTime {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;
};

// Now as time since the UNIX epoch; zero for a clock set before 1970.
UnixTime unix_now();

struct ActivityError {
    struct PathUnresolvable {};
    struct Io {
        std::error_code source;
    };
    struct AlreadyInstalled {
        std::filesystem::path path;
    };
    struct WriteFailed {
        std::string message;
    };
    std::variant<PathUnresolvable, Io, AlreadyInstalled, WriteFailed> kind;

    // "activity log path unresolvable", the I/O error as it is,
    // "activity writer already installed for {}", the recorded failure text as it is.
    std::string text() const;
};

class ActivityLog {
public:
    using Subscriber = std::function<void(const LogEntry&)>;

    // An empty log: no entries, next id 1, no subscribers, no writer.
    ActivityLog();

    void info(std::string line) const { record(ActivityLevel::Info, std::move(line)); }
    void warn(std::string line) const { record(ActivityLevel::Warn, std::move(line)); }
    void error(std::string line) const { record(ActivityLevel::Error, std::move(line)); }
    void record(ActivityLevel level, std::string line) const;

    // There is no unsubscribe.
    void subscribe(Subscriber subscriber) const;

    // The newest `count` entries (all when fewer are held), oldest first. An entry still on its
    // way to the file shows its recorded level until the write fails (see flush).
    std::vector<LogEntry> recent(std::size_t count) const;

    // Returns once every entry recorded before the call has been written (or has failed) and
    // been delivered. Not from a subscriber.
    void flush() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;

    friend std::expected<void, ActivityError> install_activity_writer(const ActivityLog&,
                                                                      const std::optional<std::filesystem::path>&);
    friend std::optional<ActivityError> activity_write_failure(const ActivityLog&);
};

// Opens "activity.jsonl" in `log_dir` (created with its parents) for appending and makes it
// the log's file. A second writer for the same log fails with "activity writer already
// installed for {path}" and leaves the first one in place.
std::expected<void, ActivityError> install_activity_writer(const ActivityLog& log,
                                                           const std::optional<std::filesystem::path>& log_dir);

// The last failure to persist an entry, if any, once the entries recorded before the call are
// written.
std::optional<ActivityError> activity_write_failure(const ActivityLog& log);

}  // namespace ostrel::feedback
