// In-process commands read the process environment: for the life of a ScopedHome it names only
// the folders under one temporary folder (HOME and the XDG homes "config", "data", "state",
// "cache" below it), and no credential or configuration of the machine's user. Every variable
// it touches is restored afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "brand.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::testing {

class ScopedHome {
public:
    explicit ScopedHome(const TempDir& dir) {
        set("HOME", dir.path().string());
        for (const auto& [name, sub] : std::map<std::string, std::string>{{"XDG_CONFIG_HOME", "config"},
                                                                            {"XDG_DATA_HOME", "data"},
                                                                            {"XDG_STATE_HOME", "state"},
                                                                            {"XDG_CACHE_HOME", "cache"}})
            set(name, (dir / sub).string());
        for (const auto& name : {brand::env_var("PAT"), brand::env_var("CONFIG"), std::string("CLAUDE_CONFIG_DIR")})
            set(name, std::nullopt);
    }
    ~ScopedHome() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    // Sets (or with none, unsets) one more variable until the end of this object's life.
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace ostrel::testing
