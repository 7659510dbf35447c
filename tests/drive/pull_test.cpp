// Pulling remote documents into a real Drive folder against the test store: the path rule,
// the pull situations, the trash, links that would lead outside and edits racing a download.
#include "drive/pull.hpp"

#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drive/scan.hpp"
#include "pull_fixture.hpp"

namespace ostrel::drive::pull {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing::write_file_in;

class DrivePull : public testing::DrivePullFixture {};

// This checks the mapping from gateway path to local path by itself; the test creates no folder,
// and the result is compared as a path value.
TEST(DrivePullPaths, GatewayPathsOutsideTheFolderAreRefused) {
    const fs::path folder = "/home/u/Drive";
    // Besides climbing, absolute and drive-letter forms, the list holds empty and dot components
    // and the names the drive reserves at the top of its folder. The last item needs its explicit
    // length of 3: built from the literal alone, the string would end at the zero byte and become
    // the acceptable name "a".
    for (const std::string& refused : std::vector<std::string>{"", "../x", "a/../x", "/x", "a\\x", "C:x", "a//b", "a/", "./x", "a/./b", "..",
                                      ".trash", ".trash/x", ".drive-state.json", std::string("a\0b", 3)}) {
        const auto local = safe_local_path(folder, refused);
        ASSERT_FALSE(local) << refused << " -> " << local->native();
        ASSERT_TRUE(local.error().is<DriveError::PathOutsideFolder>());
        // The error carries the path exactly as it was given, including the empty one and the one
        // with a zero byte.
        EXPECT_EQ(local.error().as<DriveError::PathOutsideFolder>()->path, refused);
    }
    struct Accepted {
        std::string path;
        fs::path local;
    };
    // Reserved names count only as a whole first component: .trashcan merely begins like .trash,
    // and .drive-state.json is an ordinary name one level down. Spaces and non-ASCII letters pass
    // unchanged.
    for (const auto& [path, local] : std::vector<Accepted>{{".trashcan/x", folder / ".trashcan" / "x"},
                                                           {"a/.drive-state.json", folder / "a" / ".drive-state.json"},
                                                           {"docs/Über plan.md", folder / "docs" / "Über plan.md"},
                                                           {"README", folder / "README"}}) {
        const auto got = safe_local_path(folder, path);
        ASSERT_TRUE(got) << path;
        EXPECT_EQ(*got, local);
    }
}

TEST_F(DrivePull, ARefusedPathTouchesNothing) {
    const auto id = store.web_create("escape.md", "hostile");
    auto item = item_of(id);
    // Everything else in the item is genuine, so the path alone can cause the refusal. From the
    // Drive folder it leads to the fixture's outside folder, where an escaped write would show up
    // in the listing.
    item.path = "../outside/escape.md";
    const auto pulled = pull(item);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().text(), "gateway path ../outside/escape.md does not name a file inside the Drive folder");
    EXPECT_TRUE(testing::tree_listing(outside).empty());
    EXPECT_TRUE(testing::tree_listing(folder).empty());
    // No request means the path is judged before the download starts, not just before the write.
    EXPECT_EQ(blob_requests(), 0u);
    EXPECT_TRUE(state.entries.empty());
}

