#include "install/mdm/policy.hpp"

namespace ostrel::install::mdm::policy {

std::string mcp_server_slug(std::string_view name) {
    std::string slug;
    slug.reserve(name.size());
    bool pending_separator = false;
    for (const char c : name) {
        const bool upper = c >= 'A' && c <= 'Z';
        const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!upper && !kept) {
            pending_separator = !slug.empty();
            continue;
        }
        if (pending_separator) slug.push_back('-');
        pending_separator = false;
        slug.push_back(upper ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return slug.empty() ? std::string("mcp-server") : slug;
}

}  // namespace ostrel::install::mdm::policy
