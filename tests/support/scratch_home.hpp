// A private HOME and XDG tree for running the built executable as a user would.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "brand.hpp"
#include "brand_record.hpp"

namespace ostrel::testing {

// Makes home, config, data, state, cache and run (0700) under `dir` (kept when they exist);
// returns HOME and the five XDG variables naming them, a plain PATH, and the customer brand's
// machine policy folders moved under `dir` too: the suite runs as root, where the executable
// would otherwise write the machine's own.
inline std::map<std::string, std::string> scratch_home(const std::filesystem::path& dir) {
    for (const auto* sub : {"home", "config", "data", "state", "cache", "run"})
        std::filesystem::create_directories(dir / sub);
    ::chmod((dir / "run").c_str(), 0700);
    return {
        {"HOME", (dir / "home").string()},          {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_DATA_HOME", (dir / "data").string()}, {"XDG_STATE_HOME", (dir / "state").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()}, {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"PATH", "/usr/bin:/bin"},
        {brand::env_var("MACHINE_POLICY_DIR", app::brand_record), (dir / "machine" / "policy").string()},
        {brand::env_var("CLAUDE_CODE_MANAGED_DIR", app::brand_record), (dir / "machine" / "claude-code").string()},
        {brand::env_var("OPENCODE_MANAGED_DIR", app::brand_record), (dir / "machine" / "opencode").string()},
        {brand::env_var("CODEX_MANAGED_DIR", app::brand_record), (dir / "machine" / "codex").string()},
        {brand::env_var("ORG_PLUGINS_SYSTEM", app::brand_record), (dir / "machine" / "org-plugins").string()},
        {brand::env_var("MACHINE_DATA_DIR", app::brand_record), (dir / "machine" / "data").string()},
        {brand::env_var("SYSTEM_UNIT_DIR", app::brand_record), (dir / "machine" / "units").string()},
    };
}

}  // namespace ostrel::testing
