// The drive status: what the drive shows of itself (enabled, folder, last pass, pending
// uploads, conflicts, who edits what, proposals, recent sharing activity, last error), and the
// handle the loop, the watcher, the signal handler and the window share.
//
// The status is one watched value: readers take a snapshot or wait for its next change without
// ever blocking the writer, and an operation that changes nothing publishes nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "drive/conflict.hpp"
#include "drive/proposals.hpp"
#include "proxy/drive_signal/documents.hpp"
#include "rfc3339.hpp"
#include "tasks/wake.hpp"
#include "tasks/watched.hpp"

namespace ostrel::drive::status {

// Recent activity entries kept; older ones drop out first.
inline constexpr std::size_t kActivityKept = 20;
// An editor not seen again for this long is dropped at the next presence update.
inline constexpr std::chrono::seconds kEditorKept{90};

// Someone viewing or editing a document, as the event stream last showed them.
struct DriveEditor {
    std::string document_id;
    std::string user_id;
    std::optional<std::string> path;  // the document's drive path in the local state, if any
    rfc3339::Time seen_at;
    proxy::drive_signal::PresenceState state = proxy::drive_signal::PresenceState::Viewing;
    proxy::drive_signal::PresenceSource source_kind = proxy::drive_signal::PresenceSource::Ostrel;
    friend bool operator==(const DriveEditor&, const DriveEditor&) = default;
};

enum class ActivityKind { Shared = 0, Proposal = 1 };

// A document shared with the user or a proposal opened on one.
struct DriveActivity {
    std::string document_id;
    std::string sender;                      // who shared, or who proposed
    std::optional<std::string> proposal_id;  // absent for a shared document
    std::optional<std::string> detail;       // the share level's text, or the notice's detail
    ActivityKind kind = ActivityKind::Shared;
    std::uint64_t sequence_id = 0;           // assigned by push_activity
    friend bool operator==(const DriveActivity&, const DriveActivity&) = default;
};

struct DriveStatus {
    bool enabled = false;
    std::optional<std::filesystem::path> root;
    std::optional<rfc3339::Time> synced_at;
    std::uint64_t pending_uploads = 0;
    std::vector<conflict::ConflictNotice> conflicts;
    std::vector<DriveEditor> editors;  // newest last
    std::vector<proposals::OpenProposal> proposals;
    std::vector<DriveActivity> activity;  // oldest first, at most kActivityKept
    std::optional<std::string> last_error;
    friend bool operator==(const DriveStatus&, const DriveStatus&) = default;
};

// The UTC clock the status stamps passes and editors with.
using UtcClock = std::function<std::chrono::system_clock::time_point()>;

class DriveStatusHandle {
public:
    explicit DriveStatusHandle(UtcClock clock = [] { return std::chrono::system_clock::now(); });

    DriveStatus snapshot() const;
    // Wakes on every change that altered the value.
    tasks::Subscription<DriveStatus> subscribe() const;

    // last_error := text.
    void set_error(std::string text);
    // synced_at := now, pending, conflicts and proposals replaced, last_error cleared.
    void record_pass(std::uint64_t pending, std::vector<conflict::ConflictNotice> conflicts,
                     std::vector<proposals::OpenProposal> proposals);
    // Appended with the sequence id one past the last entry's (1 for an empty list); only the
    // last kActivityKept stay.
    void push_activity(DriveActivity entry);
    // The entry of the same document and user replaced by one seen now (appended last), then
    // every entry seen kEditorKept or longer ago dropped.
    void upsert_editor(const proxy::drive_signal::DocumentPresenceEvent& presence, std::optional<std::string> path);
    // enabled, root := folder.
    void set_enabled(const std::filesystem::path& folder);
    // enabled := false, last_error cleared.
    void set_disabled();

private:
    template <class Change>
    void apply(Change change);
    rfc3339::Time now() const;

    UtcClock clock_;
    tasks::Watched<DriveStatus> value_;
};

// What the context, the loop, the watcher and the window share of the drive.
class DriveHandle {
public:
    explicit DriveHandle(boost::asio::any_io_executor executor,
                         UtcClock clock = [] { return std::chrono::system_clock::now(); })
        : status_(std::make_shared<DriveStatusHandle>(std::move(clock))), wake_(std::move(executor)) {}
    DriveHandle(const DriveHandle&) = delete;
    DriveHandle& operator=(const DriveHandle&) = delete;

    const std::shared_ptr<DriveStatusHandle>& status() const { return status_; }
    tasks::Wake& wake() { return wake_; }

    // Local files touched since the loop last took them, each once. Any thread.
    void add_pending(std::filesystem::path path);
    // The whole set, leaving it empty.
    std::set<std::filesystem::path> take_pending();

    // Paths the watcher saw change, which may be the drive's own downloads: the loop keeps as
    // pending only those that differ from the drive state when its next cycle starts. Any thread.
    void add_observed(std::filesystem::path path);
    std::set<std::filesystem::path> take_observed();

private:
    std::shared_ptr<DriveStatusHandle> status_;
    tasks::Wake wake_;  // one stored permit: the loop's wake-up from the watcher and the window
    std::mutex pending_mutex_;
    std::set<std::filesystem::path> pending_;
    std::set<std::filesystem::path> observed_;
};

}  // namespace ostrel::drive::status
