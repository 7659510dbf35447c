// The drive status operations and what each drive signal does to the handle.
#include "drive/status.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drive/run.hpp"
#include "drive/run_loop.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::drive::status {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proxy::drive_signal::DocumentPresenceEvent;
using proxy::drive_signal::PresenceSource;
using proxy::drive_signal::PresenceState;

// The four ids agree in their first 35 characters and differ only in the last one: a, b, 1 and 2.
// editors_of cuts out just that character, so an id added here has to differ there too.
constexpr auto kStatusDoc1 = "00000000-0000-4000-8000-00000000000a";
constexpr auto kStatusDoc2 = "00000000-0000-4000-8000-00000000000b";
constexpr auto kStatusUser1 = "00000000-0000-4000-8000-000000000001";
constexpr auto kStatusUser2 = "00000000-0000-4000-8000-000000000002";

// Both parse results are dereferenced without a check, so only well-formed ids may be passed in.
// The path is not part of the event; it goes to upsert_editor as a separate argument.
DocumentPresenceEvent presence_of(std::string_view document, std::string_view user, PresenceState state) {
    return DocumentPresenceEvent{*identifiers::DocumentId::parse(document), *identifiers::UserId::parse(user), state,
                                 PresenceSource::Web, "tab-1", std::nullopt};
}

// A clock that a test moves by hand. The time point sits behind a shared pointer, so it can be
// advanced even through a const StatusClock.
struct StatusClock {
    std::shared_ptr<std::chrono::system_clock::time_point> now =
        std::make_shared<std::chrono::system_clock::time_point>(std::chrono::sys_days{std::chrono::year{2025} / 1 / 2});
    UtcClock clock() const {
        // The lambda holds its own copy of the pointer, not of the time. Adding to *utc.now
        // therefore changes what a DriveStatusHandle built earlier reads next.
        return [now = now] { return *now; };
    }
};

// Shortens each editor to the last character of its document and user ids and keeps the snapshot's
// order, so comparisons check the order as well. Ids shorter than 35 characters would make substr
// throw.
std::vector<std::pair<std::string, std::string>> editors_of(const DriveStatus& s) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : s.editors) out.emplace_back(e.document_id.substr(35), e.user_id.substr(35));
    return out;
}

TEST(DriveStatusOps, EditorsAreReplacedPerDocumentAndUserAndDroppedAfterNinetySeconds) {
    const StatusClock utc;
    DriveStatusHandle status(utc.clock());
    status.upsert_editor(presence_of(kStatusDoc1, kStatusUser1, PresenceState::Viewing), "a.md");
    *utc.now += 10s;
    status.upsert_editor(presence_of(kStatusDoc1, kStatusUser2, PresenceState::Editing), "a.md");
    *utc.now += 10s;
    // Same document and user as the first presence, so it replaces that entry instead of adding a
    // third. The new entry goes to the back, which is why user 2 now comes first, and the missing
    // path is not filled in from the old "a.md".
    status.upsert_editor(presence_of(kStatusDoc1, kStatusUser1, PresenceState::Editing), std::nullopt);
    auto now = status.snapshot();
    EXPECT_EQ(editors_of(now), (std::vector<std::pair<std::string, std::string>>{{"a", "2"}, {"a", "1"}}));
    EXPECT_EQ(now.editors.back().state, PresenceState::Editing);
    EXPECT_EQ(now.editors.back().source_kind, PresenceSource::Web);
    EXPECT_FALSE(now.editors.back().path) << "the newer presence replaced the older one whole";

    // User 2 was seen 90 s before this update, user 1 80 s before.
    *utc.now += 80s;
    // User 2 reports on another document here, so this presence does not replace the old entry for
    // the first one. That entry goes because of its age: seen at 10 s, now 100 s, so exactly 90 s
    // is already too old, while user 1, seen at 20 s, stays at 80 s.
    status.upsert_editor(presence_of(kStatusDoc2, kStatusUser2, PresenceState::Viewing), "b.md");
    now = status.snapshot();
    EXPECT_EQ(editors_of(now), (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));
    // The time comes from the handle's clock, cut to the precision of rfc3339::Duration; the event
    // itself carries none.
    EXPECT_EQ(now.editors.back().seen_at, std::chrono::time_point_cast<rfc3339::Duration>(*utc.now));
}

