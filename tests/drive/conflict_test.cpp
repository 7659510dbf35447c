// Conflict copies on real files: their names, keeping both sides with failures injected into
// the disk steps, files reappearing meanwhile, and pruning resolved notices.
#include "drive/conflict.hpp"

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "pull_fixture.hpp"
#include "support/log_capture.hpp"

namespace ostrel::drive::conflict {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing::write_file_in;

constexpr const char* kKeptRevision = "00000000-0000-4000-8000-0000000000aa";
constexpr const char* kKeptDocument = "00000000-0000-4000-8000-0000000000bb";

// The suffix goes before the last extension only, and a number appears from attempt 2 on, so 0 and
// 1 give the same name. A leading dot does not start an extension, as .profile shows, and a dot in
// a folder name is ignored, as a.b/c shows.
TEST(DriveConflictNames, CopyNamesKeepFolderAndExtension) {
    struct NameCase {
        std::string path;
        unsigned attempt;
        std::string copy;
    };
    const std::vector<NameCase> cases = {
        {"report.docx", 1, "report (conflict from laptop-7).docx"},
        {"report.docx", 0, "report (conflict from laptop-7).docx"},
        {"report.docx", 2, "report (conflict from laptop-7) 2.docx"},
        {"docs/archive.tar.gz", 1, "docs/archive.tar (conflict from laptop-7).gz"},
        {"README", 1, "README (conflict from laptop-7)"},
        {"README", 3, "README (conflict from laptop-7) 3"},
        {"notes.", 1, "notes (conflict from laptop-7)."},
        {".profile", 1, ".profile (conflict from laptop-7)"},
        {"a.b/c", 1, "a.b/c (conflict from laptop-7)"},
    };
    for (const auto& c : cases) EXPECT_EQ(conflict_copy_name(c.path, "laptop-7", c.attempt), c.copy) << c.path;
}

// Sets up the moment at which both sides have to be kept: plan.md holds a local edit, and the head
// revision has already been downloaded to a temporary file beside it. Tests use `hook` to make
// single disk steps fail.
class DriveConflict : public testing::DrivePullFixture {
protected:
    void SetUp() override {
        // The base fixture goes first, since the lines below already write into its folder.
        DrivePullFixture::SetUp();
        write_file(folder / "plan.md", "my edit");
        write_file(folder / ".tmpHEAD01", "head bytes");
        item = pull::PullItem{"plan.md", *identifiers::DocumentId::parse(kKeptDocument),
                              *identifiers::DocumentRevisionId::parse(kKeptRevision),
                              *identifiers::ContentHash::parse(sha256_hex("head bytes"))};
        state.cursor = "feed:000001";
        ASSERT_TRUE(run::save_state(state, run::state_path(folder)));
        // The exact bytes of the state file are kept so that a test of a failed run can show it
        // was not rewritten.
        saved_state = read_file(run::state_path(folder));
    }

    std::expected<std::vector<ConflictNotice>, DriveError> keep() {
        return keep_both(context(), state, "plan.md", folder / ".tmpHEAD01", item);
    }

    // Only a valid starting value, as the ids have to come from a successful parse. SetUp replaces
    // it with the item that matches the downloaded head.
    pull::PullItem item{"", *identifiers::DocumentId::parse(kKeptDocument),
                        *identifiers::DocumentRevisionId::parse(kKeptRevision),
                        *identifiers::ContentHash::parse(sha256_hex(""))};
    std::string saved_state;
};

TEST_F(DriveConflict, FreeCopyNameSkipsTakenNames) {
    auto first = free_copy_name(folder, "plan.md", "laptop-7");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "plan (conflict from laptop-7).md");
    // The link's target does not exist, so a check that follows links would call this name free.
    // It has to count as taken, which together with the file below pushes the result to number 3.
    fs::create_symlink(outside / "nowhere", folder / "plan (conflict from laptop-7).md");
    write_file(folder / "plan (conflict from laptop-7) 2.md", "older copy");
    auto third = free_copy_name(folder, "plan.md", "laptop-7");
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, "plan (conflict from laptop-7) 3.md");
    // A colon in the device name makes the copy name unacceptable, and the call gives an error
    // instead of altering the name.
    auto refused = free_copy_name(folder, "plan.md", "host:7");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<DriveError::PathOutsideFolder>());
}

