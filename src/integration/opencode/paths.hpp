// Where OpenCode keeps its files. The user configuration lives in XDG_CONFIG_HOME when it is an
// absolute path, else ~/.config, then "opencode"; the relative ".config/opencode" when no home
// folder resolves. Its credential store lives under the data home the same way. Computed at
// each call; nothing is cached.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/environment.hpp"

namespace ostrel::integration::opencode {

std::filesystem::path config_dir(const platform::Environment& env = {});
// config_dir() + "opencode.json".
std::filesystem::path config_path(const platform::Environment& env = {});
// config_dir() + "nimbrel.token": the key OpenCode reads for the program's provider.
std::filesystem::path token_path(const platform::Environment& env = {});
// config_dir() + "skills".
std::filesystem::path skills_dir(const platform::Environment& env = {});
// The user config's folder + "opencode.jsonc", a file OpenCode reads and the program does not.
std::filesystem::path jsonc_path(const platform::Environment& env = {});
// XDG_DATA_HOME when absolute, else ~/.local/share (relative ".local/share" without a home),
// then "opencode/auth.json".
std::filesystem::path auth_store_path(const platform::Environment& env = {});

// The folder of the administrator's OpenCode configuration: `[opencode] managed_dir` of the
// configuration file, else <PREFIX>_OPENCODE_MANAGED_DIR when set to an absolute path (so runs
// as root in tests keep off /etc), else /etc/opencode. None when the configuration file does
// not load.
std::optional<std::filesystem::path> managed_config_dir(const platform::Environment& env = {});

}  // namespace ostrel::integration::opencode