// Every situation of one document meeting its local file.
TEST_F(DrivePull, EachSituationEndsWithTheHeadAndNoEditLost) {
    // Local says which bytes lie on disk before the pull, Saved which revision the state
    // remembers. Comparing the two tells an untouched old file from an edited one.
    enum class Local { None, Head, Synced, Edited };
    enum class Saved { None, Old, Head };
    // counted expects tally.pulled to rise by one and downloads expects one blob request. They are
    // separate because adopting a file that already holds the head counts as a pull but fetches
    // nothing.
    struct PullCase {
        std::string name;
        Local local;
        Saved saved;
        bool counted;
        bool downloads;
        std::optional<std::string> copy;  // content of the conflict copy
    };
    // Bytes equal to the head need no download whatever the entry says. Bytes equal to the saved
    // old revision may be replaced without a copy. Bytes matching neither are kept as a conflict
    // copy, and so are bytes with no entry, since nothing shows that they were ever synced.
    const std::vector<PullCase> cases = {
        {"up to date", Local::Head, Saved::Head, false, false, std::nullopt},
        {"adopted without entry", Local::Head, Saved::None, true, false, std::nullopt},
        {"adopted over old entry", Local::Head, Saved::Old, true, false, std::nullopt},
        {"new file", Local::None, Saved::None, true, true, std::nullopt},
        {"missing with entry", Local::None, Saved::Head, true, true, std::nullopt},
        {"unedited old revision", Local::Synced, Saved::Old, true, true, std::nullopt},
        {"edited old revision", Local::Edited, Saved::Old, true, true, "my edit"},
        {"never synced", Local::Edited, Saved::None, true, true, "my edit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = "docs/" + std::string(c.name) + ".md";
        const auto id = store.web_create(path, "old bytes");
        // Taken before the update, so it holds the revision and hash of "old bytes"; the item read
        // after the update holds those of "head bytes". Swapping these steps would make Saved::Old
        // mean the head.
        const auto old_item = item_of(id);
        store.web_update(id, "head bytes");
        const auto item = item_of(id);
        if (c.local == Local::Head) write_file_in(folder / path, "head bytes");
        if (c.local == Local::Synced) write_file_in(folder / path, "old bytes");
        if (c.local == Local::Edited) write_file_in(folder / path, "my edit");
        if (c.saved == Saved::Old) state.entries.insert_or_assign(path, synced_entry(old_item));
        if (c.saved == Saved::Head) state.entries.insert_or_assign(path, synced_entry(item));
        // Store, state and tally are shared by all rows of the table, so each row compares the
        // growth of the counters and not their totals.
        const auto pulled_before = tally.pulled;
        const auto blobs_before = blob_requests();

        const auto pulled = pull(item);
        ASSERT_TRUE(pulled) << pulled.error().text();

        EXPECT_EQ(read_file(folder / path), "head bytes");
        EXPECT_EQ(tally.pulled - pulled_before, c.counted ? 1u : 0u);
        EXPECT_EQ(blob_requests() - blobs_before, c.downloads ? 1u : 0u);
        // The device name from context() goes between stem and extension, so "never synced.md"
        // yields "never synced (conflict from laptop-7).md" in the same folder.
        const auto copy = "docs/" + std::string(c.name) + " (conflict from laptop-7).md";
        if (c.copy) {
            EXPECT_EQ(read_file(folder / copy), *c.copy);
            // Must hold before back() is called, which is undefined on an empty list.
            ASSERT_FALSE(tally.conflicts.empty());
            EXPECT_EQ(tally.conflicts.back().path, path);
            EXPECT_EQ(tally.conflicts.back().sibling, copy);
            EXPECT_EQ(tally.conflicts.back().head_revision_id, item.head_revision_id);
        } else {
            EXPECT_FALSE(fs::exists(folder / copy));
        }
        // Whatever the starting point, the entry ends at the head. A stale entry would make the
        // next pass take the file for an old revision.
        ASSERT_TRUE(state.entries.contains(path));
        const auto& entry = state.entries.at(path);
        EXPECT_EQ(entry.revision_id, item.head_revision_id);
        EXPECT_EQ(entry.sha256, item.content_sha256);
        EXPECT_EQ(entry.document_id, item.document_id);
    }
    // Two rows expect a copy, so a conflict recorded by any other row would show here.
    EXPECT_EQ(tally.conflicts.size(), 2u);
    // The entries describe the files as written: the scan finds nothing changed but the copies.
    const auto changes = scan::local_changes(folder, state);
    ASSERT_TRUE(changes) << changes.error().text();
    std::vector<std::string> changed;
    for (const auto& file : changes->changed) changed.push_back(file.file.rel_path);
    // The copies have no entry in the state, which is why the scan reports them. The eight pulled
    // files must be missing from this list.
    EXPECT_EQ(changed, (std::vector<std::string>{"docs/edited old revision (conflict from laptop-7).md",
                                                 "docs/never synced (conflict from laptop-7).md"}));
}

TEST_F(DrivePull, AnUpToDateItemLearnsItsDocumentId) {
    const auto id = store.web_create("mine.md", "created here");
    const auto item = item_of(id);
    write_file(folder / "mine.md", "created here");
    auto entry = synced_entry(item);
    // Revision and hash still match the head, so the absent id is the one thing this pull has to
    // repair.
    entry.document_id.reset();
    state.entries.insert_or_assign("mine.md", entry);

    ASSERT_TRUE(pull(item));
    EXPECT_EQ(state.entries.at("mine.md").document_id, item.document_id);
    // Filling in the id alone is not counted as a pull.
    EXPECT_EQ(tally.pulled, 0u);
    EXPECT_EQ(blob_requests(), 0u);
}

TEST_F(DrivePull, AWrongBlobIsNeverWritten) {
    const auto id = store.web_create("plan.md", "synced");
    auto item = item_of(id);
    write_file(folder / "plan.md", "synced");
    state.entries.insert_or_assign("plan.md", synced_entry(item));
    // The head the gateway announces is not what its blob route serves.
    item.content_sha256 = *identifiers::ContentHash::parse(store.put_blob("something else entirely"));
    // Revision and hash both differ from the saved entry, so the pull sees a moved head and goes
    // on to download.
    item.head_revision_id = *identifiers::DocumentRevisionId::parse("99999999-9999-4999-8999-999999999999");
    // The status is 200, so the transfer itself succeeds and the digest is what has to expose the
    // body.
    store.script(testing::DriveRoute::Blob, testing::Response{.status = 200, .headers = {}, .body = "tampered"});

    const auto pulled = pull(item);
    ASSERT_FALSE(pulled);
    EXPECT_TRUE(pulled.error().is<DriveError::BlobDigestMismatch>());
    EXPECT_EQ(read_file(folder / "plan.md"), "synced");
    // The exact set of names also rules out a partial download or a conflict copy left beside the
    // file.
    EXPECT_EQ(testing::names_in(folder), (std::set<std::string>{"plan.md"}));
}

// move_to_trash has three outcomes: an error, an empty optional when there is no such file, and
// the new path when a file was moved.
TEST_F(DrivePull, TrashKeepsEveryDeletedFileUnderItsStamp) {
    const auto nothing = move_to_trash(folder, "gone.md");
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    // With nothing to move, not even the trash folder is created.
    EXPECT_FALSE(fs::exists(trash_dir(folder)));

    // The stamp is a UTC time with milliseconds, in the form 20260102T030405.123Z.
    const std::regex stamped(R"(\d{8}T\d{6}\.\d{3}Z)");
    std::vector<fs::path> trashed;
    // The same path is trashed twice in quick succession, so the second move must find a stamp
    // folder of its own or it would replace the first file.
    for (const auto* content : {"first", "second"}) {
        write_file_in(folder / "docs" / "a.md", content);
        const auto moved = move_to_trash(folder, "docs/a.md");
        ASSERT_TRUE(moved) << moved.error().text();
        ASSERT_TRUE(*moved);
        // The first star opens the expected, the second the optional; both were asserted just
        // above.
        trashed.push_back(**moved);
        // The first component below the trash folder is the stamp; the file's own relative path
        // follows it unchanged.
        const auto stamp = fs::relative(**moved, trash_dir(folder)).begin()->string();
        EXPECT_TRUE(std::regex_match(stamp, stamped)) << stamp;
        EXPECT_EQ(**moved, trash_dir(folder) / stamp / "docs" / "a.md");
        EXPECT_FALSE(fs::exists(folder / "docs" / "a.md"));
    }
    ASSERT_NE(trashed[0], trashed[1]);
    EXPECT_EQ(read_file(trashed[0]), "first");
    EXPECT_EQ(read_file(trashed[1]), "second");
    // Trashing obeys the same path rule as pulling, so the trash cannot be moved into itself.
    const auto refused = move_to_trash(folder, ".trash/x");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<DriveError::PathOutsideFolder>());
}

