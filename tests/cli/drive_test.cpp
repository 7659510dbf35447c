// `drive` through the built executable: status, conflicts and sync against the test store,
// the lock a second sync waits on, and the build without a workspace folder.
#include "cli/drive.hpp"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "brand_record.hpp"
#include "cli/exit_code.hpp"
#include "command_process.hpp"
#include "digest.hpp"
#include "config/store/store.hpp"
#include "drive/run.hpp"
#include "fsutil/lock_file.hpp"
#include "support/gateway_drive_routes.hpp"
#include "support/proc_locks.hpp"
#include "platform/environment.hpp"
#include "support/scoped_home.hpp"

namespace ostrel::cli::drive {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Shared fixture for tests that start the built executable in a scratch home and play the remote
// side through `store`. `run` starts a command and returns its exit code and output, while tests
// that must act during a command start a child process themselves.
class DriveCommand : public testing::CommandProcess {
protected:
    void SetUp() override {
        CommandProcess::SetUp();
        // The config written below names this file through `~`, so it has to sit directly in the
        // scratch home. Mode 0600 leaves it readable and writable by its owner alone.
        write_file(dir / "home" / "pat.txt", account.pat);
        ::chmod((dir / "home" / "pat.txt").c_str(), 0600);
        write_config("[pat]\nfile = \"~/pat.txt\"\n");
    }

    // Builds the path without creating anything, so a test can also use it to assert that the
    // folder does not exist.
    fs::path folder() const { return dir / "home" / std::string(app::brand_record.workspace_folder) / "Drive"; }
    // Works out the path from the child's variables in `tree`, not from those of the test runner,
    // so it names the file the child really locks. The result of `metadata_dir` is dereferenced
    // unchecked: `tree` must hold what that lookup needs.
    fs::path lock_file() const {
        const platform::Environment env(std::map<std::string, std::string, std::less<>>(tree.begin(), tree.end()));
        return *basedirs::metadata_dir(env, app::brand_record) / std::string(ostrel::drive::run::kLockFileName);
    }

    // Counts over everything received since the fixture started. To see what one command asked
    // for, take the count before it and compare afterwards.
    std::size_t requests_to(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& request : store.received())
            if (request.path.starts_with(prefix)) ++n;
        return n;
    }

    testing::DriveRoutes store{gateway, auth};
};

TEST_F(DriveCommand, WithoutAFolderNothingIsSetUp) {
    // Both forms must print the same text: `drive` without a subcommand acts as `status`.
    for (const auto& args : {std::vector<std::string>{"drive"}, std::vector<std::string>{"drive", "status"}}) {
        const auto outcome = run(args);
        EXPECT_EQ(outcome.code, 0) << outcome.err;
        EXPECT_EQ(outcome.out,
                  fmt::format("drive folder: {}\n  state: not set up (no Drive folder yet)\n", folder().string()));
    }
    const auto conflicts = run({"drive", "conflicts"});
    EXPECT_EQ(conflicts.code, 0);
    EXPECT_EQ(conflicts.out, "no drive conflicts\n");
    // An empty store creates no folder either.
    const auto synced = run({"drive", "sync"});
    EXPECT_EQ(synced.code, 0) << synced.err;
    EXPECT_EQ(synced.out, "drive synced: 0 pulled, 0 committed, 0 merged, 0 conflicts, 0 pending\n");
    // Checked last so that it covers the four commands run above: neither the two status forms nor
    // `conflicts` nor `sync` may leave the folder behind.
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(DriveCommand, AnUnknownSubcommandIsAUsageError) {
    // Upper case is the point here: subcommands match by exact case, so `SYNC` is not taken for
    // `sync`. The complaint goes to the error stream and standard output stays empty.
    const auto outcome = run({"drive", "SYNC"});
    EXPECT_EQ(outcome.code, exit_code::usage);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("drive: unknown subcommand SYNC; use status, sync or conflicts"), std::string::npos)
        << outcome.err;
}

