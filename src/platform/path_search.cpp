/*
 * Splits PATH into folders, keeping order and duplicates.
 */
#include "platform/path_search.hpp"

#include <string_view>

namespace ostrel::platform {

std::vector<std::filesystem::path> search_path(const Environment& env) {
    std::vector<std::filesystem::path> folders;
    auto value = env.get("PATH");
    if (!value) return folders;
    std::string_view rest = *value;
    while (true) {
        auto colon = rest.find(':');
        auto entry = rest.substr(0, colon);
        // "/usr/bin::/bin" gives "/usr/bin" and "/bin".
        if (!entry.empty()) folders.emplace_back(entry);
        // Checked after adding the entry, so the text behind the last colon counts too.
        if (colon == std::string_view::npos) return folders;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace ostrel::platform
