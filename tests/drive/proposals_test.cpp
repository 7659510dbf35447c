// Open proposals as the drive keeps them, and the presence it announces and reads.
#include "drive/proposals.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drive/client.hpp"
#include "drive/presence.hpp"
#include "drive/run.hpp"
#include "proxy/drive_signal/documents.hpp"

namespace ostrel::drive::proposals {
namespace {

// Ids for three cases: kDocA is saved under two paths, kDocB under one, and kDocGone is given to
// no entry, so a lookup for it has to come back empty.
constexpr const char* kDocA = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kDocB = "00000000-0000-4000-8000-00000000000b";
constexpr const char* kDocGone = "00000000-0000-4000-8000-00000000000c";
constexpr const char* kProposalRev = "00000000-0000-4000-8000-0000000000f1";

// The parse results are dereferenced without a check, so document must be valid id text. The hash
// is 64 characters long because a shorter digest does not parse.
run::DriveEntryState entry_for(const char* document) {
    return run::DriveEntryState{*identifiers::DocumentId::parse(document),
                                *identifiers::DocumentRevisionId::parse(kProposalRev),
                                *identifiers::ContentHash::parse(std::string(64, 'a')), 1, 1};
}

// n feeds the proposal id, the user and the time, so a mixed-up field shows in a comparison. With
// n = 3 the id ends in 100000000003, the user is user-3 and the time is 1700000003 seconds. Keep n
// between 0 and 99: a third digit would make the last id group too long.
DriveProposal gateway_proposal(int n, const char* document, std::optional<std::string> message) {
    return DriveProposal{*identifiers::DocumentProposalId::parse(fmt::format("00000000-0000-4000-8000-1000000000{:02}", n)),
                         *identifiers::DocumentId::parse(document),
                         *identifiers::UserId::parse(fmt::format("user-{}", n)),
                         ActorKind::Agent,
                         std::move(message),
                         rfc3339::Time(std::chrono::seconds(1'700'000'000 + n))};
}

// State is keyed by path while proposals carry a document id, so the join has to search the
// entries backwards, from id to path.
TEST(DriveProposals, EachGatewayProposalKeepsItsOrderAndFindsItsPath) {
    run::DriveState state;
    state.entries.insert_or_assign("z/late.md", entry_for(kDocA));
    // Inserted second but first in path order, and it is the path expected for kDocA below.
    state.entries.insert_or_assign("b/first.md", entry_for(kDocA));  // the same document twice
    state.entries.insert_or_assign("only.md", entry_for(kDocB));
    auto untagged = entry_for(kDocB);
    // An entry may have no document id. Its path sorts before only.md, so a search that failed to
    // skip it would go wrong here.
    untagged.document_id.reset();
    state.entries.insert_or_assign("a/new.md", untagged);

    // The numbers run 3, 1, 2, so sorting by id, user or time would break the index-by-index
    // comparison below.
    const std::vector<DriveProposal> gateway = {gateway_proposal(3, kDocGone, "stale"),
                                                gateway_proposal(1, kDocA, std::nullopt),
                                                gateway_proposal(2, kDocB, "tidy up")};
    const auto open = open_proposals(gateway, state);
    // The loop and the fixed indexes below need exactly three results, so a wrong size has to end
    // the test here.
    ASSERT_EQ(open.size(), 3u);
    for (std::size_t i = 0; i < open.size(); ++i) {
        EXPECT_EQ(open[i].proposal_id, gateway[i].proposal_id);
        EXPECT_EQ(open[i].document_id, gateway[i].document_id);
        EXPECT_EQ(open[i].proposer_id, gateway[i].proposer_id);
        EXPECT_EQ(open[i].message, gateway[i].message);
        EXPECT_EQ(open[i].created_at, gateway[i].created_at);
    }
    // A proposal whose document has no local file stays in the list and just lacks a path.
    EXPECT_EQ(open[0].path, std::nullopt);
    EXPECT_EQ(open[1].path, "b/first.md");
    EXPECT_EQ(open[2].path, "only.md");
    // Written without the gateway's actor kind.
    EXPECT_FALSE(json::Value(open[1]).contains("actor_kind"));
    // An empty message drops its key instead of being written as null.
    EXPECT_FALSE(json::Value(open[1]).contains("message"));
    EXPECT_EQ(client::path_for_document(state, *identifiers::DocumentId::parse(kDocGone)), std::nullopt);
}

TEST(DrivePresence, TheBeaconAnnouncesEditingWithoutACursor) {
    const auto beacon =
        presence::editing_beacon(*identifiers::DocumentId::parse(kDocA), *identifiers::DriveDeviceId::parse("device-9"));
    const auto body = encode(beacon);
    ASSERT_TRUE(body);
    // Comparing the whole text also fixes the key order and shows that no cursor key is written.
    // Doubled braces are how fmt prints a single one.
    EXPECT_EQ(*body, fmt::format(R"({{"document_id":"{}","state":"editing","source_kind":"ostrel","source_ref":"device-9"}})",
                                 kDocA));
}

TEST(DrivePresence, PresenceEventsReadOnlyTheListedTexts) {
    struct EventCase {
        std::string state;
        std::string source_kind;
        bool reads;
    };
    // Each refused row spoils one field of an otherwise readable pair, by letter case or by an
    // unlisted word, so the refusal can be traced to that field.
    const std::vector<EventCase> cases = {
        {"viewing", "web", true},     {"editing", "ostrel", true}, {"editing", "agent", true},
        {"Viewing", "web", false},    {"typing", "web", false},    {"viewing", "browser", false},
        {"viewing", "WEB", false},
    };
    for (const auto& c : cases) {
        const auto text = fmt::format(
            R"({{"document_id":"{}","user_id":"user-1","state":"{}","source_kind":"{}","source_ref":"tab-1"}})", kDocA,
            c.state, c.source_kind);
        const auto event = json::read_text<proxy::drive_signal::DocumentPresenceEvent>(text);
        EXPECT_EQ(event.has_value(), c.reads) << text;
        // The one accepted viewing row comes from web, which is why the source can be fixed here.
        // Another accepted viewing row with a different source would need its own expectation.
        if (event && c.state == "viewing") {
            EXPECT_EQ(event->state, PresenceState::Viewing);
            EXPECT_EQ(event->source_kind, PresenceSource::Web);
        }
    }
}

}  // namespace
}  // namespace ostrel::drive::proposals