TEST(DriveStatusOps, ActivityKeepsTheLastTwentyWithIncreasingSequenceIds) {
    DriveStatusHandle status;
    // Each activity is passed with sequence id 0 and the handle numbers them itself from 1. The
    // 21st push drops the oldest, number 1, so 2 to 21 remain, which is twenty.
    for (int i = 0; i < 21; ++i)
        status.push_activity(DriveActivity{kStatusDoc1, kStatusUser1, std::nullopt, "edit", ActivityKind::Shared, 0});
    const auto activity = status.snapshot().activity;
    ASSERT_EQ(activity.size(), kActivityKept);
    EXPECT_EQ(activity.front().sequence_id, 2u);
    EXPECT_EQ(activity.back().sequence_id, 21u);
}

TEST(DriveStatusOps, AChangeThatAltersNothingWakesNobody) {
    DriveStatusHandle status;
    auto changes = status.subscribe();
    status.set_disabled();
    EXPECT_FALSE(changes.has_changed()) << "already off without an error";
    status.set_error("boom");
    EXPECT_TRUE(changes.has_changed());

    // A new subscription counts from the state that already holds the error, so the repeated
    // set_error below is judged alone, apart from the change that `changes` has seen.
    auto settled = status.subscribe();
    status.set_error("boom");
    EXPECT_FALSE(settled.has_changed());
    // The drive was off already, so clearing the error is the only thing that changes, and that is
    // enough to wake subscribers.
    status.set_disabled();
    EXPECT_TRUE(settled.has_changed()) << "the error was cleared";
    EXPECT_FALSE(status.snapshot().last_error);
}

TEST(DriveWake, NotificationsBeforeAWaitCollapseIntoOne) {
    testing::AsyncRuntime runtime;
    DriveHandle handle(runtime.executor());
    EXPECT_FALSE(handle.wake().try_take());
    // Three notifications leave one token: the first try_take gets it and the second finds
    // nothing. One cycle thus answers a burst of signals.
    for (int i = 0; i < 3; ++i) handle.wake().notify();
    EXPECT_TRUE(handle.wake().try_take());
    EXPECT_FALSE(handle.wake().try_take());
}

class DriveSignalHandling : public ::testing::Test {
protected:
    // Runs the coroutine to its end and returns its answer: true when the signal calls for a drive
    // cycle.
    bool handle_signal(proxy::drive_signal::DriveSignal signal) {
        return runtime.run(run::handle_signal(folder, handle, runtime.blocking_executor(), std::move(signal)));
    }

    // The order of these members matters: the folder path is built from `dir` and the handle from
    // the runtime's executor. The folder itself is not created here, so tests that need it on disk
    // do that first.
    testing::AsyncRuntime runtime;
    testing::TempDir dir;
    fs::path folder = dir / "Drive";
    std::shared_ptr<DriveHandle> handle = std::make_shared<DriveHandle>(runtime.executor());
};

TEST_F(DriveSignalHandling, ALocalChangeCountsOnlyInsideTheFolderByComponents) {
    struct Case {
        fs::path path;
        bool inside;
    };
    // "Drive2" starts with the same text as "Drive" but is another component, and ".." climbs back
    // out after a matching start, so comparing strings would let both in. The folder itself and a
    // relative path do not count either.
    const std::vector<Case> cases = {
        {folder / "a.md", true},
        {folder / "docs" / "b.md", true},
        {dir / "Drive2" / "a.md", false},
        {folder / ".." / "outside.md", false},
        {folder, false},
        {"Drive/a.md", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(handle_signal({proxy::drive_signal::LocalChange{c.path.string()}}), c.inside);
        // Taking the pending paths also empties them, so every case starts from an empty set and a
        // path left from the case before would show.
        const auto pending = handle->take_pending();
        EXPECT_EQ(pending, c.inside ? std::set<fs::path>{c.path} : std::set<fs::path>{});
    }
}

TEST_F(DriveSignalHandling, ARevisionCallsForACycleAndIsLogged) {
    const testing::LogCapture capture;
    // Any well-formed id serves as the revision here, so a document constant is reused; the log
    // check below looks only at the document id.
    auto revision = std::make_shared<proxy::drive_signal::DocumentRevisionCreatedEvent>(
        proxy::drive_signal::DocumentRevisionCreatedEvent{
            *identifiers::DocumentId::parse(kStatusDoc1), *identifiers::DocumentRevisionId::parse(kStatusDoc2), std::nullopt,
            *identifiers::ContentHash::parse(std::string(64, 'a')), *identifiers::UserId::parse(kStatusUser1),
            proxy::drive_signal::ActorKind::User, proxy::drive_signal::OriginKind::WebSession});
    EXPECT_TRUE(handle_signal({proxy::drive_signal::RevisionAnnounced{revision}}));
    const auto logged = capture.with_message("drive revision announced");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, obs::Level::Debug);
    EXPECT_EQ(logged[0].field("document_id"), kStatusDoc1);
}

