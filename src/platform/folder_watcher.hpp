// A debounced recursive folder watcher on inotify: the folder and every folder below it are
// watched from a thread of the watcher's own, and each touched path (created, changed,
// removed, renamed from or to; folders like files) is reported once no further event for it
// came within the debounce. Paths that settle together are delivered in one batch.
//
// A folder created later is watched as soon as its creation is seen, and what it already holds
// at that moment is reported too, so files written before its watch was added are not missed.
// Lost events are delivered as an error: an overflowed inotify queue, or a folder that could
// not be watched (the watch limit running out, say); watching goes on.
//
// Stopping is dropping the watcher: its thread is joined and its descriptors closed.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "io/error.hpp"

namespace ostrel::platform {

inline constexpr std::chrono::milliseconds kDefaultDebounce{1500};

// One delivery: paths that settled, in the order their last events came, or an error.
using WatchDelivery = std::expected<std::vector<std::filesystem::path>, io::Error>;
// Runs on the watcher's thread, one delivery at a time.
using WatchHandler = std::function<void(WatchDelivery)>;

class FolderWatcher {
public:
    // Watches `root` recursively (links are not followed). Fails when inotify cannot be set up
    // or `root` itself cannot be watched; a folder below it that cannot be watched is
    // delivered as an error once the thread runs.
    static std::expected<std::unique_ptr<FolderWatcher>, io::Error> start(
        std::filesystem::path root, WatchHandler handler, std::chrono::milliseconds debounce = kDefaultDebounce);

    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    struct State;

private:
    explicit FolderWatcher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace ostrel::platform
