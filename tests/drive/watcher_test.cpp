// The Drive folder's watcher on real inotify with a short debounce: what records an observed
// change and wakes the loop, what the drive leaves alone, and which changes are edits.
#include "drive/watcher.hpp"

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "drive/run_loop.hpp"
#include "drive/hash.hpp"
#include "drive/scan.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::drive::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DriveWatcher : public ::testing::Test {
protected:
    void SetUp() override {
        // The trash folder and the first report.docx are made before the watcher starts, so their
        // creation is not among the observed changes.
        fs::create_directories(folder / ".trash");
        testing::write_file(folder / "report.docx", "v1");
        watcher = run::start_watcher(folder, handle, 100ms);
        ASSERT_TRUE(watcher);
    }

    // What the watcher recorded once everything written before has settled: a marker file
    // inside the folder is written last and waited for, then left out.
    std::set<fs::path> observed_after_marker(std::string_view marker) {
        testing::write_file(folder / std::string(marker), "m");
        std::set<fs::path> seen;
        // Waits at most 6000 times 10 ms, about a minute. take_observed empties the handle's set
        // each time, so the paths are gathered in `seen` across the rounds.
        for (int i = 0; i < 6000; ++i) {
            auto taken = handle->take_observed();
            seen.insert(taken.begin(), taken.end());
            // erase returns 1 once the marker has arrived, and removes it in the same step. Each
            // call within a test needs a marker name that the watcher does not ignore.
            if (seen.erase(folder / std::string(marker))) return seen;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the marker never came";
        return seen;
    }

    testing::AsyncRuntime runtime;
    testing::TempDir dir;
    fs::path folder = dir / "Drive";
    std::shared_ptr<status::DriveHandle> handle = std::make_shared<status::DriveHandle>(runtime.executor());
    // Declared last and so destroyed first: the watcher stops while the handle, the folder and the
    // runtime it works with still exist.
    std::unique_ptr<platform::FolderWatcher> watcher;
};

TEST_F(DriveWatcher, AnOfficeStyleSaveRecordsOnlyTheDocument) {
    // The steps of such a save: a lock file, the new text under a temporary name, a rename over
    // the document, and the lock removed. Only the rename touches a name that the drive cares
    // about, so the document must be recorded from its new name alone.
    testing::write_file(folder / "~$report.docx", "lock");
    testing::write_file(folder / "report.docx.tmp", "v2");
    fs::rename(folder / "report.docx.tmp", folder / "report.docx");
    fs::remove(folder / "~$report.docx");
    EXPECT_EQ(observed_after_marker("marker.md"), std::set<fs::path>{folder / "report.docx"});
    EXPECT_TRUE(handle->wake().try_take());
}

TEST_F(DriveWatcher, StateFileTrashAndTemporaryFilesRecordNothing) {
    testing::write_file(folder / ".drive-state.json", "{}");
    testing::write_file(folder / ".trash" / "old.md", "x");
    testing::write_file(folder / "notes.md~", "x");
    testing::write_file(folder / "get.crdownload", "x");
    EXPECT_TRUE(observed_after_marker("marker.md").empty());
    // The helper takes the marker out of the set, but its wake-up remains: one token, and no
    // second.
    EXPECT_TRUE(handle->wake().try_take()) << "the marker woke the loop";
    EXPECT_FALSE(handle->wake().try_take());
}

TEST_F(DriveWatcher, ADeliveredErrorWarnsAndWakesTheLoopOnce) {
    const testing::LogCapture capture;
    // Handed over directly, without overflowing a real queue. No path is known for an error, so
    // the observed set stays empty and the wake-up alone tells the loop.
    on_events(folder, *handle, std::unexpected(io::other("inotify event queue overflowed")));
    const auto warned = capture.with_message("drive watcher reported an error");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, obs::Level::Warn);
    EXPECT_EQ(warned[0].field("error"), "inotify event queue overflowed");
    EXPECT_TRUE(handle->wake().try_take());
    EXPECT_TRUE(handle->take_observed().empty());
}

