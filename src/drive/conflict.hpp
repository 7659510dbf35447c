// Conflicts the drive keeps: the head revision at the document's own path, the local edit
// beside it in a conflict copy, and a notice of the pair in the drive state. No local edit is
// ever overwritten: every move into a place assumed free refuses to replace what is there.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "drive/error.hpp"
#include "identifiers/ids.hpp"
#include "json/strict.hpp"
#include "rfc3339.hpp"

namespace ostrel::drive {
struct PassContext;
}
namespace ostrel::drive::pull {
struct PullItem;
}
namespace ostrel::drive::run {
struct DriveState;
}

namespace ostrel::drive::conflict {

// Keys in this order, all required; `detected_at` in UTC.
struct ConflictNotice {
    std::string path;     // the document's path, now holding the head revision
    std::string sibling;  // the conflict copy holding the local edit
    identifiers::DocumentRevisionId head_revision_id;
    rfc3339::Time detected_at;
    friend bool operator==(const ConflictNotice&, const ConflictNotice&) = default;
};

std::expected<ConflictNotice, json::Error> json_read(const json::Value& v, json::Tag<ConflictNotice>);
void to_json(json::Value& j, const ConflictNotice& notice);

// The copy's relative path for attempt 1, 2, ...: "report (conflict from laptop-7).docx",
// "report (conflict from laptop-7) 2.docx". The extension follows the last "." of the name;
// a name without one, or with only a leading one (".profile"), is all stem.
std::string conflict_copy_name(std::string_view path, std::string_view who, unsigned attempt);

// The first candidate with nothing at its place (a link counts as something); the copy name's
// refusal (PathOutsideFolder) or the walk's failure otherwise. Blocking.
std::expected<std::string, DriveError> free_copy_name(const std::filesystem::path& drive_folder,
                                                      std::string_view path, std::string_view who);

// Puts the head (`head_file`: the verified download, a temporary file directly in the Drive
// folder) at `path` and keeps what is there as a conflict copy: the file moves to a free copy
// name, the head is renamed in without replacing anything; a file that appears at the path
// meanwhile (an editor's autosave) becomes another copy. A failed head write moves the last
// copy back (ERROR "drive could not restore a local edit after a failed head write" {restore,
// path} when that fails too) and ends with the write's error. Then one notice per copy, the
// entry for the head, the notices appended and the state saved (on a failed save the state in
// memory is as it was); WARN "drive kept a conflicting local edit beside the head revision"
// {path, sibling, head_revision_id} per notice. Refusals come before anything moves. Blocking.
std::expected<std::vector<ConflictNotice>, DriveError> keep_both(const PassContext& context, run::DriveState& state,
                                                                 const std::string& path,
                                                                 const std::filesystem::path& head_file,
                                                                 const pull::PullItem& item);

// Drops every notice whose copy is no longer a file at a safe place in the Drive folder,
// keeping the order of the rest; true when any was dropped. Blocking.
bool prune_resolved(const std::filesystem::path& drive_folder, run::DriveState& state);

}  // namespace ostrel::drive::conflict
