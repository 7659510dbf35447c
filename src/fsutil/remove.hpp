// Best-effort removal of what a finished operation leaves behind: never fails the caller; a
// failure other than "already gone" is a WARN event ("leftover file was not removed" /
// "leftover directory was not removed", fields `error` and `path`).
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace ostrel::fsutil::remove {

void remove_leftover_file(const std::filesystem::path& path);

// The folder and its whole content; links inside are removed, never followed.
void remove_leftover_dir(const std::filesystem::path& path);

// The folder itself when it is empty (rmdir: never a link, never a folder with anything in it);
// a failure other than "not empty" or "already gone" is the leftover-directory WARN.
void remove_dir_if_empty(const std::filesystem::path& path);

// How old a temporary sibling must be before it counts as left by a process that died: a write
// in flight in another process is far younger.
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

// True for the name of an atomic write's temporary sibling: ".tmp" and six letters or digits.
bool is_temporary_name(std::string_view name);

// Removes `path` when it is such a temporary (a regular file, never a link) whose last change
// is older than `min_age`; the leftover-file warning when that fails.
void remove_if_stale_temporary(const std::filesystem::path& path, std::chrono::seconds min_age = kStaleTemporaryAge);

// Removes the temporary siblings atomic writes leave when their process is killed (files named
// ".tmp" and six letters or digits, directly in `dir`) whose last change is older than
// `min_age`. A missing or unreadable folder is nothing to do; links and folders of that name
// are left alone; a failed removal is the leftover-file warning.
void remove_stale_temporaries(const std::filesystem::path& dir, std::chrono::seconds min_age = kStaleTemporaryAge);

}  // namespace ostrel::fsutil::remove
