#include "support/build_path.hpp"

#include <filesystem>

namespace ostrel::testing {

std::string build_path(std::string_view relative) {
    // Resolved once: a test that changes the working folder or swaps files must not move it.
    static const std::string build = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
    return build + "/" + std::string(relative);
}

}  // namespace ostrel::testing
