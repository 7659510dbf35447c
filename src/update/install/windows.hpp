// Replacing the running executable: the new build takes the executable's name and the old one
// is left beside it as "<executable>.old" until the next start removes it.
#pragma once

#include <filesystem>

namespace ostrel::update::install::windows {

// Removes "<executable>.old" beside this process's executable, if there is one. Never fails:
// a file that cannot be removed is only logged.
void finish_pending_swap();

// The same beside `executable`.
void finish_pending_swap(const std::filesystem::path& executable);

}  // namespace ostrel::update::install::windows
