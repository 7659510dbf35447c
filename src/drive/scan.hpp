// What is in the Drive folder and what changed there since the last sync: the listing with
// its name rule, the metadata read and the change test against the drive state.
//
// A file costs one metadata read when its size and whole-second modification time equal its
// entry's; only when one of them moved is its content hashed. Listing, metadata and hashing
// errors end a scan (nothing is skipped silently); only names that are not UTF-8 are left out,
// each with a warning naming the folder that holds it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/error.hpp"
#include "drive/hash.hpp"
#include "drive/run.hpp"

namespace ostrel::drive::scan {

struct FileStat {
    std::int64_t mtime_unix = 0;  // last write in whole seconds since 1970, rounded down; 0 before 1970
    std::uint64_t size = 0;
    friend bool operator==(const FileStat&, const FileStat&) = default;
};

struct LocalFile {
    std::string rel_path;  // relative to the Drive folder, "/"-separated
    std::filesystem::path abs_path;
    std::int64_t mtime_unix = 0;
    std::uint64_t size = 0;
    friend bool operator==(const LocalFile&, const LocalFile&) = default;
};

struct ChangedFile {
    LocalFile file;
    std::string sha256;                           // of the content now on disk
    std::optional<run::DriveEntryState> saved;    // absent for a file the state does not know
};

struct LocalChanges {
    std::vector<ChangedFile> changed;  // in rel_path order
    // Hashed because their metadata moved, yet equal in content to their entry: recording
    // them afresh spares the hash on the next scan.
    std::vector<LocalFile> settled;
    // The atomic writer's temporary files (".tmp" and six letters or digits) met in the
    // folder: a killed run leaves them, and the listing never shows them.
    std::vector<std::filesystem::path> temporaries;
};

// True for a name kept out of the drive; judged on the ASCII-lower-cased name: a leading "."
// or "~$", a trailing "~", or the extension (after the last ".") "tmp" or "crdownload".
bool is_ignored_name(std::string_view name);

// `path` relative to `drive_folder` joined with "/"; none unless it lies strictly inside the
// folder with every remaining component a plain UTF-8 name (no root, ".", "..").
std::optional<std::string> relative_path(const std::filesystem::path& drive_folder, const std::filesystem::path& path);

// The FileStat of metadata already read.
FileStat file_stat_of(const struct stat& info);

// The file's metadata, not following a symbolic link; Io "stat" {path}.
std::expected<FileStat, DriveError> stat_file(const std::filesystem::path& path);

// Appends every kept regular file below `dir` (depth first) to `out`. Symbolic links are never
// followed, whatever they point to; a name that is not UTF-8 is skipped with a warning.
// Failures: Io "list" {dir}, or the "stat" failure of a file.
std::expected<void, DriveError> scan_dir(const std::filesystem::path& dir, const std::filesystem::path& drive_folder,
                                         std::vector<LocalFile>& out);

// Every kept file sorted bytewise by rel_path; empty when the Drive folder is not a directory.
std::expected<std::vector<LocalFile>, DriveError> list_files(const std::filesystem::path& drive_folder);
// The same, appending the temporary files it meets to `temporaries` when given.
std::expected<std::vector<LocalFile>, DriveError> list_files_noting(const std::filesystem::path& drive_folder,
                                                                    std::vector<std::filesystem::path>* temporaries);

using Hasher = std::function<std::expected<hash::FileDigest, DriveError>(const std::filesystem::path&)>;

// The files whose content differs from their entry in `state`, new files included; local
// deletions are not reported and the state is not changed. The first listing or hashing error
// ends the call. `hasher` is hash::hash_file but for callers counting what was read.
std::expected<LocalChanges, DriveError> local_changes(const std::filesystem::path& drive_folder,
                                                      const run::DriveState& state,
                                                      const Hasher& hasher = hash::hash_file);

// The modification time to record in an entry for a file of metadata `stat` recorded at
// `now`. Times are kept in whole seconds, so a file written again later in the second of
// recording, with the same size, would look unchanged for good; such a file records 0, which
// makes the next scan hash it once.
std::int64_t recorded_mtime(const FileStat& stat, std::chrono::system_clock::time_point now);

}  // namespace ostrel::drive::scan
