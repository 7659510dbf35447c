// In-process commands read the process environment: for the life of a ScopedHome it names only
// the folders under one temporary folder (HOME and the XDG homes "config", "data", "state",
// "cache" below it, the machine-wide org-plugins folder "machine/org-plugins"), and no credential
// or configuration of the machine's user. Every variable it touches is restored afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "brand.hpp"
#include "support/scoped_environment.hpp"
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
        // Commands probe whether they may write this folder; a test must never touch the real one.
        set(brand::env_var("ORG_PLUGINS_SYSTEM"), (dir / "machine" / "org-plugins").string());
        for (const auto& name : {brand::env_var("PAT"), brand::env_var("CONFIG"), std::string("CLAUDE_CONFIG_DIR")})
            set(name, std::nullopt);
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    // Sets (or with none, unsets) one more variable until the end of this object's life.
    void set(const std::string& name, const std::optional<std::string>& value) { environment_.set(name, value); }

private:
    ScopedEnvironment environment_;
};

}  // namespace ostrel::testing