// Links already in the Drive folder never let a gateway path reach outside it.
TEST_F(DrivePull, LinksInTheFolderAreRefused) {
    const auto id = store.web_create("docs/x.md", "remote");
    // The path text docs/x.md is harmless, but through this link it would be written as x.md in
    // the outside folder. Checking the text is therefore not enough; the folders on disk have to
    // be looked at too.
    fs::create_directory_symlink(outside, folder / "docs");
    const auto through_folder = pull(item_of(id));
    ASSERT_FALSE(through_folder);
    EXPECT_TRUE(through_folder.error().is<DriveError::PathOutsideFolder>());

    write_file(outside / "secret.md", "outside");
    // Here the link is the target itself and not a folder on the way, and both pulling and
    // trashing have to refuse it.
    fs::create_symlink(outside / "secret.md", folder / "note.md");
    const auto note = store.web_create("note.md", "remote note");
    const auto through_target = pull(item_of(note));
    ASSERT_FALSE(through_target);
    EXPECT_TRUE(through_target.error().is<DriveError::PathOutsideFolder>());
    const auto trash_target = move_to_trash(folder, "note.md");
    ASSERT_FALSE(trash_target);
    EXPECT_TRUE(trash_target.error().is<DriveError::PathOutsideFolder>());

    write_file(folder / "plain.md", "local");
    // The file is an ordinary one this time and the trash folder is the link, so the destination
    // of a move needs the same check as its source.
    fs::create_directory_symlink(outside, folder / ".trash");
    const auto trashed = move_to_trash(folder, "plain.md");
    ASSERT_FALSE(trashed);
    EXPECT_TRUE(trashed.error().is<DriveError::PathOutsideFolder>());
    // A refused move leaves the file where it was.
    EXPECT_EQ(read_file(folder / "plain.md"), "local");

    // One listing covers all four refusals: had any followed its link, another name would stand
    // beside secret.md or that file would be gone.
    EXPECT_EQ(testing::tree_listing(outside), (std::vector<std::string>{"secret.md"}));
    EXPECT_EQ(read_file(outside / "secret.md"), "outside");
    EXPECT_TRUE(fs::is_symlink(folder / "note.md"));
}

