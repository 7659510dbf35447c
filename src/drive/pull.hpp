// Bringing one remote document into the Drive folder without ever overwriting a local edit:
// the local file is left alone when it already holds the head, adopted when its content
// equals the head, replaced by the head only while it holds nothing unsynced, and otherwise
// kept beside the head as a conflict copy. Gateway paths are outside input: they are checked
// as text here and walked without following links (drive/confined.hpp) whenever they touch
// the disk.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "drive/confined.hpp"
#include "drive/conflict.hpp"
#include "drive/error.hpp"
#include "drive/pass_context.hpp"
#include "drive/run.hpp"
#include "drive/scan.hpp"
#include "identifiers/ids.hpp"

namespace ostrel::drive::pull {

// The drive's trash folder, directly inside the Drive folder.
inline constexpr std::string_view kTrashDirName = ".trash";

// One document at its head, from a manifest entry or a change.
struct PullItem {
    std::string path;  // the gateway's relative path, "/"-separated
    identifiers::DocumentId document_id;
    identifiers::DocumentRevisionId head_revision_id;
    identifiers::ContentHash content_sha256;
};

// What pulling adds to the pass's report.
struct PullTally {
    std::size_t pulled = 0;  // written, adopted or kept as a conflict
    std::vector<conflict::ConflictNotice> conflicts;
};

// The components of a gateway path, refused (PathOutsideFolder {path}) when it is empty,
// holds a backslash, begins with "/", has a component that is empty, ".", ".." or holds ":",
// begins with the component ".trash", or is exactly ".drive-state.json".
std::expected<std::vector<std::string>, DriveError> safe_components(std::string_view gateway_path);

// The Drive folder joined with those components; the same refusal. Text only: the disk steps
// walk the components themselves.
std::expected<std::filesystem::path, DriveError> safe_local_path(const std::filesystem::path& drive_folder,
                                                                 std::string_view gateway_path);

// Brings the item's local file to the head and changes the state's entry for its path in
// memory (the pass saves the state; keep both saves it itself). An item already up to date
// only gains a missing or different document id, uncounted. Every error ends the item with
// the local file as it was; an edit saved while the head downloads is never replaced (it
// goes to keep both). Blocking work runs on the client's blocking pool.
boost::asio::awaitable<std::expected<void, DriveError>> pull_entry(PassContext context, run::DriveState& state,
                                                                   PullItem item, PullTally& tally);

// Stores {document_id, head revision, head digest, mtime (scan::recorded_mtime), size} of the
// file at `place` under the item's path, replacing any older entry; Io "stat" {path}.
std::expected<void, DriveError> record_entry(run::DriveState& state, const confined::Place& place,
                                             const PullItem& item);

// Moves the local file of `gateway_path` to ".trash/<UTC stamp>/<gateway path>" without
// replacing anything and returns where it went; none when there is no local file. Blocking.
std::expected<std::optional<std::filesystem::path>, DriveError> move_to_trash(const std::filesystem::path& drive_folder,
                                                                              std::string_view gateway_path);

std::filesystem::path trash_dir(const std::filesystem::path& drive_folder);

// A document renamed on the gateway: moves the local file of `from` to `to` when one is there
// and nothing is at `to` (never replacing), and returns the moved file's metadata; none when
// nothing moved. Both paths are refused as safe_components refuses. Blocking.
std::expected<std::optional<scan::FileStat>, DriveError> move_renamed(const std::filesystem::path& drive_folder,
                                                                      std::string_view from, std::string_view to);

}  // namespace ostrel::drive::pull
