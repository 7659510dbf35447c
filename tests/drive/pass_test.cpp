// Whole sync passes against the test store over real sockets, on a real Drive folder.
#include "drive/run.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "drive/scan.hpp"
#include "pull_fixture.hpp"
#include "support/log_capture.hpp"

namespace ostrel::drive::run {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing::write_file_in;

class DrivePass : public testing::DrivePullFixture {
protected:
    DriveContext drive_context() {
        StateSaver counting = [this](const DriveState& saved, const fs::path& path) {
            ++saves;
            return save_state(saved, path);
        };
        return DriveContext{context(),
                            *identifiers::DriveDeviceId::parse("device-7"),
                            dir / "metadata" / std::string(kLockFileName),
                            lock,
                            status,
                            counting};
    }

    std::expected<DrivePassReport, DriveError> sync() { return runtime.run(sync_pass(drive_context())); }

    DrivePassReport synced() {
        auto report = sync();
        EXPECT_TRUE(report) << report.error().text();
        return report ? *report : DrivePassReport{};
    }

    DriveState saved_state() {
        auto loaded = load_state(state_path(folder));
        EXPECT_TRUE(loaded) << loaded.error().text();
        return loaded ? *loaded : DriveState{};
    }

    std::vector<std::string> requests_to(std::string_view prefix) {
        std::vector<std::string> targets;
        for (const auto& request : store.received())
            if (request.path.starts_with(prefix)) targets.push_back(request.target);
        return targets;
    }

    // True when a file directly in the Drive folder holds exactly `content`.
    bool some_file_holds(std::string_view content) const {
        for (const auto& name : testing::names_in(folder))
            if (fs::is_regular_file(folder / name) && read_file(folder / name) == content) return true;
        return false;
    }