TEST_F(DriveSignalHandling, APresenceShowsTheEditorWithItsPathAndCallsForNoCycle) {
    fs::create_directories(folder);
    run::DriveState state;
    const run::DriveEntryState entry{*identifiers::DocumentId::parse(kStatusDoc1), *identifiers::DocumentRevisionId::parse(kStatusDoc2),
                                     *identifiers::ContentHash::parse(std::string(64, 'a')), 0, 0};
    // Two paths point at the same document, and "z.md" is put in first. The expected "docs/a.md"
    // therefore shows that path order decides, not the order of insertion.
    state.entries.emplace("z.md", entry);
    state.entries.emplace("docs/a.md", entry);
    // handle_signal is given the folder and not the state, so the entries have to be on disk
    // before the signal for the path to be found.
    ASSERT_TRUE(run::save_state(state, run::state_path(folder)));
    auto presence = std::make_shared<DocumentPresenceEvent>(presence_of(kStatusDoc1, kStatusUser1, PresenceState::Editing));
    EXPECT_FALSE(handle_signal({proxy::drive_signal::Presence{presence}}));
    const auto editors = handle->status()->snapshot().editors;
    ASSERT_EQ(editors.size(), 1u);
    EXPECT_EQ(editors[0].path, "docs/a.md") << "the first entry in path order";
    EXPECT_EQ(editors[0].user_id, kStatusUser1);
}

TEST_F(DriveSignalHandling, APresenceWhoseStateCannotBeReadIsShownWithoutAPath) {
    fs::create_directories(run::state_path(folder));  // a folder where the file should be
    const testing::LogCapture capture;
    auto presence = std::make_shared<DocumentPresenceEvent>(presence_of(kStatusDoc1, kStatusUser1, PresenceState::Viewing));
    EXPECT_FALSE(handle_signal({proxy::drive_signal::Presence{presence}}));
    const auto warned = capture.with_message("drive presence shown without a path");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, obs::Level::Warn);
    EXPECT_TRUE(warned[0].field("error"));
    // The failed read costs only the path: the editor is still listed, and the signal still calls
    // for no cycle.
    const auto editors = handle->status()->snapshot().editors;
    ASSERT_EQ(editors.size(), 1u);
    EXPECT_FALSE(editors[0].path);
}

TEST_F(DriveSignalHandling, ASharedNoticeJoinsTheActivityAndCallsForACycle) {
    using Notice = proxy::drive_signal::DocumentNotice;
    const auto shared = std::make_shared<Notice>(
        Notice{*identifiers::DocumentId::parse(kStatusDoc1), *identifiers::UserId::parse(kStatusUser1), std::nullopt, "edit",
               Notice::Kind::Shared});
    // This notice carries a proposal id where the first has none, and no text where the first has
    // "edit". Both must arrive unchanged in the matching fields of the activity.
    const auto proposed = std::make_shared<Notice>(
        Notice{*identifiers::DocumentId::parse(kStatusDoc2), *identifiers::UserId::parse(kStatusUser2),
               *identifiers::DocumentProposalId::parse(kStatusDoc1), std::nullopt, Notice::Kind::ProposalOpened});
    EXPECT_TRUE(handle_signal({proxy::drive_signal::Shared{shared}}));
    EXPECT_TRUE(handle_signal({proxy::drive_signal::Shared{proposed}}));
    const auto activity = handle->status()->snapshot().activity;
    ASSERT_EQ(activity.size(), 2u);
    // The sequence ids 1 and 2 follow the order of the signals, and the kind of notice picks the
    // kind of activity: Shared stays Shared, ProposalOpened becomes Proposal.
    EXPECT_EQ(activity[0], (DriveActivity{kStatusDoc1, kStatusUser1, std::nullopt, "edit", ActivityKind::Shared, 1}));
    EXPECT_EQ(activity[1], (DriveActivity{kStatusDoc2, kStatusUser2, kStatusDoc1, std::nullopt, ActivityKind::Proposal, 2}));
}

}  // namespace
}  // namespace ostrel::drive::status
