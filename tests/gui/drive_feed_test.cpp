// The drive feed's texts: the document label of a notice, the notice's message ids and
// arguments, the tray's drive line, and a feed that reports each change of the watch once.
#include "gui/drive_feed.hpp"

#include <gtest/gtest.h>

#include "gui/drive_notification.hpp"

namespace ostrel::gui {
namespace {

namespace ds = drive::status;
using Args = std::vector<std::pair<std::string_view, std::string>>;

// One fixed time for the records in these tests, so that two records made by the helpers never
// differ by when they were made.
const rfc3339::Time kFeedSeen{std::chrono::seconds{1700000000}};

// The document text is parsed and dereferenced unchecked, so callers must pass a valid document
// id. The editor helper below keeps its document as plain text, which is why short names such as
// "d-1" work there.
drive::proposals::OpenProposal feed_proposal(std::string document, std::optional<std::string> path) {
    return {*identifiers::DocumentProposalId::parse("2c5ea4c0-4067-11e9-8bad-9b1deb4d3b7d"),
            *identifiers::DocumentId::parse(document),
            std::move(path),
            *identifiers::UserId::parse("u-7"),
            std::nullopt,
            kFeedSeen};
}

ds::DriveEditor feed_editor(std::string document, std::optional<std::string> path, bool editing) {
    return {std::move(document), "u-2", std::move(path), kFeedSeen,
            editing ? proxy::drive_signal::PresenceState::Editing : proxy::drive_signal::PresenceState::Viewing, {}};
}

// The label comes from a proposal for the same document that has a path, then from the document's
// editor, and last it is the id itself. The editor step looks at the first match alone: in the
// last case that editor has no path, so the label is the id and not "late.md" from a later one.
TEST(DriveNotificationText, TheDocumentLabelPrefersAProposalPathThenAnEditorPathThenTheId) {
    const std::string doc = "6f9619ff-8b86-4d01-b42d-00cf4fc964ff";
    const std::string other = "7f9619ff-8b86-4d01-b42d-00cf4fc964ff";
    struct Case {
        const char* name;
        std::vector<drive::proposals::OpenProposal> proposals;
        std::vector<ds::DriveEditor> editors;
        std::string label;
    };
    const Case cases[] = {
        {"nothing known", {}, {}, doc},
        {"a proposal path", {feed_proposal(doc, "plans/q1.md")}, {feed_editor(doc, "old.md", true)}, "plans/q1.md"},
        {"another document's proposal", {feed_proposal(other, "x.md")}, {}, doc},
        {"a pathless proposal, then the editor", {feed_proposal(doc, std::nullopt)}, {feed_editor(doc, "e.md", false)},
         "e.md"},
        {"only the first editor of the document counts",
         {},
         {feed_editor(other, "x.md", true), feed_editor(doc, std::nullopt, true), feed_editor(doc, "late.md", true)},
         doc},
    };
    for (const auto& c : cases) {
        ds::DriveStatus status;
        status.proposals = c.proposals;
        status.editors = c.editors;
        // The activity carries the document's id and no path, so a readable label has to come from
        // the status.
        const ds::DriveActivity proposal{doc, "ana", "p-1", std::nullopt, ds::ActivityKind::Proposal, 1};
        const auto text = drive_notification_text(status, proposal);
        EXPECT_EQ(text.title_id, "drive-proposal-title") << c.name;
        EXPECT_EQ(text.body_id, "drive-proposal-body") << c.name;
        EXPECT_EQ(text.args, (Args{{"from", "ana"}, {"document", c.label}})) << c.name;
    }
}

// The level argument is present even without a detail, as an empty text, so the message gets the
// same set of arguments either way. With no proposals or editors in the status, the label is the
// document id.
TEST(DriveNotificationText, ASharedDocumentCarriesItsLevelOrAnEmptyOne) {
    ds::DriveStatus status;
    for (const auto& [detail, level] : {std::pair<std::optional<std::string>, std::string>{"commenter", "commenter"},
                                        {std::nullopt, ""}}) {
        const ds::DriveActivity shared{"doc-9", "bo", std::nullopt, detail, ds::ActivityKind::Shared, 3};
        const auto text = drive_notification_text(status, shared);
        EXPECT_EQ(text.title_id, "drive-shared-title");
        EXPECT_EQ(text.body_id, "drive-shared-body");
        EXPECT_EQ(text.args, (Args{{"from", "bo"}, {"document", "doc-9"}, {"level", level}}));
    }
}

// One status is built up step by step, and each step changes the tray line: enabled without a
// completed pass reads as syncing, and the editing count is added when somebody edits.
TEST(DriveFeed, TheReportCarriesTheTrayLineConflictsEditorsAndNotices) {
    ds::DriveStatus status;
    EXPECT_EQ(drive_tray_line(status), "Drive: off");
    status.enabled = true;
    EXPECT_EQ(drive_tray_line(status), "Drive: syncing");
    status.synced_at = kFeedSeen;
    EXPECT_EQ(drive_tray_line(status), "Drive: synced");
    // Two of the three editors are editing and d-2 is viewing, so the count is 2. The error set
    // below replaces the word "synced" but leaves the count in place.
    status.editors = {feed_editor("d-1", "a.md", true), feed_editor("d-2", "b.md", false),
                      feed_editor("d-3", "c.md", true)};
    EXPECT_EQ(state::sum_entry_counts(status), 2u);
    EXPECT_EQ(drive_tray_line(status), "Drive: synced · 2 editing");
    status.last_error = "store refused";
    EXPECT_EQ(drive_tray_line(status), "Drive: sync failing · 2 editing");

    status.conflicts = {{"a.md", "a (conflict).md",
                         *identifiers::DocumentRevisionId::parse("6f9619ff-8b86-4d01-b42d-00cf4fc964ff"), kFeedSeen}};
    // The activity names d-1, whose editor has the path a.md, so the notice reads "a.md" in its
    // finished text. The stamp 4 is passed through unchanged.
    status.activity = {{"d-1", "ana", "p-1", std::nullopt, ds::ActivityKind::Proposal, 4}};
    const auto report = drive_report(status);
    EXPECT_EQ(report.payload["verdict"]["code"], "error");
    ASSERT_EQ(report.conflicts.size(), 1u);
    EXPECT_EQ(report.conflicts[0].sibling, "a (conflict).md");
    EXPECT_EQ(report.editing, 2u);
    ASSERT_EQ(report.notices.size(), 1u);
    EXPECT_EQ(report.notices[0].stamp, 4u);
    EXPECT_EQ(report.notices[0].title, "A change was proposed");
    EXPECT_EQ(report.notices[0].body, "ana proposed a change to a.md.");
}

TEST(DriveFeed, AFeedReportsEachChangeOnceAndNoneWithoutAHandle) {
    // The clock returns the same instant on each call, so two equal updates cannot differ by their
    // time.
    auto handle = std::make_shared<ds::DriveStatusHandle>([] { return std::chrono::system_clock::time_point{}; });
    handle->set_enabled("/tmp/drive-before");
    auto feed = make_drive_feed(handle);
    EXPECT_FALSE(feed->changed().has_value()) << "the value at the start counts as seen";
    handle->set_error("store refused");
    const auto report = feed->changed();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->payload["last_error"], "store refused");
    EXPECT_FALSE(feed->changed().has_value());
    // Setting the same error again must not be reported: the feed compares what the status holds,
    // and a call on the handle alone is not news.
    handle->set_error("store refused");
    EXPECT_FALSE(feed->changed().has_value()) << "an unchanged value is no change";

    // Without a handle there is still a feed object, so callers can ask it for changes without a
    // null check.
    auto silent = make_drive_feed(nullptr);
    EXPECT_FALSE(silent->changed().has_value());
}

}  // namespace
}  // namespace ostrel::gui
