/*
 * Works out paths in layers: a base from an XDG variable or a platform folder, then a brand name,
 * then for some roles a fixed subfolder. `join` adds each part and passes an empty optional
 * through, so a role whose base is unknown has no path either. The Desktop lookup also reads a
 * file, and the lock path reports an error instead of none when its last resort fails.
 */
#include "basedirs.hpp"

#include <algorithm>
#include <fstream>
#include <string>

#include "identifiers/text.hpp"

namespace ostrel::basedirs {

namespace {

using platform::LocalData;

// `name` has to be relative: appending an absolute path with `/` would replace the base instead of
// extending it.
std::optional<fs::path> join(const std::optional<fs::path>& base, std::string_view name) {
    if (!base) return std::nullopt;
    return *base / name;
}

}  // namespace

std::optional<fs::path> env_absolute_path(std::string_view name, const Env& env) { return env.absolute_path(name); }

std::optional<fs::path> xdg_config_home(const Env& env) { return env.absolute_path("XDG_CONFIG_HOME"); }
std::optional<fs::path> xdg_data_home(const Env& env) { return env.absolute_path("XDG_DATA_HOME"); }
std::optional<fs::path> xdg_state_home(const Env& env) { return env.absolute_path("XDG_STATE_HOME"); }

std::optional<fs::path> config_home(const Env& env) {
    if (auto xdg = xdg_config_home(env)) return xdg;
    return platform::roaming_app_data(env);
}

std::optional<fs::path> data_home(const Env& env) {
    if (auto xdg = xdg_data_home(env)) return xdg;
    return platform::local_app_data(LocalData::Data, env);
}

std::optional<fs::path> cache_home(const Env& env) {
    if (auto xdg = env.absolute_path("XDG_CACHE_HOME")) return xdg;
    return platform::local_app_data(LocalData::Cache, env);
}

std::optional<fs::path> home_dir(const Env& env) {
    if (auto home = env.absolute_path("HOME")) return home;
    return platform::profile_dir(env);
}

namespace {

// The folder a "user-dirs.dirs" line `XDG_DESKTOP_DIR="…"` names; none for any other line.
std::optional<fs::path> user_dirs_desktop(std::string_view line, const fs::path& home) {
    constexpr std::string_view key = "XDG_DESKTOP_DIR=\"";
    // The key itself ends in a quote, so a line holding just the 17 characters of the key passes
    // the first two tests. The size test refuses it; otherwise the length below would be 17 - 17 -
    // 1 and wrap around.
    if (!line.starts_with(key) || !line.ends_with('"') || line.size() < key.size() + 1) return std::nullopt;
    const auto quoted = line.substr(key.size(), line.size() - key.size() - 1);
    std::string value;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        // A backslash is dropped and the character after it taken literally, so `\"` becomes `"`.
        // A lone backslash at the end has nothing to escape and is kept.
        if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
        value.push_back(quoted[i]);
    }
    // `$HOME` counts only as the whole value or before a slash: `$HOME/Desk` becomes home plus
    // `Desk`, while `$HOMEX` and relative values are refused.
    if (value == "$HOME") return home;
    if (value.starts_with("$HOME/")) return home / value.substr(6);
    if (value.starts_with('/')) return fs::path(value);
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> desktop_dir(const Env& env) {
    // The home folder is needed both to expand `$HOME` in the file and for the fallback, so it is
    // resolved first.
    auto home = home_dir(env);
    if (!home) return std::nullopt;
    if (auto config = config_home(env)) {
        std::ifstream dirs(*config / "user-dirs.dirs");
        std::string line;
        std::optional<fs::path> named;
        // The last usable line wins, and a later unusable one does not undo it. A file that cannot
        // be opened yields no lines, which leads to the fallback below.
        while (std::getline(dirs, line))
            if (auto found = user_dirs_desktop(line, *home)) named = std::move(found);
        if (named) return named;
    }
    return *home / "Desktop";
}

std::optional<fs::path> config_dir(const Env& env, const Brand& brand) { return join(config_home(env), brand.short_slug); }

std::optional<fs::path> data_dir(const Env& env, const Brand& brand) { return join(data_home(env), brand.short_slug); }

std::optional<fs::path> state_dir(const Env& env, const Brand& brand) {
    auto base = xdg_state_home(env);
    // This fallback asks for the State folder, while `data_home` and `cache_home` ask for Data and
    // Cache; the three roles may therefore resolve to different places.
    if (!base) base = platform::local_app_data(LocalData::State, env);
    return join(base, brand.brand_dir);
}

std::optional<fs::path> metadata_dir(const Env& env, const Brand& brand) { return join(state_dir(env, brand), "metadata"); }
std::optional<fs::path> staging_dir(const Env& env, const Brand& brand) { return join(state_dir(env, brand), "staging"); }
std::optional<fs::path> updates_dir(const Env& env, const Brand& brand) { return join(state_dir(env, brand), "updates"); }

std::optional<fs::path> log_dir(const Env& env, const Brand& brand) {
    // A Windows-style LOCALAPPDATA keeps its logs apart from the state records, in "Claude".
    auto base = xdg_state_home(env);
    if (!base) base = join(env.get("LOCALAPPDATA"), "Claude");
    if (!base) base = platform::local_app_data(LocalData::State, env);
    return join(base, brand.brand_dir);
}

std::optional<fs::path> cache_dir(const Env& env, const Brand& brand) { return join(cache_home(env), brand.brand_dir); }

std::optional<fs::path> workspace_dir(const Env& env, const Brand& brand) {
    // Without this test, joining an empty name would give the profile folder itself as the
    // workspace. `drive_dir` gets none through the same return.
    if (brand.workspace_folder.empty()) return std::nullopt;
    return join(platform::profile_dir(env), brand.workspace_folder);
}

std::optional<fs::path> drive_dir(const Env& env, const Brand& brand) { return join(workspace_dir(env, brand), "Drive"); }

std::optional<fs::path> config_file_path(const Env& env, const Brand& brand) {
    if (auto named = env.get(brand::env_var("CONFIG", brand)); named && identifiers::is_valid_utf8(*named)) return fs::path(*named);
    return join(config_dir(env, brand), brand.config_file_name);
}

std::vector<fs::path> own_folders(const Env& env, const Brand& brand) {
    std::vector<fs::path> folders;
    // Paths are compared as written, without looking at the disk, and the first occurrence keeps
    // its place. With XDG_STATE_HOME set, `log_dir` equals `state_dir` and is listed once; the
    // metadata folder stays in the list although it lies inside the state folder.
    for (const auto& folder : {config_dir(env, brand), data_dir(env, brand), state_dir(env, brand),
                               metadata_dir(env, brand), log_dir(env, brand), cache_dir(env, brand)})
        if (folder && std::ranges::find(folders, *folder) == folders.end()) folders.push_back(*folder);
    return folders;
}

std::expected<fs::path, platform::RuntimeDirError> instance_lock_path(const Env& env, const Brand& brand) {
    if (auto data = data_dir(env, brand)) return *data / "ostrel.lock";
    // Asked for only when there is no data folder, because this call may create the runtime
    // folder.
    auto runtime = platform::private_runtime_dir(env);
    if (!runtime) return std::unexpected(runtime.error());
    return *runtime / brand.short_slug / "ostrel.lock";
}

}  // namespace ostrel::basedirs
