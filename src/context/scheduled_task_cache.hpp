// What the process last learnt about its scheduled jobs (periodic sync, start at login), so
// the tray and the GUI need not look at the scheduler on every redraw. Each cell has its own
// lock, held only while the cell is read or written.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace ostrel::context {

// A job's state as the probes report it; the numbers are the ones the tray and the GUI show.
enum class TaskPresence : std::uint8_t { Present = 0, Absent = 1, Undetermined = 2 };

class TaskCell {
public:
    // Present or Absent once known; none until something fills the cell.
    std::optional<TaskPresence> get() const {
        std::lock_guard lock(mutex_);
        if (value_ == kUnknown) return std::nullopt;
        return static_cast<TaskPresence>(value_);
    }
    // Present and Absent are kept; Undetermined forgets the value, so the next probe looks.
    void set(TaskPresence presence) {
        std::lock_guard lock(mutex_);
        value_ = presence == TaskPresence::Undetermined ? kUnknown : static_cast<std::uint8_t>(presence);
    }

private:
    static constexpr std::uint8_t kUnknown = 255;
    mutable std::mutex mutex_;
    std::uint8_t value_ = kUnknown;
};

struct ScheduledTaskCache {
    TaskCell autostart;
    TaskCell sync;
};

}  // namespace ostrel::context
