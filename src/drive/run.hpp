// The drive state file ".drive-state.json" in the Drive folder: what the last passes knew of
// every document (cursor, synced revision and digest per path, kept conflicts, open
// proposals). Loaded by value, written back whole by its owner; nothing keeps it open.
// A file that does not parse is never overwritten: it is moved aside under a millisecond
// stamp and the drive starts again from an empty state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drive/conflict.hpp"
#include "drive/error.hpp"
#include "drive/proposals.hpp"
#include "identifiers/ids.hpp"
#include "json/strict.hpp"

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

}  // namespace ostrel::drive::run