TEST_F(DriveCommand, SyncThenStatusAndConflicts) {
    // The id is kept because the later web edit and the first proposal refer to the document by
    // id, not by path.
    const auto plan = store.web_create("docs/plan.md", "plan v1");
    store.web_create("notes.md", "notes");
    const auto first = store.add_proposal(plan, "user-2", "user", std::nullopt);
    // This id belongs to no document in the store, so `status` has no path to show and prints the
    // id itself. It also carries a note, which appears after a colon, while the first proposal has
    // none and its line ends at the user.
    const auto second = store.add_proposal("00000000-0000-4000-8000-00000000dead", "user-3", "agent", "tidy the intro");

    const auto synced = run({"drive", "sync"});
    ASSERT_EQ(synced.code, 0) << synced.err;
    // The two pulled files are docs/plan.md and notes.md; the open proposals do not count towards
    // any of these numbers.
    EXPECT_EQ(synced.out, "drive synced: 2 pulled, 0 committed, 0 merged, 0 conflicts, 0 pending\n");
    EXPECT_EQ(read_file(folder() / "docs" / "plan.md"), "plan v1");

    // Both sides edit the plan: the head lands, the local edit is kept beside it.
    store.web_update(plan, "plan v2 from the web");
    // The last synced text is "plan v1", and now neither side holds it any more. Had just one side
    // changed, the pass would have made a plain pull or a plain commit.
    write_file(folder() / "docs" / "plan.md", "plan edited here");
    write_file(folder() / "draft.md", "not yet committed");
    const auto conflicted = run({"drive", "sync"});
    ASSERT_EQ(conflicted.code, 0) << conflicted.err;
    // Compares just the tail of the summary, which leaves the pull, commit and merge counts open.
    EXPECT_NE(conflicted.out.find(" 1 conflicts, 0 pending"), std::string::npos) << conflicted.out;
    EXPECT_EQ(read_file(folder() / "docs" / "plan.md"), "plan v2 from the web");

    // Written after the last pass, so this is the one pending upload that `status` reports.
    // draft.md no longer counts, since the pass before it ended with 0 pending.
    write_file(folder() / "later.md", "pending");
    const auto status = run({"drive", "status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(status.out, fmt::format("drive folder: {}\n  pending uploads: 1\n  conflicts: 1\n  open proposals: 2\n"
                                      "    {}  docs/plan.md  by user-2\n"
                                      "    {}  00000000-0000-4000-8000-00000000dead  by user-3: tidy the intro\n",
                                      folder().string(), first, second));

    const auto listed = run({"drive", "conflicts"});
    EXPECT_EQ(listed.code, 0);
    // The rest of the copy's name is not fixed by the test, so the comparison stops right after
    // "from ".
    const auto copy = std::string("docs/plan (conflict from ");
    EXPECT_TRUE(listed.out.starts_with("docs/plan.md  kept local edit as " + copy)) << listed.out;
    EXPECT_NE(listed.out.find("  (head "), std::string::npos);

    // The user deletes the copy: it counts no longer, though the saved state still lists it.
    for (const auto& entry : fs::directory_iterator(folder() / "docs"))
        if (entry.path().filename().string().starts_with("plan (conflict from ")) fs::remove(entry.path());
    // Taken before the two commands below and compared after them: both must notice the missing
    // copy by looking at the folder, and neither may rewrite the state file.
    const auto state_before = read_file(folder() / ".drive-state.json");
    EXPECT_EQ(run({"drive", "conflicts"}).out, "no drive conflicts\n");
    EXPECT_NE(run({"drive", "status"}).out.find("  conflicts: 0\n"), std::string::npos);
    EXPECT_EQ(read_file(folder() / ".drive-state.json"), state_before);
}

