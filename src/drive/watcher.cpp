/*
 * Starts a folder watcher, sorts what it delivers and later separates the user's edits from files
 * the drive wrote itself. on_events drops paths the scan would ignore, puts the rest in the
 * handle's observed set and wakes the loop. edits_among then compares such a set with the recorded
 * state, so a fresh download that set off the watcher is not taken for an edit.
 */
#include "drive/watcher.hpp"

#include <utility>

#include "drive/hash.hpp"
#include "drive/scan.hpp"
#include "obs/event.hpp"

namespace ostrel::drive::watcher {

namespace fs = std::filesystem;

namespace {

constexpr auto watcher_target = "nimbrel_ostrel::drive::watcher";

// True when `path` lies below `folder` and no component below the folder is one the drive
// leaves alone.
bool watched_drive_path(const fs::path& folder, const fs::path& path) {
    const auto relative = scan::relative_path(folder, path);
    if (!relative) return false;
    // Each component is tested, not just the last, because an ignored folder also rules out the
    // files beneath it, whatever their own names.
    for (const auto& component : fs::path(*relative))
        if (scan::is_ignored_name(component.native())) return false;
    return true;
}

// The scan's own test: size and whole-second write time as recorded, or else the recorded
// content (a file written in the second of its recording keeps no write time).
bool holds_entry(const fs::path& path, const run::DriveEntryState& entry) {
    const auto now = scan::stat_file(path);
    // The cheap tests come first: a different size settles the matter without reading the file.
    // With equal sizes but write times of 100 and 105, the content is hashed and decides.
    if (!now || now->size != entry.size) return false;
    if (now->mtime_unix == entry.mtime_unix) return true;
    const auto digest = hash::hash_file(path);
    // A file that cannot be hashed does not count as holding its entry, so edits_among reports it
    // as an edit.
    return digest && digest->sha256 == entry.sha256.str();
}

}  // namespace

std::expected<std::unique_ptr<platform::FolderWatcher>, io::Error> watch_folder(fs::path folder,
                                                                                platform::WatchHandler handler,
                                                                                std::chrono::milliseconds debounce) {
    return platform::FolderWatcher::start(std::move(folder), std::move(handler), debounce);
}

void on_events(const fs::path& folder, status::DriveHandle& handle, platform::WatchDelivery delivery) {
    if (!delivery) {
        LOG_WARN(watcher_target, "drive watcher reported an error", {"error", delivery.error().text()});
        handle.wake().notify();
        return;
    }
    bool added = false;
    for (auto& path : *delivery) {
        if (!watched_drive_path(folder, path)) continue;
        handle.add_observed(std::move(path));
        added = true;
    }
    // The wake follows the whole loop, so the paths are already recorded when it is sent, and a
    // delivery of ignored paths alone sends none.
    if (added) handle.wake().notify();
}

std::vector<fs::path> edits_among(const fs::path& folder, const std::optional<run::DriveState>& state,
                                  const std::set<fs::path>& observed) {
    const auto downloaded = [&](const fs::path& path) {
        // Without a state, or for a path with no relative form, the result is empty and the path
        // stays among the edits.
        const auto relative = state ? scan::relative_path(folder, path) : std::nullopt;
        if (!relative) return false;
        const auto entry = state->entries.find(*relative);
        return entry != state->entries.end() && holds_entry(path, entry->second);
    };
    std::vector<fs::path> edits;
    for (const auto& path : observed)
        if (!downloaded(path)) edits.push_back(path);
    return edits;
}

}  // namespace ostrel::drive::watcher