// The link check covers what lies below the Drive folder, not the folder's own path, which the
// user may point elsewhere.
TEST_F(DrivePull, TheDriveFolderItselfMayBeALink) {
    const auto real = dir / "real-drive";
    fs::create_directories(real);
    // The folder is still empty, so remove succeeds and frees its name for the link.
    fs::remove(folder);
    fs::create_directory_symlink(real, folder);
    const auto id = store.web_create("docs/in.md", "through the user's link");
    ASSERT_TRUE(pull(item_of(id)));
    EXPECT_EQ(read_file(real / "docs" / "in.md"), "through the user's link");
}

// Runs the pull while the test store holds the blob midway and `meanwhile` acts on the disk.
class DrivePullRace : public DrivePull {
protected:
    // meanwhile runs while the pull is still active on another thread, so it should touch the disk
    // and leave state and tally alone, which the pull may be using.
    template <class Meanwhile>
    std::expected<void, DriveError> pull_racing(PullItem item, Meanwhile meanwhile) {
        // The pause is armed before the pull starts; otherwise the blob could be served before
        // there is anything to hold it.
        auto paused = store.pause_next_blob();
        // pull blocks until it is done, so it needs a thread of its own. The item is captured by
        // value and does not depend on this call's argument.
        auto running = std::async(std::launch::async, [this, item] { return pull(item); });
        // An ASSERT cannot be used in a function that returns a value. Carrying on also makes sure
        // release is reached, without which the held download would keep get waiting.
        EXPECT_TRUE(paused->wait_started(std::chrono::seconds(20)));
        meanwhile();
        paused->release();
        // get waits for the pull to end, so the caller can read state and tally without racing it.
        return running.get();
    }