TEST_F(DriveCommand, AnUnparsableStateIsAnErrorAndMovedAside) {
    // No sync has run in this test, so the folder has to be made by hand before a state file can
    // be put in it.
    fs::create_directories(folder());
    write_file(folder() / ".drive-state.json", "{not json");
    const auto outcome = run({"drive", "status"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_NE(outcome.err.find("drive: drive state "), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(" is corrupt and was moved to "), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(folder() / ".drive-state.json"));
    bool quarantined = false;
    // The text after `.corrupt-` is left open, hence the search by prefix. Finding the file proves
    // that the bad state was renamed and not deleted.
    for (const auto& entry : fs::directory_iterator(folder()))
        if (entry.path().filename().string().starts_with(".drive-state.json.corrupt-")) quarantined = true;
    EXPECT_TRUE(quarantined);
}

TEST_F(DriveCommand, ASecondSyncWaitsForTheFirstsLock) {
    store.web_create("a.md", "alpha");
    // Must be armed before the first child starts, or its download could finish before there is
    // anything to wait for.
    const auto paused = store.pause_next_blob();
    testing::ChildProcess first(command({"drive", "sync"}), (dir / "first.err").string(), (dir / "first.out").string(),
                                "/dev/null", environment());
    // The first pass holds the lock while its download is paused halfway.
    ASSERT_TRUE(paused->wait_started(std::chrono::seconds(60))) << read_file(dir / "first.err");
    struct stat lock_info {};
    // Read once the first pass is known to be downloading, when the lock file must exist. Its
    // inode number is what identifies the lock when looking for a waiter below.
    ASSERT_EQ(::stat(lock_file().c_str(), &lock_info), 0);

    testing::ChildProcess second(command({"drive", "sync"}), (dir / "second.err").string(),
                                 (dir / "second.out").string(), "/dev/null", environment());
    // The second command blocks on the lock and has asked the store nothing.
    const auto manifests = requests_to(testing::kDriveManifestPath);
    while (!testing::flock_has_waiter(lock_info.st_ino)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(requests_to(testing::kDriveManifestPath), manifests);
    // Zero at this point means that the single changes request counted at the end of the test was
    // made after the release.
    EXPECT_EQ(requests_to(testing::kDriveChangesPath), 0u);
    // The download is half done, yet nothing shows under the final name: a partial file must not
    // be visible there.
    EXPECT_FALSE(fs::exists(folder() / "a.md"));

    paused->release();
    // Neither child can finish before the release above, so both are collected here. Pairing them
    // with their error file makes a failure print the right output.
    for (const auto& [child, err] : {std::pair{&first, "first.err"}, std::pair{&second, "second.err"}}) {
        const auto status = child->wait(std::chrono::seconds(60));
        // A child that ran out of time or died from a signal has no exit code to read, so this has
        // to hold before WEXITSTATUS is used.
        ASSERT_TRUE(status && WIFEXITED(*status)) << read_file(dir / err);
        EXPECT_EQ(WEXITSTATUS(*status), 0) << read_file(dir / err);
    }
    EXPECT_EQ(read_file(folder() / "a.md"), "alpha");
    // The second pass ran after the first and continued from its cursor.
    EXPECT_EQ(requests_to(testing::kDriveChangesPath), 1u);
}

TEST(DriveCommandBrand, ABuildWithoutAWorkspaceFolderHasNoDrive) {
    testing::TempDir dir;
    testing::ScopedHome home{dir};
    // Points at a socket path inside the scratch directory that the test never creates, which
    // keeps it off the session bus of whoever runs the tests.
    home.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    auto store = std::make_shared<config::store::RegistryPolicyStore>(
        config::store::StoreLayout{dir / "machine", dir / "user", "SOFTWARE\\Policies\\test"});
    auto built = context::OstrelContext::create(context::ProxyMode::Attach, store);
    ASSERT_TRUE(built);
    // A copy, so blanking the folder name leaves the global record as it was for other tests. The
    // function is called in this process because it takes the brand as an argument, which the
    // built executable offers no way to replace here.
    auto brand = app::brand_record;
    brand.workspace_folder = "";
    // The program name comes first here, unlike the lists given to the fixture's `run`, which
    // start at "drive".
    const std::vector<std::string> args{"ostrel", "drive", "sync"};
    EXPECT_EQ(run(**built, args, brand), exit_code::unavailable);
}

}  // namespace
}  // namespace ostrel::cli::drive

namespace ostrel::cli::drive {
namespace {

// Two devices signed in to one gateway, each running the built `drive sync` in its own HOME.
class DriveTwoDevices : public DriveCommand {
protected:
    // Device A is the inherited fixture unchanged; device B gets a second home with the same token
    // text and gateway address. They therefore share one account and one store but have separate
    // folders, state and config.
    void SetUp() override {
        DriveCommand::SetUp();
        tree_b = testing::scratch_home((dir / "b").string());
        tree_b["DBUS_SESSION_BUS_ADDRESS"] = tree["DBUS_SESSION_BUS_ADDRESS"];
        const fs::path home_b = tree_b["HOME"];
        write_file(home_b / "pat.txt", account.pat);
        ::chmod((home_b / "pat.txt").c_str(), 0600);
        const fs::path config_b = fs::path(tree_b["XDG_CONFIG_HOME"]) / std::string(app::brand_record.short_slug);
        fs::create_directories(config_b);
        write_file(config_b / std::string(app::brand_record.config_file_name),
                   fmt::format("gateway_url = \"{}\"\n[pat]\nfile = \"~/pat.txt\"\n", gateway.base_url()));
    }

    // Uses `at` because `operator[]` may insert and cannot be called on a map in a const method.
    // It throws if HOME is missing from `tree_b`.
    fs::path folder_b() const {
        return fs::path(tree_b.at("HOME")) / std::string(app::brand_record.workspace_folder) / "Drive";
    }

    // `drive sync` on device B; its exit code.
    int sync_b() {
        // The child takes its environment as NAME=value strings, and passing this list in place of
        // `environment()` is what makes the same executable act as device B.
        std::vector<std::string> environment_b;
        for (const auto& [name, value] : tree_b) environment_b.push_back(name + "=" + value);
        testing::ChildProcess child(command({"drive", "sync"}), (dir / "b.err").string(), (dir / "b.out").string(),
                                    "/dev/null", environment_b);
        const auto status = child.wait(std::chrono::seconds(60));
        // A timeout or death by signal gives -1, which cannot be mistaken for an exit status, as
        // those run from 0 to 255.
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    // Reports its own error output on failure. `sync_b` does not, which is why its callers print
    // b.err.
    int sync_a() {
        const auto outcome = run({"drive", "sync"});
        EXPECT_EQ(outcome.code, 0) << outcome.err;
        return outcome.code;
    }

    // Every regular file below `root` but the state file and the trash, relative, with content.
    static std::map<std::string, std::string> contents(const fs::path& root) {
        // Sorted by path, so two folders compare equal with `==` whatever order the directories
        // are walked in.
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const auto relative = fs::relative(entry.path(), root).string();
            // Tests the start of the relative path, not of the file name: `.drive-state.json` and
            // `.trash/doomed.md` are skipped, while a dot file inside docs would be kept.
            if (!entry.is_regular_file() || relative.starts_with(".")) continue;
            found[relative] = read_file(entry.path());
        }
        return found;
    }

    std::map<std::string, std::string> tree_b;
};

TEST_F(DriveTwoDevices, EditsTravelAndBothSidesOfAConflictSurvive) {
    const auto shared = store.web_create("shared.md", "v1");
    const auto doomed = store.web_create("doomed.md", "to be deleted");
    ASSERT_EQ(sync_a(), 0);
    ASSERT_EQ(sync_b(), 0) << read_file(dir / "b.err");
    EXPECT_EQ(contents(folder_b()), contents(folder()));

    // An edit on A arrives on B.
    write_file(folder() / "shared.md", "edited on A");
    // The order matters: A's pass commits the edit and B's pass then pulls it. The other way
    // round, B would still hold "v1".
    ASSERT_EQ(sync_a(), 0);
    ASSERT_EQ(sync_b(), 0) << read_file(dir / "b.err");
    EXPECT_EQ(read_file(folder_b() / "shared.md"), "edited on A");

    // A rename and a delete on the web side arrive on both.
    store.web_rename(shared, "moved/shared.md");
    store.web_delete(doomed);
    ASSERT_EQ(sync_a(), 0);
    ASSERT_EQ(sync_b(), 0) << read_file(dir / "b.err");
    for (const auto& root : {folder(), folder_b()}) {
        EXPECT_EQ(read_file(root / "moved" / "shared.md"), "edited on A");
        EXPECT_FALSE(fs::exists(root / "shared.md"));
        EXPECT_FALSE(fs::exists(root / "doomed.md"));
        // Searched recursively because the layout inside the trash is not assumed. Name and
        // content must both match exactly once per device, so the web delete moved the file aside
        // with its text intact.
        std::size_t trashed = 0;
        for (const auto& entry : fs::recursive_directory_iterator(root / ".trash"))
            if (entry.is_regular_file() && entry.path().filename() == "doomed.md" &&
                read_file(entry.path()) == "to be deleted")
                ++trashed;
        EXPECT_EQ(trashed, 1u);
    }

    // Both edit between passes: B ends with the head and its own edit as a copy, which travels.
    write_file(folder() / "moved" / "shared.md", "A's second edit");
    write_file(folder_b() / "moved" / "shared.md", "B's edit");
    // A goes first, so its edit becomes the head and B is the one that meets a conflict. A's
    // second pass then fetches the copy that B uploaded, without which the two folders would
    // differ.
    ASSERT_EQ(sync_a(), 0);
    ASSERT_EQ(sync_b(), 0) << read_file(dir / "b.err");
    ASSERT_EQ(sync_a(), 0);
    EXPECT_EQ(read_file(folder_b() / "moved" / "shared.md"), "A's second edit");
    const auto on_a = contents(folder());
    const auto on_b = contents(folder_b());
    EXPECT_EQ(on_a, on_b);
    std::size_t copies = 0;
    // The content is compared as well as the name, since a copy holding the head's text would mean
    // that B's edit was lost.
    for (const auto& [path, content] : on_a)
        if (path.find(" (conflict from ") != std::string::npos && content == "B's edit") ++copies;
    EXPECT_EQ(copies, 1u);

    // A local delete does not travel.
    fs::remove(folder() / "moved" / "shared.md");
    // A syncs with the file missing, and the store must still have the document afterwards. B's
    // pass then shows that its file was not removed either.
    ASSERT_EQ(sync_a(), 0);
    EXPECT_TRUE(store.document(shared));
    ASSERT_EQ(sync_b(), 0);
    EXPECT_EQ(read_file(folder_b() / "moved" / "shared.md"), "A's second edit");
}

// A run killed at the worst moments leaves every file whole and loses no edit.
TEST_F(DriveCommand, ARunKilledMidwayLosesNothing) {
    // One repeated letter per version makes a torn file easy to catch: 200,000 times 'a' or 'b' is
    // a whole version, and a mixture or a shorter run equals neither.
    const auto id = store.web_create("big.md", std::string(200'000, 'a'));
    ASSERT_EQ(run({"drive", "sync"}).code, 0);

    // Killed while the head's download is stalled halfway.
    store.web_update(id, std::string(200'000, 'b'));
    store.stall_next_blob();
    // Taken before the child starts, so the first blob request it makes ends the polling loop and
    // the kill lands during that download.
    const auto blobs_before = requests_to(testing::kDriveBlobPrefix);
    {
        testing::ChildProcess child(command({"drive", "sync"}), (dir / "k.err").string(), (dir / "k.out").string(),
                                    "/dev/null", environment());
        while (requests_to(testing::kDriveBlobPrefix) == blobs_before) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        child.signal(SIGKILL);
        // Waiting for the killed child makes sure it is gone, and its lock with it, before the
        // next `sync` starts.
        child.wait(std::chrono::seconds(30));
    }
    // The stalled download must not have touched the file, which still holds the old version in
    // full.
    EXPECT_EQ(read_file(folder() / "big.md"), std::string(200'000, 'a'));
    const auto resumed = run({"drive", "sync"});
    ASSERT_EQ(resumed.code, 0) << resumed.err;
    EXPECT_EQ(read_file(folder() / "big.md"), std::string(200'000, 'b'));

    // Killed while the commit of a local edit waits on a store that never answers it.
    write_file(folder() / "big.md", "edit during a stalled commit");
    store.script(testing::DriveRoute::Commit,
                 testing::Response{.status = 200, .headers = {}, .body = {}, .fault = testing::Fault::Hang});
    const auto commits_before = requests_to(testing::kDriveCommitPath);
    {
        testing::ChildProcess child(command({"drive", "sync"}), (dir / "k.err").string(), (dir / "k.out").string(),
                                    "/dev/null", environment());
        // Once the request has arrived the store holds back its answer, so the kill falls between
        // sending the commit and learning its result.
        while (requests_to(testing::kDriveCommitPath) == commits_before)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        child.signal(SIGKILL);
        child.wait(std::chrono::seconds(30));
    }
    EXPECT_EQ(read_file(folder() / "big.md"), "edit during a stalled commit");
    const auto committed = run({"drive", "sync"});
    ASSERT_EQ(committed.code, 0) << committed.err;
    ASSERT_TRUE(store.document_at("big.md"));
    // Goes from the path to the recorded hash and from there to the stored bytes, which proves
    // that the content arrived and not just an entry for the name.
    EXPECT_EQ(store.blob(store.document_at("big.md")->content_sha256), "edit during a stalled commit");

    // Killed after the store recorded a commit it never answered.
    write_file(folder() / "big.md", "my edit");
    write_file(folder() / "new.md", "my new file");
    store.leave_next_commit_unanswered();
    {
        testing::ChildProcess child(command({"drive", "sync"}), (dir / "k.err").string(), (dir / "k.out").string(),
                                    "/dev/null", environment());
        // "my edit" is 7 bytes and the text committed before it is 28, so the size turns to 7 once
        // the store has recorded the new commit. Killing earlier would repeat the case above.
        while (!store.document_at("big.md") || store.document_at("big.md")->size_bytes != 7)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        child.signal(SIGKILL);
        child.wait(std::chrono::seconds(30));
    }
    const auto again = run({"drive", "sync"});
    ASSERT_EQ(again.code, 0) << again.err;
    // The head is now the killed run's own commit, which the client never saw confirmed. The next
    // run must accept it as its own edit and not keep a conflict copy against it.
    EXPECT_NE(again.out.find(" 0 conflicts, 0 pending"), std::string::npos) << again.out;
    EXPECT_EQ(read_file(folder() / "big.md"), "my edit");
    EXPECT_EQ(read_file(folder() / "new.md"), "my new file");
    for (const auto& entry : fs::recursive_directory_iterator(folder()))
        EXPECT_EQ(entry.path().filename().string().find("(conflict from "), std::string::npos) << entry.path();
    const auto status = run({"drive", "status"});
    EXPECT_NE(status.out.find("  pending uploads: 0\n  conflicts: 0\n"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace ostrel::cli::drive

namespace ostrel::cli::drive {
namespace {

// Runs killed at chance moments across passes that pull, commit and keep a conflict: after
// each kill every file holds a whole version and no local edit is gone; the next run settles it.
TEST_F(DriveCommand, RunsKilledAtChanceMomentsLoseNothing) {
    // The number in the first line tells the rounds apart, and the 60,000 letters after it mean
    // that a file cut short matches no round.
    const auto remote_version = [](int round) { return fmt::format("remote v{}\n", round) + std::string(60'000, 'r'); };
    const auto remote = store.web_create("remote.md", remote_version(0));
    const auto shared = store.web_create("shared.md", "shared v0");
    store.web_create("edit.md", "edit v0");
    ASSERT_EQ(run({"drive", "sync"}).code, 0);

    // Lives outside the loop, so the rounds draw successive delays from one sequence.
    std::mt19937 chance(83);  // fixed: a failing round can be replayed
    constexpr int kRounds = 6;
    // Starts at 1 because version 0 was synced above, which gives the check against `round - 1` a
    // valid version in the first round too.
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        store.web_update(remote, remote_version(round));
        // Changes a document the store already has, while the next line adds a new name each
        // round, so the kills can hit both kinds of commit.
        write_file(folder() / "edit.md", fmt::format("edit v{}", round));
        write_file(folder() / fmt::format("local-{}.md", round), fmt::format("local {}", round));
        // Round 3 edits one document on both sides: the local edit must survive as a copy.
        if (round == 3) {
            store.web_update(shared, "shared from the web");
            write_file(folder() / "shared.md", "shared edited here");
        }
        {
            testing::ChildProcess child(command({"drive", "sync"}), (dir / "k.err").string(),
                                        (dir / "k.out").string(), "/dev/null", environment());
            // Anything from 0 to 400 ms, both included, so the kill may come before the pass has
            // done any work, in the middle of it or after it has ended.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(chance)));
            child.signal(SIGKILL);
            child.wait(std::chrono::seconds(30));
        }
        const auto remote_now = read_file(folder() / "remote.md");
        // In round 2, for example, the file may hold v2 or still v1, which the settling run of
        // round 1 left there. Anything else is a torn or lost file.
        EXPECT_TRUE(remote_now == remote_version(round) || remote_now == remote_version(round - 1));
        // Nobody edits this document on the web, so there is a single right answer even straight
        // after the kill.
        EXPECT_EQ(read_file(folder() / "edit.md"), fmt::format("edit v{}", round));

        const auto settled = run({"drive", "sync"});
        ASSERT_EQ(settled.code, 0) << settled.err;
        EXPECT_EQ(read_file(folder() / "remote.md"), remote_version(round));
        // Goes back over the earlier rounds as well: round 3 checks local-1, local-2 and local-3,
        // so a file lost by a later kill is noticed.
        for (int earlier = 1; earlier <= round; ++earlier)
            EXPECT_EQ(read_file(folder() / fmt::format("local-{}.md", earlier)), fmt::format("local {}", earlier));
        // Compares the hash in the store, since the local file alone would not show that the edit
        // was committed.
        EXPECT_EQ(store.document_at("edit.md")->content_sha256, sha256_hex(fmt::format("edit v{}", round)));
    }
    // Exactly one copy, of the one real conflict; nothing pending and the state matches.
    std::vector<std::string> copies;
    for (const auto& entry : fs::recursive_directory_iterator(folder()))
        if (entry.path().filename().string().find("(conflict from ") != std::string::npos)
            copies.push_back(read_file(entry.path()));
    // Comparing whole lists checks number and content at once: a second copy, or one holding the
    // web text, fails. The web version keeps the original name.
    EXPECT_EQ(copies, std::vector<std::string>{"shared edited here"});
    EXPECT_EQ(read_file(folder() / "shared.md"), "shared from the web");
    const auto status = run({"drive", "status"});
    EXPECT_NE(status.out.find("  pending uploads: 0\n"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace ostrel::cli::drive
