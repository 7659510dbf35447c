// Whether a desktop host app is installed, and opening it. An app is found by an executable at
// one of its usual install paths, else by a desktop entry carrying its menu name. The menu
// lookup reads every entry of the data folders, so its answer is cached for the process: the
// GUI probes each host every 30 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integration/host_app.hpp"
#include "io/error.hpp"
#include "platform/environment.hpp"

namespace ostrel::integration {

// The app-lookup context of a process, shared by all its probes: where desktop entries are
// looked for, and the menu lookup cache (menu name to state and time stored). Its lock is held
// only to read or store one entry, never while a lookup runs: two probes may look up the same
// app at once, and the later store wins.
struct AppLookup {
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit AppLookup(platform::Environment env = {}, Clock clock = std::chrono::steady_clock::now);

    const platform::Environment& env() const { return env_; }

    // The state stored for `name` while it is valid: 300 seconds, 15 for Unknown.
    std::optional<InstalledState> cached(std::string_view name) const;
    // Stores `state` for `name` with the current time.
    void store(std::string_view name, InstalledState state) const;

private:
    struct Stored {
        InstalledState state;
        std::chrono::steady_clock::time_point at;
    };
    platform::Environment env_;
    Clock clock_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, Stored, std::less<>> entries_;
};

}  // namespace ostrel::integration

namespace ostrel::integration::app_launch {

inline constexpr std::chrono::seconds kMenuStateLifetime{300};
inline constexpr std::chrono::seconds kUndecidedMenuStateLifetime{15};

// How an adapter finds its app.
struct AppDescriptor {
    std::string display_name;
    // Compared with the "Name" of desktop entries.
    std::string start_menu_name;
    // Where the app's executable usually is.
    std::vector<std::filesystem::path> executable_candidates;
    // Lower-case name the probes look for among running processes.
    std::string process_name;
};

// True when one of the executable candidates is an executable file.
bool any_candidate_exists(const AppDescriptor& descriptor);

// An existing executable candidate: Installed, nothing else asked. Else the cached menu state
// while valid; else a desktop entry named start_menu_name (Installed), none (NotInstalled), or
// a data folder that could not be listed (Unknown), stored in the cache.
InstalledState app_installed_state(const AppLookup& lookup, const AppDescriptor& descriptor);

// Stores `state` for the menu name with the current time.
void cache_start_menu_state(const AppLookup& lookup, std::string_view start_menu_name, InstalledState state);

// Starts the program of the desktop entry named `name`, detached, from its "Exec" line (field
// codes dropped, never through a shell). "no Start-menu app named {name}" when no entry has the
// name (or the folders cannot be listed), "{name} has no Exec line" for an entry without one;
// otherwise the errors of reading the line and starting the program.
std::expected<void, io::Error> launch_entry(std::string_view name, const platform::Environment& env = {});

// launch_entry for the menu name; after a failure the first existing executable candidate,
// started detached, whose result is the result. With no candidate: the entry's start error when
// an entry had the name, else "{start_menu_name} is not installed (no MSIX package, Start-menu
// entry or known install path found)". The app is never waited for.
std::expected<void, io::Error> launch_app(const AppDescriptor& descriptor, const platform::Environment& env = {});

}  // namespace ostrel::integration::app_launch
