// The drive state file ".drive-state.json" in the Drive folder: what the last passes knew of
// every document (cursor, synced revision and digest per path, kept conflicts, open
// proposals). Loaded by value, written back whole by its owner; nothing keeps it open.
// A file that does not parse is never overwritten: it is moved aside under a millisecond
// stamp and the drive starts again from an empty state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "drive/client.hpp"
#include "drive/conflict.hpp"
#include "drive/error.hpp"
#include "drive/pass_context.hpp"
#include "drive/proposals.hpp"
#include "drive/status.hpp"
#include "identifiers/ids.hpp"
#include "json/strict.hpp"
#include "tasks/mutex.hpp"

namespace ostrel::drive::run {

inline constexpr std::string_view kStateFileName = ".drive-state.json";

// What this device last synced for one path. Keys in this order; `document_id` written only
// when present (null reads as absent).
struct DriveEntryState {
    std::optional<identifiers::DocumentId> document_id;
    identifiers::DocumentRevisionId revision_id;
    identifiers::ContentHash sha256;
    std::int64_t mtime_unix = 0;  // last-write time in whole seconds, 0 for earlier than 1970
    std::uint64_t size = 0;
    friend bool operator==(const DriveEntryState&, const DriveEntryState&) = default;
};

// Written: `cursor` only when present, `entries` always (in byte order of the paths),
// `conflicts` and `proposals` only when not empty. Read: every key optional, unknown keys
// ignored, one bad value fails the whole file.
struct DriveState {
    std::optional<std::string> cursor;
    std::map<std::string, DriveEntryState> entries;  // drive path ("/"-separated) -> entry
    std::vector<conflict::ConflictNotice> conflicts;
    std::vector<proposals::OpenProposal> proposals;
    friend bool operator==(const DriveState&, const DriveState&) = default;
};

std::expected<DriveEntryState, json::Error> json_read(const json::Value& v, json::Tag<DriveEntryState>);
std::expected<DriveState, json::Error> json_read(const json::Value& v, json::Tag<DriveState>);
void to_json(json::Value& j, const DriveEntryState& entry);
void to_json(json::Value& j, const DriveState& state);

// `now` in UTC as "%Y%m%dT%H%M%S.mmmZ", e.g. "20250102T030405.678Z".
std::string millisecond_stamp(std::chrono::system_clock::time_point now);

// `drive_folder` / ".drive-state.json".
std::filesystem::path state_path(const std::filesystem::path& drive_folder);

// The state in the file at `path`: empty when there is none. Failures: Io "read drive state";
// a file that does not parse is renamed in its folder to "{name}.corrupt-%Y%m%dT%H%M%S.mmmZ"
// (UTC at `now`, never replacing a file of that name) and the result is StateCorrupt, or Io
// "quarantine drive state" when the rename fails.
std::expected<DriveState, DriveError> load_state(const std::filesystem::path& path);
std::expected<DriveState, DriveError> load_state(const std::filesystem::path& path,
                                                 std::chrono::system_clock::time_point now);

// Writes the state as pretty JSON (two-space indentation) with the private atomic writer: the
// file is replaced whole by rename, read back, owner-only, and a link in its place is replaced
// rather than written through. Failures: Encode; Io "write drive state".
std::expected<void, DriveError> save_state(const DriveState& state, const std::filesystem::path& path);

// The lock file a pass holds in the metadata folder, outside the Drive folder so that no
// gateway path can name it.
inline constexpr std::string_view kLockFileName = "drive.lock";

// Committed files are saved in batches: at most this many between saves...
inline constexpr std::size_t kCommitsPerSave = 256;
// ...and no longer than this after the first unsaved one.
inline constexpr std::chrono::milliseconds kCommitSaveInterval{1000};

using StateSaver = std::function<std::expected<void, DriveError>(const DriveState&, const std::filesystem::path&)>;

// What a pass runs with; the loop and the command each build one.
struct DriveContext {
    PassContext pass;
    identifiers::DriveDeviceId device_id;
    std::filesystem::path lock_file;         // flocked for the whole pass
    std::shared_ptr<tasks::Mutex> lock;      // passes of this process, one at a time
    std::shared_ptr<status::DriveStatusHandle> status;
    StateSaver save = save_state;            // every state save of the pass but keep both's
};

struct DrivePassReport {
    std::vector<conflict::ConflictNotice> pull_conflicts;
    std::size_t pulled = 0;
    std::vector<conflict::ConflictNotice> upload_conflicts;
    std::size_t committed = 0;
    std::size_t merged = 0;
    std::size_t changed_during_upload = 0;
    std::size_t pending = 0;
    std::vector<std::string> committed_paths;  // drive paths of the local edits committed or merged
};

// "drive synced: {pulled} pulled, {committed} committed, {merged} merged, {conflicts}
// conflicts, {pending} pending", the conflicts of both lists together.
std::string report_line(const DrivePassReport& report);

// One sync pass: the remote changes applied, the local edits committed, the proposals
// refreshed, the status published. Holds the in-process lock and the lock file throughout;
// the first error ends it (what was saved stays saved; committed files not yet saved are
// saved before it returns).
boost::asio::awaitable<std::expected<DrivePassReport, DriveError>> sync_pass(DriveContext context);

// True when the Drive folder exists, or was just created because the manifest lists at least
// one document (INFO "drive folder created" {root, documents}, set_enabled); false for an
// empty store and for a disabled one (set_disabled). Io "create Drive folder" {folder}.
boost::asio::awaitable<std::expected<bool, DriveError>> ensure_folder(
    std::filesystem::path folder, client::DriveClient client, std::shared_ptr<status::DriveStatusHandle> status);

}  // namespace ostrel::drive::run
