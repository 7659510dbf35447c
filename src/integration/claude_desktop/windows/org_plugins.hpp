// Which org-plugins folder Cowork's managed plugins go to: the system-wide folder when this
// process can write to it (or, while it does not exist yet, to its nearest existing parent),
// else the per-user folder.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/environment.hpp"

namespace ostrel::integration::claude_desktop::windows::org_plugins {

// The machine-wide folder every user's Cowork reads when nothing overrides it.
inline constexpr std::string_view kDefaultSystemDir = "/opt/Claude/org-plugins";

enum class Scope { System, User };

struct OrgPluginsDir {
    std::filesystem::path path;
    Scope scope = Scope::System;
    // For a per-user choice, the system-wide folder that was passed over.
    std::optional<std::filesystem::path> system_path;
    friend bool operator==(const OrgPluginsDir&, const OrgPluginsDir&) = default;
};

// "<PREFIX>_ORG_PLUGINS_SYSTEM" when set, else kDefaultSystemDir.
std::filesystem::path system_org_plugins_dir(const platform::Environment& env = {});

// The data home (XDG_DATA_HOME, else ~/.local/share) + "Claude/org-plugins"; none without one.
std::optional<std::filesystem::path> user_org_plugins_dir(const platform::Environment& env = {});

// The system-wide folder when a probe file ".nb-ostrel-writeprobe-<pid>" can be created in it
// or its nearest existing parent (a link or non-folder on the way counts as not writable; the
// probe is removed again), else the per-user folder with the system one alongside; none when
// neither can be used.
std::optional<OrgPluginsDir> resolve_org_plugins_dir(const platform::Environment& env = {});

// The system-wide folder, then the per-user folder when it resolves.
std::vector<std::filesystem::path> candidate_dirs(const platform::Environment& env = {});

}  // namespace ostrel::integration::claude_desktop::windows::org_plugins
