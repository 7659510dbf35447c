// The program search path.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/environment.hpp"

namespace ostrel::platform {

// The folders of $PATH in order, split at ":". Empty entries are left out: POSIX reads them as
// the current folder, where a file that happens to be there would be taken for a program.
// Empty when PATH is unset.
std::vector<std::filesystem::path> search_path(const Environment& env = {});

}  // namespace ostrel::platform
