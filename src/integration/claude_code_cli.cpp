/*
 * Builds the paths of Claude Code's settings, plugin catalogue and plugin caches, all derived from
 * the folder config_dir picks. An unknown folder passes through as none instead of becoming a
 * relative path. Apart from is_installed, which looks at the disk, the functions here put paths
 * and keys together without checking that anything exists.
 */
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

// An override replaces the user's file and leaves CLAUDE_CONFIG_DIR unasked. The result holds two
// paths, or the managed one alone when there is no override and no known configuration folder.
std::vector<fs::path> settings_paths(const std::optional<fs::path>& override, const platform::Environment& env,
                                     const fs::path& managed_dir) {
    std::vector<fs::path> paths{managed_dir / "managed-settings.json"};
    if (override) paths.push_back(*override / "settings.json");
    else if (auto user = settings_path(env)) paths.push_back(std::move(*user));
    return paths;
}

std::optional<fs::path> plugins_dir(const platform::Environment& env) {
    auto dir = config_dir(env);
    if (!dir) return std::nullopt;
    return *dir / "plugins";
}

// Joining an absolute component would discard `plugins`, and ".." would climb out of it, hence the
// check the ids need beforehand.
fs::path marketplace_dir(const fs::path& plugins, std::string_view marketplace) {
    return plugins / "marketplaces" / marketplace;
}

fs::path marketplace_cache_dir(const fs::path& plugins, std::string_view marketplace) {
    return plugins / "cache" / marketplace;
}

fs::path plugin_cache_dir(const fs::path& plugins, std::string_view marketplace, std::string_view plugin) {
    return marketplace_cache_dir(plugins, marketplace) / plugin / "current";
}

std::string plugin_key(std::string_view plugin, std::string_view marketplace) {
    std::string key(plugin);
    key += '@';
    key += marketplace;
    return key;
}

// A configuration folder is enough, even with no program on PATH. A folder that cannot be examined
// counts as absent and leaves the answer to PATH.
bool is_installed(const platform::Environment& env) {
    std::error_code ec;
    if (const auto dir = config_dir(env); dir && fs::is_directory(*dir, ec)) return true;
    return sysproc::find_on_path("claude", env).has_value();
}

}  // namespace ostrel::integration::claude_code_cli