TEST_F(DriveConflict, KeepsTheEditBesideTheHeadAndSavesTheNotice) {
    // With the first copy name taken, the edit must go to number 2 and the older copy must survive
    // unchanged.
    write_file(folder / "plan (conflict from laptop-7).md", "an older copy");
    testing::LogCapture capture;
    const auto kept = keep();
    ASSERT_TRUE(kept) << kept.error().text();
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->front().path, "plan.md");
    EXPECT_EQ(kept->front().sibling, "plan (conflict from laptop-7) 2.md");
    EXPECT_EQ(kept->front().head_revision_id, item.head_revision_id);
    EXPECT_EQ(read_file(folder / "plan.md"), "head bytes");
    EXPECT_EQ(read_file(folder / "plan (conflict from laptop-7) 2.md"), "my edit");
    EXPECT_EQ(read_file(folder / "plan (conflict from laptop-7).md"), "an older copy");

    const auto loaded = run::load_state(run::state_path(folder));
    ASSERT_TRUE(loaded);
    // Read back from disk, so the notice is shown to be saved and not merely returned to the
    // caller.
    EXPECT_EQ(loaded->conflicts, *kept);
    ASSERT_TRUE(loaded->entries.contains("plan.md"));
    EXPECT_EQ(loaded->entries.at("plan.md").sha256, item.content_sha256);
    // "head bytes" is 10 bytes long: the entry describes the head revision now at the path, not
    // the 7-byte edit.
    EXPECT_EQ(loaded->entries.at("plan.md").size, 10u);
    const auto warned = capture.with_message("drive kept a conflicting local edit beside the head revision");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("sibling"), "plan (conflict from laptop-7) 2.md");
    EXPECT_EQ(warned[0].field("head_revision_id"), kKeptRevision);
}

TEST_F(DriveConflict, AFailedHeadWriteMovesTheEditBack) {
    std::vector<KeepBothStep> steps;
    // An errno returned here makes the step fail with it, while nullopt lets it run. Only the head
    // write fails, so the restore really happens.
    hook = [&](KeepBothStep step) -> std::optional<int> {
        steps.push_back(step);
        return step == KeepBothStep::HeadWrite ? std::optional<int>(EIO) : std::nullopt;
    };
    const auto kept = keep();
    ASSERT_FALSE(kept);
    EXPECT_TRUE(kept.error().is<DriveError::Io>());
    // The order shows one attempt at the head write followed directly by the restore, with no
    // retry after an I/O error.
    EXPECT_EQ(steps, (std::vector<KeepBothStep>{KeepBothStep::HeadWrite, KeepBothStep::Restore}));
    EXPECT_EQ(read_file(folder / "plan.md"), "my edit");
    EXPECT_FALSE(fs::exists(folder / "plan (conflict from laptop-7).md"));
    // A failed run must leave no trace in the state, neither in the file nor in the object the
    // caller passed in.
    EXPECT_EQ(read_file(run::state_path(folder)), saved_state);
    EXPECT_TRUE(state.conflicts.empty());
    EXPECT_TRUE(state.entries.empty());
}

