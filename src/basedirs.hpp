// Where each kind of file the program keeps lives.
//
// Every answer is computed from the environment and the brand record at each call; nothing
// is cached or checked for existence, and nothing is created (writers create their folders),
// except the private runtime folder `instance_lock_path` may fall back to. Each role honours
// its XDG variable first, counted only when it holds an absolute path; then the per-user
// folders of platform/known_folders.hpp. None means the role has no folder; callers report
// that in their own words.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "brand.hpp"
#include "platform/environment.hpp"
#include "platform/known_folders.hpp"

namespace ostrel::basedirs {

namespace fs = std::filesystem;
using Env = platform::Environment;
using brand::Brand;

// The variable `name` as a path when it is set and absolute.
std::optional<fs::path> env_absolute_path(std::string_view name, const Env& env = {});

// The XDG variables alone, without fallback.
std::optional<fs::path> xdg_config_home(const Env& env = {});
std::optional<fs::path> xdg_data_home(const Env& env = {});
std::optional<fs::path> xdg_state_home(const Env& env = {});

// Bases: XDG_CONFIG_HOME / XDG_DATA_HOME / XDG_CACHE_HOME / HOME, else the known folder.
std::optional<fs::path> config_home(const Env& env = {});
std::optional<fs::path> data_home(const Env& env = {});
std::optional<fs::path> cache_home(const Env& env = {});
std::optional<fs::path> home_dir(const Env& env = {});

// Folders by role.
std::optional<fs::path> config_dir(const Env& env = {}, const Brand& brand = brand::current());  // config home + short_slug
std::optional<fs::path> data_dir(const Env& env = {}, const Brand& brand = brand::current());    // data home + short_slug
// XDG_STATE_HOME, else LOCALAPPDATA unchanged, else ~/.local/state; + brand_dir.
std::optional<fs::path> state_dir(const Env& env = {}, const Brand& brand = brand::current());
std::optional<fs::path> metadata_dir(const Env& env = {}, const Brand& brand = brand::current());  // state + "metadata"
std::optional<fs::path> staging_dir(const Env& env = {}, const Brand& brand = brand::current());   // state + "staging"
std::optional<fs::path> updates_dir(const Env& env = {}, const Brand& brand = brand::current());   // state + "updates"
// XDG_STATE_HOME, else LOCALAPPDATA + "Claude", else ~/.local/state; + brand_dir.
std::optional<fs::path> log_dir(const Env& env = {}, const Brand& brand = brand::current());
std::optional<fs::path> cache_dir(const Env& env = {}, const Brand& brand = brand::current());  // cache home + brand_dir
// The profile folder + workspace_folder; none when the brand has no workspace folder.
std::optional<fs::path> workspace_dir(const Env& env = {}, const Brand& brand = brand::current());
std::optional<fs::path> drive_dir(const Env& env = {}, const Brand& brand = brand::current());  // workspace + "Drive"

// The user's Desktop folder: XDG_DESKTOP_DIR of "user-dirs.dirs" in the config home when it
// names "$HOME/…" or an absolute path, else home + "Desktop"; none without a home folder.
std::optional<fs::path> desktop_dir(const Env& env = {});

// The variable "{env_prefix}_CONFIG" unchanged (also when relative) when it is set and valid
// UTF-8; else the config folder + config_file_name; none when neither resolves.
std::optional<fs::path> config_file_path(const Env& env = {}, const Brand& brand = brand::current());

// The folders the program writes its own files in, each once: configuration, data, state,
// metadata, log and cache. The folder of a "{env_prefix}_CONFIG" file is not among them: it
// may be any folder of the user's.
std::vector<fs::path> own_folders(const Env& env = {}, const Brand& brand = brand::current());

// The data folder + "ostrel.lock"; without a data folder, the private runtime folder +
// short_slug + "ostrel.lock", never a name in a shared folder. The running-instance record and
// the hand-off marker are its siblings with the extensions "json" and "handoff".
std::expected<fs::path, platform::RuntimeDirError> instance_lock_path(const Env& env = {},
                                                                       const Brand& brand = brand::current());

}  // namespace ostrel::basedirs
