// The program search path.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/environment.hpp"

namespace ostrel::platform {

// The folders of $PATH in order, split by the POSIX rules: ":" separates, and an empty entry
// stands for the current folder. Empty when PATH is unset.
std::vector<std::filesystem::path> search_path(const Environment& env = {});

}  // namespace ostrel::platform
