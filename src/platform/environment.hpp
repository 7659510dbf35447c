// Environment variables: the process environment, or a fixed set handed in by a test.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

class Environment {
public:
    // The process environment, read at each lookup.
    Environment() = default;
    // Exactly these variables and no others.
    explicit Environment(std::map<std::string, std::string, std::less<>> variables);

    // The value of `name`. An empty value counts as unset: Windows cannot hold one, and
    // every reader of these variables was written for that.
    std::optional<std::string> get(std::string_view name) const;
    // The value of `name` even when empty, for the few readers that tell a variable set to
    // nothing from an unset one.
    std::optional<std::string> get_set(std::string_view name) const;

    // The value of `name` as a path, counted only when it is absolute.
    std::optional<std::filesystem::path> absolute_path(std::string_view name) const;

private:
    std::optional<std::map<std::string, std::string, std::less<>>> fixed_;
};

}  // namespace ostrel::platform
