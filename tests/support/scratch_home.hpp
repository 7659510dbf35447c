// A private HOME and XDG tree for running the built executable as a user would.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

namespace ostrel::testing {

// Makes home, config, data, state, cache and run (0700) under `dir` (kept when they exist);
// returns HOME and the five XDG variables naming them, and a plain PATH.
inline std::map<std::string, std::string> scratch_home(const std::filesystem::path& dir) {
    for (const auto* sub : {"home", "config", "data", "state", "cache", "run"})
        std::filesystem::create_directories(dir / sub);
    ::chmod((dir / "run").c_str(), 0700);
    return {
        {"HOME", (dir / "home").string()},          {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_DATA_HOME", (dir / "data").string()}, {"XDG_STATE_HOME", (dir / "state").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()}, {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"PATH", "/usr/bin:/bin"},
    };
}

}  // namespace ostrel::testing
