// Where OpenCode keeps its user configuration: XDG_CONFIG_HOME when it is an absolute path,
// else ~/.config, then "opencode"; the relative ".config/opencode" when no home folder
// resolves. Computed at each call.
#pragma once

#include <filesystem>

#include "platform/environment.hpp"

namespace ostrel::integration::opencode {

std::filesystem::path config_dir(const platform::Environment& env = {});
// config_dir() + "opencode.json".
std::filesystem::path config_path(const platform::Environment& env = {});

}  // namespace ostrel::integration::opencode
