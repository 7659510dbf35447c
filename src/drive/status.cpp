#include "drive/status.hpp"

#include <chrono>
#include <utility>

namespace ostrel::drive::status {

DriveStatus DriveStatusHandle::snapshot() const {
    std::lock_guard lock(mutex_);
    return value_;
}

std::uint64_t DriveStatusHandle::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

template <class Change>
void DriveStatusHandle::apply(Change change) {
    std::lock_guard lock(mutex_);
    auto next = value_;
    change(next);
    if (next == value_) return;
    value_ = std::move(next);
    ++version_;
}

void DriveStatusHandle::set_enabled(const std::filesystem::path& folder) {
    apply([&](DriveStatus& s) {
        s.enabled = true;
        s.root = folder;
    });
}

void DriveStatusHandle::set_disabled() {
    apply([](DriveStatus& s) {
        s.enabled = false;
        s.last_error.reset();
    });
}

void DriveStatusHandle::record_pass(std::uint64_t pending, std::vector<conflict::ConflictNotice> conflicts,
                                    std::vector<proposals::OpenProposal> proposals) {
    const auto now = std::chrono::time_point_cast<rfc3339::Duration>(std::chrono::system_clock::now());
    apply([&](DriveStatus& s) {
        s.synced_at = now;
        s.pending_uploads = pending;
        s.conflicts = std::move(conflicts);
        s.proposals = std::move(proposals);
        s.last_error.reset();
    });
}

}  // namespace ostrel::drive::status
