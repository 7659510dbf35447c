/*
 * Keeps the drive's published status and the sets of touched paths that wait for the loop. Changes
 * to the status go through apply, which edits a copy and publishes it only if it differs. The
 * pending and observed sets are separate from that value and share one mutex.
 */
#include "drive/status.hpp"

#include <algorithm>
#include <utility>

namespace ostrel::drive::status {

DriveStatusHandle::DriveStatusHandle(UtcClock clock) : clock_(std::move(clock)) {}

DriveStatus DriveStatusHandle::snapshot() const { return value_.get(); }

tasks::Subscription<DriveStatus> DriveStatusHandle::subscribe() const { return value_.subscribe(); }

rfc3339::Time DriveStatusHandle::now() const { return std::chrono::time_point_cast<rfc3339::Duration>(clock_()); }

// The changes passed in move their captured arguments into the copy, so a change must not run
// twice within one call.
template <class Change>
void DriveStatusHandle::apply(Change change) {
    value_.update([&](DriveStatus& current) {
        auto next = current;
        change(next);
        if (next == current) return false;
        current = std::move(next);
        return true;
    });
}

void DriveStatusHandle::set_error(std::string text) {
    apply([&](DriveStatus& s) { s.last_error = std::move(text); });
}

void DriveStatusHandle::record_pass(std::uint64_t pending, std::vector<conflict::ConflictNotice> conflicts,
                                    std::vector<proposals::OpenProposal> proposals) {
    // The new time alone makes the status differ, so a pass with the same lists as before is still
    // published.
    const auto at = now();
    apply([&](DriveStatus& s) {
        s.synced_at = at;
        s.pending_uploads = pending;
        s.conflicts = std::move(conflicts);
        s.proposals = std::move(proposals);
        s.last_error.reset();
    });
}

void DriveStatusHandle::push_activity(DriveActivity entry) {
    apply([&](DriveStatus& s) {
        // Counted from the last id, not the list's length, so ids keep growing after old entries
        // drop out: with 5 to 24 kept, the next is 25 and 5 goes.
        entry.sequence_id = s.activity.empty() ? 1 : s.activity.back().sequence_id + 1;
        s.activity.push_back(std::move(entry));
        if (s.activity.size() > kActivityKept)
            s.activity.erase(s.activity.begin(), s.activity.end() - static_cast<std::ptrdiff_t>(kActivityKept));
    });
}

void DriveStatusHandle::upsert_editor(const proxy::drive_signal::DocumentPresenceEvent& presence,
                                      std::optional<std::string> path) {
    const auto at = now();
    apply([&](DriveStatus& s) {
        DriveEditor editor{presence.document_id.str(), presence.user_id.str(), std::move(path), at, presence.state,
                           presence.source_kind};
        std::erase_if(s.editors, [&](const DriveEditor& e) {
            return e.document_id == editor.document_id && e.user_id == editor.user_id;
        });
        s.editors.push_back(std::move(editor));
        // The entry just added has age zero and stays; one last seen exactly 90 seconds ago goes.
        std::erase_if(s.editors, [&](const DriveEditor& e) { return at - e.seen_at >= kEditorKept; });
    });
}

void DriveStatusHandle::set_enabled(const std::filesystem::path& folder) {
    apply([&](DriveStatus& s) {
        s.enabled = true;
        s.root = folder;
    });
}

// The folder, the time of the last pass and the lists keep their values.
void DriveStatusHandle::set_disabled() {
    apply([](DriveStatus& s) {
        s.enabled = false;
        s.last_error.reset();
    });
}

void DriveHandle::add_pending(std::filesystem::path path) {
    const std::lock_guard lock(pending_mutex_);
    pending_.insert(std::move(path));
}

std::set<std::filesystem::path> DriveHandle::take_pending() {
    const std::lock_guard lock(pending_mutex_);
    // Swapped under the lock, so a path added at the same moment lands in this set or the next and
    // is not lost.
    return std::exchange(pending_, {});
}

void DriveHandle::add_observed(std::filesystem::path path) {
    const std::lock_guard lock(pending_mutex_);
    observed_.insert(std::move(path));
}

// Locks separately from take_pending, so calling both does not give a picture of one moment.
std::set<std::filesystem::path> DriveHandle::take_observed() {
    const std::lock_guard lock(pending_mutex_);
    return std::exchange(observed_, {});
}

}  // namespace ostrel::drive::status
