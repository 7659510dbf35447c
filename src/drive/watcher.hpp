// The Drive folder's watcher: local edits wake the drive loop within seconds and name the
// touched files for its presence step. Paths the drive never syncs (under a folder or with a
// name the scan ignores) neither record nor wake anything. Log target
// "nimbrel_ostrel::drive::watcher".
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "drive/run.hpp"
#include "drive/status.hpp"
#include "io/error.hpp"
#include "platform/folder_watcher.hpp"

namespace ostrel::drive::watcher {

// A running debounced watcher of `folder` and everything below it, or why it could not start.
std::expected<std::unique_ptr<platform::FolderWatcher>, io::Error> watch_folder(
    std::filesystem::path folder, platform::WatchHandler handler,
    std::chrono::milliseconds debounce = platform::kDefaultDebounce);

// One delivery. An error: WARN "drive watcher reported an error" {error} and one wake, since
// the lost events may have been edits. Paths: each inside `folder` whose every component below
// it is UTF-8 and not a name the drive ignores joins the handle's observed set; one wake when
// any did.
void on_events(const std::filesystem::path& folder, status::DriveHandle& handle, platform::WatchDelivery delivery);

// The observed paths that are edits: all but the files holding what `state` records for them
// (by the scan's own test), which are the drive's own downloads and must not be announced as
// being edited. Without a state every path counts.
std::vector<std::filesystem::path> edits_among(const std::filesystem::path& folder,
                                               const std::optional<run::DriveState>& state,
                                               const std::set<std::filesystem::path>& observed);

}  // namespace ostrel::drive::watcher