TEST_F(DriveWatcher, PathsOutsideTheFolderAreIgnored) {
    // None of these files exist; the paths alone are judged. "Drive2" only looks like the folder's
    // name, and ".." leads out of it. A batch with nothing inside does not wake the loop either.
    on_events(folder, *handle, std::vector<fs::path>{dir / "Drive2" / "a.md", dir / "a.md", folder / ".." / "a.md"});
    EXPECT_TRUE(handle->take_observed().empty());
    EXPECT_FALSE(handle->wake().try_take());
    // In a mixed batch the path outside is dropped, and the one inside is enough to wake the loop.
    on_events(folder, *handle, std::vector<fs::path>{folder / "docs" / "a.md", dir / "b.md"});
    EXPECT_EQ(handle->take_observed(), std::set<fs::path>{folder / "docs" / "a.md"});
    EXPECT_TRUE(handle->wake().try_take());
}

TEST(DriveWatcherStart, AFolderThatCannotBeWatchedWarnsWithItsRoot) {
    const testing::TempDir dir;
    testing::AsyncRuntime runtime;
    const auto handle = std::make_shared<status::DriveHandle>(runtime.executor());
    const testing::LogCapture capture;
    // Failing to start is no exception: the caller gets a null watcher and the log says why.
    EXPECT_FALSE(run::start_watcher(dir / "missing", handle, 100ms));
    const auto warned = capture.with_message("drive watcher could not start; local edits are found by the poll");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, obs::Level::Warn);
    EXPECT_EQ(warned[0].field("root"), (dir / "missing").string());
    EXPECT_TRUE(warned[0].field("error"));
}

TEST(DriveWatcherEdits, OnlyFilesDifferentFromTheirRecordedEntryAreEdits) {
    const testing::TempDir dir;
    const auto folder = dir / "Drive";
    // Writes the file first and then takes its digest, mtime and size from disk, so each entry
    // matches its file exactly until the test changes one of them.
    const auto recorded = [&](const std::string& name, std::string_view content) {
        testing::write_file_in(folder / name, content);
        const auto stat = scan::stat_file(folder / name).value();
        return std::pair{name, run::DriveEntryState{
                                   std::nullopt, *identifiers::DocumentRevisionId::parse("11111111-1111-4111-8111-111111111111"),
                                   *identifiers::ContentHash::parse(hash::hash_file(folder / name)->sha256), stat.mtime_unix, stat.size}};
    };
    run::DriveState state;
    state.entries.insert(recorded("downloaded.md", "as the drive wrote it"));
    state.entries.insert(recorded("docs/resized.md", "short"));
    state.entries.insert(recorded("touched.md", "same content"));
    state.entries.insert(recorded("rewritten.md", "same size"));
    state.entries.insert(recorded("vanished.md", "gone"));
    testing::write_file(folder / "docs" / "resized.md", "longer than before");
    // Only the time changes here, by 5 s, and the content stays, so this must not count as an
    // edit.
    fs::last_write_time(folder / "touched.md", fs::last_write_time(folder / "touched.md") + 5s);
    testing::write_file(folder / "rewritten.md", "SAME SIZE");
    // Old and new text are both 9 bytes long, so the size gives nothing away. The time is moved on
    // because a rewrite this soon could keep the recorded mtime; the digest then shows the
    // difference.
    fs::last_write_time(folder / "rewritten.md", fs::last_write_time(folder / "rewritten.md") + 5s);
    fs::remove(folder / "vanished.md");
    testing::write_file(folder / "new.md", "unknown to the state");

    const std::set<fs::path> observed{folder / "downloaded.md", folder / "docs" / "resized.md", folder / "touched.md",
                                      folder / "rewritten.md", folder / "vanished.md", folder / "new.md", folder / "docs"};
    // Of seven observed paths five are edits, in the set's path order. downloaded.md is unchanged
    // and touched.md differs only in time. A removed file counts, and so do paths without an
    // entry, such as new.md and the folder docs.
    EXPECT_EQ(edits_among(folder, state, observed),
              (std::vector<fs::path>{folder / "docs", folder / "docs" / "resized.md", folder / "new.md",
                                     folder / "rewritten.md", folder / "vanished.md"}));
    EXPECT_EQ(edits_among(folder, std::nullopt, observed).size(), observed.size()) << "no state: every path counts";
}

}  // namespace
}  // namespace ostrel::drive::watcher