TEST_F(DriveConflict, AFailedRestoreKeepsTheEditUnderTheCopyName) {
    // Every step that asks fails, including the restore, so the edit cannot return to its own
    // path.
    hook = [](KeepBothStep) -> std::optional<int> { return EIO; };
    testing::LogCapture capture;
    const auto kept = keep();
    ASSERT_FALSE(kept);
    EXPECT_FALSE(fs::exists(folder / "plan.md"));
    // The edit is still complete under the copy name. No notice was saved for it, which is why the
    // error log has to name the path.
    EXPECT_EQ(read_file(folder / "plan (conflict from laptop-7).md"), "my edit");
    EXPECT_EQ(read_file(run::state_path(folder)), saved_state);
    const auto errors = capture.with_message("drive could not restore a local edit after a failed head write");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, obs::Level::Error);
    EXPECT_EQ(errors[0].field("path"), "plan.md");
    EXPECT_TRUE(errors[0].field("restore"));
}

TEST_F(DriveConflict, AFileReappearingAtThePathBecomesAnotherCopy) {
    // Counts head writes so that the file reappears only once; otherwise each new attempt would
    // find the path occupied again.
    int head_writes = 0;
    hook = [&](KeepBothStep step) -> std::optional<int> {
        // An editor's autosave lands between the move and the head write, once.
        if (step == KeepBothStep::HeadWrite && ++head_writes == 1) write_file(folder / "plan.md", "autosaved");
        // No failure is injected: the file now present at the path is what stops the first head
        // write.
        return std::nullopt;
    };
    const auto kept = keep();
    ASSERT_TRUE(kept) << kept.error().text();
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ(read_file(folder / "plan.md"), "head bytes");
    // Notices follow the order in which the copies were made, the original edit first and the
    // autosave second.
    EXPECT_EQ(read_file(folder / ((*kept)[0].sibling)), "my edit");
    EXPECT_EQ(read_file(folder / ((*kept)[1].sibling)), "autosaved");
    EXPECT_EQ((*kept)[1].sibling, "plan (conflict from laptop-7) 2.md");
    const auto loaded = run::load_state(run::state_path(folder));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->conflicts.size(), 2u);
}

// The device name gives an unusable copy name. The refusal has to come before the edit is moved,
// so the folder still holds exactly the same three files.
TEST_F(DriveConflict, RefusalsComeBeforeAnythingMoves) {
    auto refused = keep_both(drive::PassContext{client, folder, "host:7", {}}, state, "plan.md",
                             folder / ".tmpHEAD01", item);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<DriveError::PathOutsideFolder>());
    EXPECT_EQ(read_file(folder / "plan.md"), "my edit");
    EXPECT_EQ(testing::names_in(folder), (std::set<std::string>{".drive-state.json", ".tmpHEAD01", "plan.md"}));
}

TEST_F(DriveConflict, PruneKeepsOnlyCopiesStillOnDisk) {
    // One shared time for all notices, so that comparing them depends only on the sibling path.
    const auto detected = std::chrono::system_clock::now();
    const auto notice = [&](std::string sibling) {
        return ConflictNotice{"plan.md", std::move(sibling), item.head_revision_id, detected};
    };
    write_file_in(folder / "docs" / "kept 1.md", "copy");
    write_file_in(folder / "docs" / "kept 2.md", "copy");
    fs::create_symlink(outside / "x.md", folder / "linked.md");
    // Gives the link an existing target, so its notice is dropped for being a link and not for
    // being broken.
    write_file(outside / "x.md", "outside");
    fs::create_directories(folder / "a folder");
    // Of the six notices only the two for regular files inside the folder may stay. The others
    // name a missing file, a path leading out of the folder, a link and a directory.
    state.conflicts = {notice("docs/kept 1.md"), notice("deleted.md"), notice("../outside/x.md"),
                       notice("linked.md"),      notice("a folder"),   notice("docs/kept 2.md")};
    // The result says whether anything was removed, so the second call, with nothing left to
    // prune, returns false.
    EXPECT_TRUE(prune_resolved(folder, state));
    EXPECT_EQ(state.conflicts, (std::vector<ConflictNotice>{notice("docs/kept 1.md"), notice("docs/kept 2.md")}));
    EXPECT_FALSE(prune_resolved(folder, state));
}

}  // namespace
}  // namespace ostrel::drive::conflict
