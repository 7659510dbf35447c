#include "drive/watcher.hpp"

#include <utility>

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
    for (const auto& component : fs::path(*relative))
        if (scan::is_ignored_name(component.native())) return false;
    return true;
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
        handle.add_pending(std::move(path));
        added = true;
    }
    if (added) handle.wake().notify();
}

}  // namespace ostrel::drive::watcher