    std::shared_ptr<tasks::Mutex> lock = std::make_shared<tasks::Mutex>(runtime.executor());
    std::shared_ptr<status::DriveStatusHandle> status = std::make_shared<status::DriveStatusHandle>();
    std::atomic<int> saves{0};
};

TEST_F(DrivePass, FirstPassPullsTheManifestAndTakesItsCursor) {
    store.web_create("a.md", "alpha");
    store.web_create("docs/b.md", "beta");
    const auto report = synced();
    EXPECT_EQ(report.pulled, 2u);
    EXPECT_EQ(read_file(folder / "a.md"), "alpha");
    EXPECT_EQ(read_file(folder / "docs" / "b.md"), "beta");
    EXPECT_EQ(saved_state().cursor, "feed:000002");
    EXPECT_TRUE(requests_to(testing::kDriveChangesPath).empty());
    EXPECT_EQ(testing::names_in(folder), (std::set<std::string>{".drive-state.json", "a.md", "docs"}));
    const auto shown = status->snapshot();
    EXPECT_TRUE(shown.enabled);
    EXPECT_EQ(shown.root, folder);
    EXPECT_TRUE(shown.synced_at);
    EXPECT_EQ(report_line(report), "drive synced: 2 pulled, 0 committed, 0 merged, 0 conflicts, 0 pending");

    // An empty page still moves the cursor to its "next_cursor" and saves it.
    store.script(testing::DriveRoute::Changes,
                 testing::Response::json(200, {{"changes", nlohmann::json::array()}, {"next_cursor", "feed:later"}}));
    const auto quiet = synced();
    EXPECT_EQ(quiet.pulled, 0u);
    EXPECT_EQ(requests_to(testing::kDriveChangesPath),
              (std::vector<std::string>{"/v1/ostrel/drive/changes?since=feed%3A000002"}));
    EXPECT_EQ(saved_state().cursor, "feed:later");

    // A page that leaves the cursor where it is changes nothing: the state file is not rewritten.
    // The files are settled in a past second first, so that no entry refresh is saved either.
    const struct utimbuf past{1'700'000'000, 1'700'000'000};
    for (const auto* name : {"a.md", "docs/b.md"}) ASSERT_EQ(::utime((folder / name).c_str(), &past), 0);
    const auto same_page = testing::Response::json(
        200, {{"changes", nlohmann::json::array()}, {"next_cursor", "feed:later"}});
    store.script(testing::DriveRoute::Changes, same_page);
    synced();
    struct stat before {};
    ASSERT_EQ(::stat(state_path(folder).c_str(), &before), 0);
    const int saves_before = saves;
    store.script(testing::DriveRoute::Changes, same_page);
    EXPECT_EQ(report_line(synced()), "drive synced: 0 pulled, 0 committed, 0 merged, 0 conflicts, 0 pending");
    EXPECT_EQ(saves, saves_before);
    struct stat after {};
    ASSERT_EQ(::stat(state_path(folder).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(saved_state().cursor, "feed:later");
}

TEST_F(DrivePass, AChangeWithoutContentStopsThePassAtItsCursor) {
    synced();
    const auto doc = store.web_create("one.md", "one");
    const auto two = store.web_create("two.md", "two");
    const auto one_doc = store.document(doc);
    // Three changes, the second without its digest.
    store.script(testing::DriveRoute::Changes,
                 testing::Response::json(
                     200, {{"changes",
                            {{{"cursor", "feed:000001"}, {"document_id", doc}, {"path", "one.md"},
                              {"revision_id", one_doc->head_revision_id}, {"content_sha256", one_doc->content_sha256},
                              {"kind", {{"type", "created"}}}},
                             {{"cursor", "feed:000002"}, {"document_id", two}, {"path", "two.md"},
                              {"revision_id", store.document(two)->head_revision_id}, {"kind", {{"type", "created"}}}},
                             {{"cursor", "feed:000003"}, {"document_id", two}, {"path", "two.md"},
                              {"revision_id", nullptr}, {"kind", {{"type", "deleted"}}}}}},
                           {"next_cursor", "feed:000003"}}));
    const auto failed = sync();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<DriveError::ChangeWithoutContent>()) << failed.error().text();
    EXPECT_EQ(read_file(folder / "one.md"), "one");
    EXPECT_FALSE(fs::exists(folder / "two.md"));
    EXPECT_EQ(saved_state().cursor, "feed:000001");
    // The next pass meets the second change again, this time from the store itself.
    synced();
    EXPECT_EQ(read_file(folder / "two.md"), "two");
}

TEST_F(DrivePass, RenamesAndDeletesFromTheGatewayArrive) {
    const auto moved = store.web_create("old.md", "moving");
    const auto missing = store.web_create("gone-local.md", "never here");
    const auto taken = store.web_create("taken-from.md", "document");
    const auto deleted = store.web_create("doomed.md", "doomed");
    const auto deleted_gone = store.web_create("already.md", "already");
    synced();
    fs::remove(folder / "gone-local.md");
    fs::remove(folder / "already.md");
    write_file(folder / "taken-to.md", "a foreign local file");

    store.web_rename(moved, "new/place.md");
    store.web_rename(missing, "renamed-missing.md");
    store.web_rename(taken, "taken-to.md");
    store.web_delete(deleted);
    store.web_delete(deleted_gone);
    testing::LogCapture capture;
    const auto report = synced();

    EXPECT_EQ(read_file(folder / "new" / "place.md"), "moving");
    EXPECT_FALSE(fs::exists(folder / "old.md"));
    // The old file was missing: the entry moves and the head is pulled to the new place.
    EXPECT_EQ(read_file(folder / "renamed-missing.md"), "never here");
    // The new place was taken: the file stays where it was, the foreign file is kept as an edit.
    EXPECT_EQ(read_file(folder / "taken-from.md"), "document");
    const auto state = saved_state();
    EXPECT_FALSE(state.entries.contains("old.md"));
    ASSERT_TRUE(state.entries.contains("new/place.md"));
    EXPECT_EQ(state.entries.at("new/place.md").document_id, *identifiers::DocumentId::parse(moved));
    EXPECT_FALSE(state.entries.contains("doomed.md"));
    EXPECT_FALSE(state.entries.contains("already.md"));
    EXPECT_FALSE(fs::exists(folder / "doomed.md"));
    const auto trashed = capture.with_message("drive moved a deleted document to the trash");
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_EQ(trashed[0].field("path"), "doomed.md");
    EXPECT_EQ(read_file(*trashed[0].field("trashed")), "doomed");
    EXPECT_TRUE(trashed[0].field("trashed")->starts_with((folder / ".trash").string()));
    // Both deletions count, with or without a file.
    EXPECT_GE(report.pulled, 3u);
    // Every version's bytes survive: the foreign file at the taken place was never overwritten
    // silently; it is either still there or kept as a conflict copy and committed.
    EXPECT_TRUE(some_file_holds("a foreign local file"));
}

TEST_F(DrivePass, LocalFilesAreCommittedAndLearnTheirIds) {
    synced();
    write_file_in(folder / "notes" / "new.md", "fresh");
    const auto report = synced();
    EXPECT_EQ(report.committed, 1u);
    ASSERT_EQ(requests_to(testing::kDriveCommitPath).size(), 1u);
    const auto doc = store.document_at("notes/new.md");
    ASSERT_TRUE(doc);
    auto state = saved_state();
    EXPECT_FALSE(state.entries.at("notes/new.md").document_id);
    // The feed's "created" finds the file up to date and fills the id.
    synced();
    state = saved_state();
    EXPECT_EQ(state.entries.at("notes/new.md").document_id, *identifiers::DocumentId::parse(doc->document_id));
    EXPECT_EQ(requests_to(testing::kDriveCommitPath).size(), 1u);
}

TEST_F(DrivePass, MergedKeepsTheUploadedDigest) {
    const auto id = store.web_create("m.md", "base");
    synced();
    store.set_merging(true);
    write_file(folder / "m.md", "local change");
    const auto report = synced();
    EXPECT_EQ(report.merged, 1u);
    EXPECT_EQ(report.committed, 0u);
    EXPECT_EQ(saved_state().entries.at("m.md").sha256.str(), sha256_hex("local change"));
    EXPECT_NE(store.document(id)->content_sha256, sha256_hex("local change"));
    // The feed reports the merged head; the file holds nothing unsynced, so the head lands.
    synced();
    EXPECT_EQ(sha256_hex(read_file(folder / "m.md")), store.document(id)->content_sha256);
}

TEST_F(DrivePass, EditsOnBothSidesEndAsHeadAndCopy) {
    const auto id = store.web_create("shared.md", "base");
    synced();
    store.web_update(id, "web edit");
    write_file(folder / "shared.md", "local edit");
    const auto report = synced();
    EXPECT_EQ(report.pull_conflicts.size() + report.upload_conflicts.size(), 1u);
    EXPECT_EQ(read_file(folder / "shared.md"), "web edit");
    const auto state = saved_state();
    ASSERT_EQ(state.conflicts.size(), 1u);
    EXPECT_EQ(read_file(folder / state.conflicts[0].sibling), "local edit");
}

TEST_F(DrivePass, AConflictWhoseHeadIsGoneIsHeadMissing) {
    const auto id = store.web_create("h.md", "base");
    synced();
    write_file(folder / "h.md", "local edit");
    const auto doc = store.document(id);
    store.script(testing::DriveRoute::Commit,
                 testing::Response::json(409, {{"status", "conflict"},
                                               {"head_revision_id", doc->head_revision_id},
                                               {"head_content_sha256", sha256_hex("elsewhere")}}));
    store.script(testing::DriveRoute::Manifest,
                 testing::Response::json(200, {{"generated_at", "2026-01-01T00:00:00Z"},
                                               {"cursor", "feed:000001"},
                                               {"entries", nlohmann::json::array()}}));
    const auto failed = sync();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "head of h.md is not in the gateway manifest");
    EXPECT_EQ(read_file(folder / "h.md"), "local edit");
}

TEST_F(DrivePass, ARecommitOfTheHeadIsAdoptedNotKeptTwice) {
    const auto id = store.web_create("r.md", "base");
    synced();
    // One change per page, two waiting: the feed reaches this device's own commit only later,
    // so the next pass commits the file again before it learns of the first commit.
    store.set_page_limit(1);
    store.web_create("x1.md", "one");
    store.web_create("x2.md", "two");
    write_file(folder / "r.md", "my edit");
    // The store applies the commit, the answer never arrives (the run died there).
    store.leave_next_commit_unanswered();
    client.stall_limit = std::chrono::seconds(1);
    ASSERT_FALSE(sync());
    EXPECT_EQ(store.document(id)->content_sha256, sha256_hex("my edit"));
    client.stall_limit = drive::client::kTransferStallLimit;

    const auto report = synced();
    EXPECT_EQ(requests_to(testing::kDriveCommitPath).size(), 2u);
    EXPECT_TRUE(report.upload_conflicts.empty());
    EXPECT_TRUE(report.pull_conflicts.empty());
    EXPECT_EQ(saved_state().entries.at("r.md").revision_id.str(), store.document(id)->head_revision_id);
    synced();
    EXPECT_EQ(synced().pending, 0u);
    EXPECT_EQ(read_file(folder / "r.md"), "my edit");
    EXPECT_EQ(testing::names_in(folder), (std::set<std::string>{".drive-state.json", "r.md", "x1.md", "x2.md"}));
}

TEST_F(DrivePass, ProposalsAreRefreshedOnlyWhenTheyChange) {
    const auto id = store.web_create("p.md", "doc");
    store.add_proposal(id, "user-2", "user", std::nullopt);
    synced();
    ASSERT_EQ(saved_state().proposals.size(), 1u);
    EXPECT_EQ(saved_state().proposals[0].path, "p.md");

    // Settled in a past second, so that no entry refresh is saved below either.
    const struct utimbuf past{1'700'000'000, 1'700'000'000};
    ASSERT_EQ(::utime((folder / "p.md").c_str(), &past), 0);
    synced();
    saves = 0;
    synced();
    EXPECT_EQ(saves, 0);  // the same list and an unmoved cursor: nothing to save

    store.script(testing::DriveRoute::Proposals, testing::Response::json(500, {{"error", "boom"}}));
    testing::LogCapture capture;
    synced();
    EXPECT_EQ(capture.with_message("drive proposals not refreshed; the last list stands").size(), 1u);
    EXPECT_EQ(saved_state().proposals.size(), 1u);
}

// A changes call refused for its cursor starts over from the manifest; other refusals do not.
TEST_F(DrivePass, ARefusedCursorStartsOverWithoutLosingEdits) {
    struct CursorCase {
        unsigned status;
        bool restarts;
    };
    for (const auto& c : std::vector<CursorCase>{{410, true}, {400, true}, {401, false}, {404, false}, {429, false}}) {
        SCOPED_TRACE(c.status);
        fs::remove_all(folder);
        fs::create_directories(folder);
        const auto id = store.web_create(fmt::format("c{}.md", c.status), "base");
        synced();
        store.web_update(id, "web edit");
        write_file(folder / fmt::format("c{}.md", c.status), "local edit");
        store.script(testing::DriveRoute::Changes, testing::Response::json(c.status, {{"error", "invalid_cursor"}}));
        const auto manifests = requests_to(testing::kDriveManifestPath).size();
        testing::LogCapture capture;
        const auto result = sync();
        const auto warned = capture.with_message("drive change cursor refused by the gateway; starting over from the manifest");
        EXPECT_EQ(result.has_value(), c.restarts);
        EXPECT_EQ(warned.size(), c.restarts ? 1u : 0u);
        if (c.restarts) {
            EXPECT_EQ(warned[0].field("status"), std::to_string(c.status));
            EXPECT_EQ(requests_to(testing::kDriveManifestPath).size(), manifests + 1);
            EXPECT_TRUE(saved_state().cursor);
        }
        // The local edit survives either way, under its name or as a copy.
        EXPECT_TRUE(some_file_holds("local edit"));
    }
}

TEST_F(DrivePass, ManyCommitsAreSavedInBatches) {
    synced();
    constexpr int kFiles = 600;
    for (int i = 0; i < kFiles; ++i) write_file_in(folder / fmt::format("d{}", i % 10) / fmt::format("f{}.txt", i), fmt::format("file {}", i));
    saves = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto report = synced();
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(report.committed, static_cast<std::size_t>(kFiles));
    // The cursor, two full batches and the rest; one more for each second the pass ran.
    EXPECT_LE(saves, 3 + 1 + static_cast<int>(elapsed.count()));
    EXPECT_EQ(saved_state().entries.size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(report.pending, 0u);
}

TEST_F(DrivePass, SettledFilesAndStaleTemporariesAreTidied) {
    store.web_create("s.md", "same");
    synced();
    // Same bytes, a new time: hashed once, then recorded afresh.
    const struct utimbuf later{1'700'000'000, 1'700'000'000};
    ASSERT_EQ(::utime((folder / "s.md").c_str(), &later), 0);
    write_file_in(folder / "sub" / ".tmpAbC123", "left by a killed run");
    write_file_in(folder / "sub" / ".tmpFresh1", "in flight");
    const struct utimbuf old{1'000'000'000, 1'000'000'000};
    ASSERT_EQ(::utime((folder / "sub" / ".tmpAbC123").c_str(), &old), 0);
    const auto report = synced();
    EXPECT_EQ(report.committed, 0u);
    EXPECT_EQ(saved_state().entries.at("s.md").mtime_unix, 1'700'000'000);
    EXPECT_FALSE(fs::exists(folder / "sub" / ".tmpAbC123"));
    EXPECT_TRUE(fs::exists(folder / "sub" / ".tmpFresh1"));
    int hashed = 0;
    const auto again = scan::local_changes(folder, saved_state(), [&](const fs::path& path) {
        ++hashed;
        return hash::hash_file(path);
    });
    ASSERT_TRUE(again);
    EXPECT_EQ(hashed, 0);  // s.md is settled for good; sub/ holds only ignored names
}

}  // namespace
}  // namespace ostrel::drive::run
