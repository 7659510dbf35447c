/*
 * Answers whether a host app is installed and starts it, from two sources: the executables its
 * descriptor lists and the desktop entry carrying its menu name. The installed check asks the
 * executables first, then the cache in AppLookup, and reads the desktop entries last, storing what
 * they gave. Launching goes the other way: the entry first, an executable after it failed. The
 * cache is shared between threads, so its map is touched under the lock alone.
 */
#include "integration/app_launch/lookup.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "obs/event.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/detached.hpp"

namespace ostrel::integration {

AppLookup::AppLookup(platform::Environment env, Clock clock) : env_(std::move(env)), clock_(std::move(clock)) {}

// An entry expires when its age reaches the lifetime: NotInstalled stored at second 0 is still
// returned at 299 and no longer at 300, Unknown no longer at 15. An expired entry stays in the map
// until the next store for that name replaces it.
std::optional<InstalledState> AppLookup::cached(std::string_view name) const {
    const auto now = clock_();
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    const auto lifetime = it->second.state == InstalledState::Unknown ? app_launch::kUndecidedMenuStateLifetime
                                                                      : app_launch::kMenuStateLifetime;
    if (now - it->second.at >= lifetime) return std::nullopt;
    return it->second.state;
}

void AppLookup::store(std::string_view name, InstalledState state) const {
    const auto now = clock_();
    const std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::string(name), Stored{state, now});
}

}  // namespace ostrel::integration

namespace ostrel::integration::app_launch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::integration::app_launch";

bool is_executable_file(const fs::path& path) {
    // The error code keeps a missing or unreadable path from throwing; it counts as no executable.
    // The regular-file test is needed because X_OK also succeeds on a folder that may be searched.
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> first_candidate(const AppDescriptor& descriptor) {
    for (const auto& candidate : descriptor.executable_candidates)
        if (is_executable_file(candidate)) return candidate;
    return std::nullopt;
}

// entry_found stays true when an entry was there but could not be started, which lets launch_app
// pick the more telling error.
struct EntryLaunch {
    std::expected<void, io::Error> result;
    bool entry_found = false;
};

EntryLaunch start_entry(std::string_view name, const platform::Environment& env) {
    const auto no_entry = [&] {
        return std::unexpected(io::error(io::ErrorKind::NotFound, "no Start-menu app named " + std::string(name)));
    };
    const auto found = platform::desktop_entry::find_by_name(name, env);
    // Folders that could not be listed and a name without an entry end alike here, as NotFound
    // with entry_found false.
    if (!found || !*found) return {no_entry(), false};
    const auto& entry = **found;
    if (!entry.exec)
        return {std::unexpected(io::error(io::ErrorKind::InvalidData, std::string(name) + " has no Exec line")), true};
    auto argv = platform::desktop_entry::exec_argv(*entry.exec);
    if (!argv) return {std::unexpected(std::move(argv.error())), true};
    return {platform::start_detached(*argv, env), true};
}

}  // namespace

bool any_candidate_exists(const AppDescriptor& descriptor) { return first_candidate(descriptor).has_value(); }

InstalledState app_installed_state(const AppLookup& lookup, const AppDescriptor& descriptor) {
    if (any_candidate_exists(descriptor)) return InstalledState::Installed;
    // Asked after the executables, so an app appearing at a listed path is seen at once, even
    // while NotInstalled is still cached.
    if (auto cached = lookup.cached(descriptor.start_menu_name)) return *cached;
    const auto found = platform::desktop_entry::find_by_name(descriptor.start_menu_name, lookup.env());
    InstalledState state = InstalledState::NotInstalled;
    if (!found) {
        LOG_DEBUG(kTarget, "desktop entries could not all be read", {"app", descriptor.start_menu_name},
                  {"error", found.error().text()});
        state = InstalledState::Unknown;
    } else if (*found) {
        state = InstalledState::Installed;
    }
    lookup.store(descriptor.start_menu_name, state);
    return state;
}

void cache_start_menu_state(const AppLookup& lookup, std::string_view start_menu_name, InstalledState state) {
    lookup.store(start_menu_name, state);
}

std::expected<void, io::Error> launch_entry(std::string_view name, const platform::Environment& env) {
    return start_entry(name, env).result;
}

std::expected<void, io::Error> launch_app(const AppDescriptor& descriptor, const platform::Environment& env) {
    auto launched = start_entry(descriptor.start_menu_name, env);
    if (launched.result) return {};
    // Every kind of entry failure gets here, a missing Exec line included. From here on the
    // executable's own result counts and the entry's error is dropped.
    if (const auto candidate = first_candidate(descriptor)) return platform::start_detached({candidate->string()}, env);
    // An entry that is there but does not start says more than "not installed".
    if (launched.entry_found) return launched.result;
    return std::unexpected(io::error(io::ErrorKind::NotFound,
                                     descriptor.start_menu_name +
                                         " is not installed (no MSIX package, Start-menu entry or known install path found)"));
}

}  // namespace ostrel::integration::app_launch
