// Where the Claude Code command line keeps its user settings.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/environment.hpp"

namespace ostrel::integration::claude_code_cli {

// CLAUDE_CONFIG_DIR as a path; none when unset.
std::optional<std::filesystem::path> config_dir_override(const platform::Environment& env = {});

// The configuration folder (CLAUDE_CONFIG_DIR, else ".claude" in the home folder) +
// "settings.json"; none when neither is known.
std::optional<std::filesystem::path> settings_path(const platform::Environment& env = {});

}  // namespace ostrel::integration::claude_code_cli
