// The running executable and whether an update can replace it.
#pragma once

#include <expected>
#include <filesystem>

#include "update.hpp"

namespace ostrel::update::install {

// This process's executable: the real path of /proc/self/exe as resolved on the first call
// (start-up makes it), else the link as read. Kept for the process's life, because after a
// swap /proc/self/exe names the ".old" file. LocateExe when the link cannot be read.
std::expected<std::filesystem::path, UpdateError> locate_current_exe();

// `path` with ".old" appended to its whole name.
std::filesystem::path old_path(const std::filesystem::path& path);

// Creates and removes an empty ".update-probe" temporary sibling in the folder of
// `executable` ("." when it has none). NotWritable naming the executable when it cannot.
std::expected<std::filesystem::path, UpdateError> probe_writable(const std::filesystem::path& executable);

// probe_writable for this process's executable; LocateExe when there is none.
std::expected<std::filesystem::path, UpdateError> probe_writable();

}  // namespace ostrel::update::install
