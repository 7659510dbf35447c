// Best-effort removal of what a finished operation leaves behind: never fails the caller; a
// failure other than "already gone" is a WARN event ("leftover file was not removed" /
// "leftover directory was not removed", fields `error` and `path`).
#pragma once

#include <filesystem>

namespace ostrel::fsutil::remove {

void remove_leftover_file(const std::filesystem::path& path);

// The folder and its whole content; links inside are removed, never followed.
void remove_leftover_dir(const std::filesystem::path& path);

}  // namespace ostrel::fsutil::remove
