// The updates folder between downloads.
#pragma once

#include <filesystem>

namespace ostrel::update::download {

// Removes every regular file in `folder` except `keep` (folders and links to folders stay).
// Never fails: what cannot be listed or removed is logged as a warning.
void prune_superseded(const std::filesystem::path& folder, const std::filesystem::path& keep);

}  // namespace ostrel::update::download
