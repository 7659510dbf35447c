// The debounced recursive watcher on real inotify in temporary folders, with a short debounce.
#include "platform/folder_watcher.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every delivery the watcher made, for the test thread to wait on.
class WatchDeliveries {
public:
    WatchHandler handler() {
        return [this](WatchDelivery delivery) {
            const std::lock_guard lock(mutex_);
            deliveries_.push_back(std::move(delivery));
            changed_.notify_all();
        };
    }

    // Waits until `count` deliveries came (at most a minute); all of them.
    std::vector<WatchDelivery> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 60s, [&] { return deliveries_.size() >= count; });
        return deliveries_;
    }

    // The paths delivered so far, after the debounce of everything written before has passed:
    // a marker file written last settles after them.
    std::vector<std::vector<fs::path>> settled_batches(const fs::path& marker) {
        testing::write_file(marker, "marker");
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 60s, [&] {
            for (const auto& d : deliveries_)
                if (d && std::ranges::find(*d, marker) != d->end()) return true;
            return false;
        });
        std::vector<std::vector<fs::path>> batches;
        for (const auto& d : deliveries_)
            if (d) batches.push_back(*d);
        return batches;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<WatchDelivery> deliveries_;
};

TEST(FolderWatcher, ABurstOfWritesToOneFileIsOneDelivery) {
    const testing::TempDir dir;
    WatchDeliveries seen;
    auto watcher = FolderWatcher::start(dir.path(), seen.handler(), 200ms);
    ASSERT_TRUE(watcher) << watcher.error().text();
    for (int i = 0; i < 20; ++i) testing::write_file(dir / "doc.md", std::string(i, 'x'));
    const auto got = seen.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0]);
    EXPECT_EQ(*got[0], std::vector<fs::path>{dir / "doc.md"});
}

TEST(FolderWatcher, AFolderCreatedWithFilesInsideHasThemReported) {
    const testing::TempDir dir;
    WatchDeliveries seen;
    auto watcher = FolderWatcher::start(dir.path(), seen.handler(), 200ms);
    ASSERT_TRUE(watcher) << watcher.error().text();
    // Made elsewhere, then moved in whole: its files were there before any watch could be.
    const testing::TempDir outside;
    fs::create_directories(outside / "made" / "deep");
    testing::write_file(outside / "made" / "deep" / "a.md", "a");
    fs::rename(outside / "made", dir / "made");
    auto batches = seen.settled_batches(dir / "marker");
    std::vector<fs::path> paths;
    for (const auto& batch : batches) paths.insert(paths.end(), batch.begin(), batch.end());
    for (const auto& expected : {dir / "made", dir / "made" / "deep", dir / "made" / "deep" / "a.md"})
        EXPECT_NE(std::ranges::find(paths, expected), paths.end()) << expected;

    // The new folder is watched from then on.
    testing::write_file(dir / "made" / "deep" / "b.md", "b");
    batches = seen.settled_batches(dir / "marker2");
    paths.clear();
    for (const auto& batch : batches) paths.insert(paths.end(), batch.begin(), batch.end());
    EXPECT_NE(std::ranges::find(paths, dir / "made" / "deep" / "b.md"), paths.end());
}

TEST(FolderWatcher, RenamesAndRemovalsReportBothNames) {
    const testing::TempDir dir;
    testing::write_file(dir / "old.md", "x");
    testing::write_file(dir / "gone.md", "x");
    WatchDeliveries seen;
    auto watcher = FolderWatcher::start(dir.path(), seen.handler(), 200ms);
    ASSERT_TRUE(watcher) << watcher.error().text();
    fs::rename(dir / "old.md", dir / "new.md");
    fs::remove(dir / "gone.md");
    std::vector<fs::path> paths;
    for (const auto& batch : seen.settled_batches(dir / "marker")) paths.insert(paths.end(), batch.begin(), batch.end());
    for (const auto& expected : {dir / "old.md", dir / "new.md", dir / "gone.md"})
        EXPECT_NE(std::ranges::find(paths, expected), paths.end()) << expected;
}

TEST(FolderWatcher, AFolderThatCannotBeWatchedFailsTheStart) {
    const testing::TempDir dir;
    WatchDeliveries seen;
    const auto missing = FolderWatcher::start(dir / "missing", seen.handler(), 200ms);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, io::ErrorKind::NotFound);
    EXPECT_NE(missing.error().text().find((dir / "missing").string()), std::string::npos) << missing.error().text();
}

}  // namespace
}  // namespace ostrel::platform
