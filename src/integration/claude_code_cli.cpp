#include "integration/claude_code_cli.hpp"

#include "basedirs.hpp"
#include "sysproc.hpp"

namespace ostrel::integration::claude_code_cli {

namespace fs = std::filesystem;

std::optional<fs::path> config_dir_override(const platform::Environment& env) {
    auto value = env.get("CLAUDE_CONFIG_DIR");
    if (!value) return std::nullopt;
    return fs::path(*value);
}

std::optional<fs::path> config_dir(const platform::Environment& env) {
    if (auto dir = config_dir_override(env)) return dir;
    if (auto home = basedirs::home_dir(env)) return *home / ".claude";
    return std::nullopt;
}

std::optional<fs::path> settings_path(const platform::Environment& env) {
    auto dir = config_dir(env);
    if (!dir) return std::nullopt;
    return *dir / "settings.json";
}

std::vector<fs::path> settings_paths(const std::optional<fs::path>& override, const platform::Environment& env,
                                     const fs::path& managed_dir) {
    std::vector<fs::path> paths{managed_dir / "managed-settings.json"};
    if (override) paths.push_back(*override / "settings.json");
    else if (auto user = settings_path(env)) paths.push_back(std::move(*user));
    return paths;
}

bool is_installed(const platform::Environment& env) {
    std::error_code ec;
    if (const auto dir = config_dir(env); dir && fs::is_directory(*dir, ec)) return true;
    return sysproc::find_on_path("claude", env).has_value();
}

}  // namespace ostrel::integration::claude_code_cli