    // A document synced here as "synced" whose head then moved to "remote head"; its id.
    std::string synced_then_moved_on(const std::string& path) {
        // The entry is saved before the head moves, so it describes the bytes on disk, while a
        // later item_of(id) gives the new head. An undisturbed pull would therefore replace the
        // file without a copy.
        const auto id = store.web_create(path, "synced");
        state.entries.insert_or_assign(path, synced_entry(item_of(id)));
        store.web_update(id, "remote head");
        write_file(folder / path, "synced");
        return id;
    }
};

// The docs folder is real when the pull begins and a link when the bytes arrive, so a check made
// before the download is out of date by the time of the write.
TEST_F(DrivePullRace, ALinkSwappedInDuringTheDownloadIsRefused) {
    const auto id = store.web_create("docs/x.md", "remote");
    fs::create_directories(folder / "docs");
    const auto pulled = pull_racing(item_of(id), [&] {
        fs::rename(folder / "docs", folder / "docs-real");
        fs::create_directory_symlink(outside, folder / "docs");
    });
    ASSERT_FALSE(pulled);
    EXPECT_TRUE(pulled.error().is<DriveError::PathOutsideFolder>());
    EXPECT_TRUE(testing::tree_listing(outside).empty());
    // The renamed folder stays empty as well, so the document did not land in the directory that
    // used to be docs.
    EXPECT_TRUE(testing::tree_listing(folder / "docs-real").empty());
}

// When the pull starts, the file matches its entry and could simply be replaced. The edit is kept
// only if the file is compared again after the download.
TEST_F(DrivePullRace, AnEditSavedDuringTheDownloadSurvives) {
    const auto id = synced_then_moved_on("plan.md");
    const auto pulled = pull_racing(item_of(id), [&] { write_file(folder / "plan.md", "saved meanwhile"); });
    ASSERT_TRUE(pulled) << pulled.error().text();
    EXPECT_EQ(read_file(folder / "plan.md"), "remote head");
    EXPECT_EQ(read_file(folder / "plan (conflict from laptop-7).md"), "saved meanwhile");
    ASSERT_EQ(tally.conflicts.size(), 1u);
}

// There is neither a file nor an entry at the start, so the pull begins as a plain new file and
// has to notice the name being taken before it writes.
TEST_F(DrivePullRace, AFileCreatedDuringTheDownloadSurvives) {
    const auto id = store.web_create("new.md", "remote head");
    const auto pulled = pull_racing(item_of(id), [&] { write_file(folder / "new.md", "created meanwhile"); });
    ASSERT_TRUE(pulled) << pulled.error().text();
    EXPECT_EQ(read_file(folder / "new.md"), "remote head");
    EXPECT_EQ(read_file(folder / "new (conflict from laptop-7).md"), "created meanwhile");
}

// A repeated check based on file times alone would report an edit here. The content has to decide,
// or each such touch would leave a needless conflict copy.
TEST_F(DrivePullRace, ATouchWithoutNewContentIsReplacedNormally) {
    const auto id = synced_then_moved_on("same.md");
    // Same bytes written again: the metadata moves, the content does not.
    const auto pulled = pull_racing(item_of(id), [&] { write_file(folder / "same.md", "synced"); });
    ASSERT_TRUE(pulled) << pulled.error().text();
    EXPECT_EQ(read_file(folder / "same.md"), "remote head");
    EXPECT_TRUE(tally.conflicts.empty());
    EXPECT_EQ(testing::names_in(folder), (std::set<std::string>{"same.md"}));
}

}  // namespace
}  // namespace ostrel::drive::pull
