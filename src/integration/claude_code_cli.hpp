// Where the Claude Code command line keeps its settings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/managed_mcp.hpp"
#include "platform/environment.hpp"

namespace ostrel::integration::claude_code_cli {

// CLAUDE_CONFIG_DIR as a path; none when unset.
std::optional<std::filesystem::path> config_dir_override(const platform::Environment& env = {});

// The configuration folder: CLAUDE_CONFIG_DIR as it is, else ".claude" in the home folder;
// none when neither is known.
std::optional<std::filesystem::path> config_dir(const platform::Environment& env = {});

// config_dir + "settings.json".
std::optional<std::filesystem::path> settings_path(const platform::Environment& env = {});

// The files whose settings Claude Code applies, the one that outranks first:
// "managed-settings.json" in `managed_dir`, then `override` + "settings.json" when an override
// is given, else settings_path (left out when that is unknown).
std::vector<std::filesystem::path> settings_paths(
    const std::optional<std::filesystem::path>& override, const platform::Environment& env = {},
    const std::filesystem::path& managed_dir = install::managed_mcp::managed_settings_dir());

// Claude Code's plugin catalogue: config_dir + "plugins"; none when config_dir is.
std::optional<std::filesystem::path> plugins_dir(const platform::Environment& env = {});

// The ids below must already be checked as single safe path components.
// <plugins>/marketplaces/<marketplace>
std::filesystem::path marketplace_dir(const std::filesystem::path& plugins, std::string_view marketplace);
// <plugins>/cache/<marketplace>
std::filesystem::path marketplace_cache_dir(const std::filesystem::path& plugins, std::string_view marketplace);
// <plugins>/cache/<marketplace>/<plugin>/current
std::filesystem::path plugin_cache_dir(const std::filesystem::path& plugins, std::string_view marketplace,
                                       std::string_view plugin);

// "<plugin>@<marketplace>", the key Claude Code enables and catalogues a plugin under.
std::string plugin_key(std::string_view plugin, std::string_view marketplace);

// True when the configuration folder exists or a program named "claude" is on PATH.
bool is_installed(const platform::Environment& env = {});

}  // namespace ostrel::integration::claude_code_cli
