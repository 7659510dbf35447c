/*
 * Looks variables up in a fixed map or in the process environment; get and absolute_path only
 * narrow what get_set finds.
 */
#include "platform/environment.hpp"

#include <cstdlib>
#include <utility>

namespace ostrel::platform {

Environment::Environment(std::map<std::string, std::string, std::less<>> variables) : fixed_(std::move(variables)) {}

std::optional<std::string> Environment::get(std::string_view name) const {
    auto value = get_set(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> Environment::get_set(std::string_view name) const {
    // A fixed map that is empty still counts, so the process environment is not asked.
    if (fixed_) {
        auto it = fixed_->find(name);
        if (it == fixed_->end()) return std::nullopt;
        return it->second;
    }
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    if (const char* raw = std::getenv(std::string(name).c_str())) return std::string(raw);
    return std::nullopt;
}

std::optional<std::filesystem::path> Environment::absolute_path(std::string_view name) const {
    auto value = get(name);
    if (!value) return std::nullopt;
    std::filesystem::path path(*value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace ostrel::platform
