/*
 * Checks the JSON form of the drive's records in both directions: gateway text is read through
 * json::read_text into typed values, and outgoing records are turned into text by encode. Reading
 * ignores unknown keys but refuses the whole document when a required key, a type or a listed word
 * is wrong. Writing is compared as complete text, which fixes the key order and the omission of
 * absent fields. The builders at the top nest, an entry inside a manifest, so a test can spoil one
 * value and leave the rest readable.
 */
#include "drive/records.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drive/error.hpp"
#include "json/strict.hpp"

namespace ostrel::drive {
namespace {

// Each id repeats its own digit, so a value that ends up in the wrong field is easy to spot in a
// failure message.
constexpr const char* kRecDoc = "11111111-1111-4111-8111-111111111111";
constexpr const char* kRecRev = "22222222-2222-4222-8222-222222222222";
constexpr const char* kRecBase = "33333333-3333-4333-8333-333333333333";
// The parentheses matter: with braces the string would hold two characters instead of 64 times the
// letter a.
const std::string kRecHash(64, 'a');

// The parameters are the values that tests spoil; the rest is fixed and readable. The author key
// is an extra one and the time has an offset, so each entry built here also exercises those two
// rules.
std::string entry_json(std::string_view format, std::string_view hash, std::string_view doc = kRecDoc) {
    return fmt::format(R"({{"document_id":"{}","path":"Reports/q3.docx","format":"{}","head_revision_id":"{}",)"
                       R"("content_sha256":"{}","size_bytes":12,"updated_at":"2026-01-02T03:04:05+01:00","author":"x"}})",
                       doc, format, kRecRev, hash);
}

// entry is pasted in as it stands and must be a complete JSON object. The future key is an extra
// one at the top level, matching the extra key inside the entry.
std::string manifest_json(std::string_view entry) {
    return fmt::format(R"({{"generated_at":"2026-01-02T03:04:05Z","cursor":"c1","entries":[{}],"future":{{}}}})",
                       entry);
}

TEST(DriveRecords, ManifestReadsWithExtraKeysAndUtcTimes) {
    const auto manifest = json::read_text<DriveManifest>(manifest_json(entry_json("markdown", kRecHash)));
    ASSERT_TRUE(manifest) << manifest.error().text();
    EXPECT_EQ(manifest->cursor, "c1");
    ASSERT_EQ(manifest->entries.size(), 1u);
    const auto& entry = manifest->entries[0];
    // The format comes from its own key and not from the file name, which ends in .docx here.
    EXPECT_EQ(entry.format, DocumentFormat::Markdown);
    EXPECT_EQ(entry.path, "Reports/q3.docx");
    EXPECT_EQ(entry.size_bytes, 12u);
    // 03:04:05 at +01:00 is 02:04:05 in UTC; the offset is applied and not kept.
    EXPECT_EQ(rfc3339::format(entry.updated_at), "2026-01-02T02:04:05Z");
}

// A bad entry is not skipped: the read fails as a whole, so a caller cannot mistake a shortened
// list for the full one.
TEST(DriveRecords, OneBadEntryFailsTheWholeManifest) {
    struct Case {
        const char* what;
        std::string body;
    };
    // Each body has a single defect. The digests miss by one character or by letter case alone,
    // and the text size is spelled out in full because entry_json writes a number there.
    const Case cases[] = {
        {"unknown format", manifest_json(entry_json("pdf", kRecHash))},
        {"63-character digest", manifest_json(entry_json("docx", std::string(63, 'a')))},
        {"upper-case digest", manifest_json(entry_json("docx", std::string(64, 'A')))},
        {"missing cursor", R"({"generated_at":"2026-01-02T03:04:05Z","entries":[]})"},
        {"size as text", manifest_json(fmt::format(R"({{"document_id":"{}","path":"a","format":"docx",)"
                                                   R"("head_revision_id":"{}","content_sha256":"{}",)"
                                                   R"("size_bytes":"12","updated_at":"2026-01-02T03:04:05Z"}})",
                                                   kRecDoc, kRecRev, kRecHash))},
        {"document id not a uuid", manifest_json(entry_json("docx", kRecHash, "doc-1"))},
    };
    for (const auto& c : cases) EXPECT_FALSE(json::read_text<DriveManifest>(c.body)) << c.what;
}

TEST(DriveRecords, ChangesReadEveryKindAndAbsentContent) {
    // The numbered placeholders let one document id serve all three changes. The second change has
    // a null revision and no hash key, the third has neither key.
    const auto body = fmt::format(
        R"({{"next_cursor":"c9","changes":[)"
        R"({{"cursor":"c1","document_id":"{0}","path":"a.md","revision_id":"{1}","content_sha256":"{2}","kind":{{"type":"created"}}}},)"
        R"({{"cursor":"c2","document_id":"{0}","path":"b.md","revision_id":null,"kind":{{"type":"renamed","from":"a.md","x":1}}}},)"
        R"({{"cursor":"c3","document_id":"{0}","path":"b.md","kind":{{"type":"deleted"}}}}]}})",
        kRecDoc, kRecRev, kRecHash);
    const auto changes = json::read_text<DriveChanges>(body);
    ASSERT_TRUE(changes) << changes.error().text();
    ASSERT_EQ(changes->changes.size(), 3u);
    EXPECT_EQ(changes->next_cursor, "c9");
    EXPECT_EQ(changes->changes[0].kind, DriveChangeKind{DriveChangeKind::Created{}});
    EXPECT_TRUE(changes->changes[0].revision_id);
    // The rename keeps the old path it came from, and the unknown x inside the kind is ignored
    // like extra keys elsewhere.
    EXPECT_EQ(changes->changes[1].kind, DriveChangeKind{DriveChangeKind::Renamed{"a.md"}});
    // A null and a missing key both read as absent, as this line and the next one show.
    EXPECT_FALSE(changes->changes[1].revision_id);
    EXPECT_FALSE(changes->changes[1].content_sha256);
    EXPECT_EQ(changes->changes[2].kind, DriveChangeKind{DriveChangeKind::Deleted{}});
}

TEST(DriveRecords, ChangeKindRefusals) {
    // In turn: a rename without its old path, an unlisted type, an object with no type, and a bare
    // string where an object is required.
    for (const char* kind : {R"({"type":"renamed"})", R"({"type":"moved"})", R"({})", R"("created")"}) {
        EXPECT_FALSE(json::read_text<DriveChangeKind>(kind)) << kind;
    }
}

// The status text selects which alternative of the response is read, and that alternative decides
// which other keys are needed.
TEST(DriveRecords, CommitResponsesByStatus) {
    const auto conflict = json::read_text<DriveCommitResponse>(fmt::format(
        R"({{"status":"conflict","head_revision_id":"{}","head_content_sha256":"{}","extra":[1]}})", kRecRev, kRecHash));
    ASSERT_TRUE(conflict) << conflict.error().text();
    const auto* c = std::get_if<DriveCommitResponse::Conflict>(&conflict->value);
    // get_if gives null when another alternative is held, so this has to stop the test before c is
    // used.
    ASSERT_NE(c, nullptr);
    // A conflict may come without a base revision and still be read.
    EXPECT_FALSE(c->base_revision_id);

    const auto merged = json::read_text<DriveCommitResponse>(
        fmt::format(R"({{"status":"merged","revision_id":"{}","content_sha256":"{}"}})", kRecRev, kRecHash));
    ASSERT_TRUE(merged);
    EXPECT_TRUE(std::holds_alternative<DriveCommitResponse::Merged>(merged->value));

    // In turn: a status with none of its other keys, a revision id that is not a UUID, and a valid
    // revision with no status to select by.
    for (const char* bad : {R"({"status":"committed"})", R"({"status":"accepted","revision_id":"x"})",
                            R"({"revision_id":"22222222-2222-4222-8222-222222222222"})"})
        EXPECT_FALSE(json::read_text<DriveCommitResponse>(bad)) << bad;
}

TEST(DriveRecords, ProposalsReadActorKindAndOptionalMessage) {
    // The time has a fraction of a second, which the reader must accept, and the message is null
    // instead of missing.
    const auto body = fmt::format(R"({{"proposals":[{{"proposal_id":"{}","document_id":"{}","proposer_id":"u-1",)"
                                  R"("actor_kind":"agent","message":null,"created_at":"2026-01-02T03:04:05.5Z"}}]}})",
                                  kRecBase, kRecDoc);
    const auto proposals = json::read_text<DriveProposals>(body);
    ASSERT_TRUE(proposals) << proposals.error().text();
    ASSERT_EQ(proposals->proposals.size(), 1u);
    EXPECT_EQ(proposals->proposals[0].actor_kind, ActorKind::Agent);
    EXPECT_FALSE(proposals->proposals[0].message);
    auto robot = body;
    // The 5 is the length of "agent", whose first occurrence is the actor kind. The text is
    // otherwise the one just accepted, so the unlisted word alone causes the refusal.
    robot.replace(robot.find("agent"), 5, "robot");
    EXPECT_FALSE(json::read_text<DriveProposals>(robot));
}

TEST(DriveRecords, CommitMetaIsCompactInOrderWithoutAbsentKeys) {
    DriveCommitMeta meta{std::nullopt,
                         "Reports/q3.docx",
                         std::nullopt,
                         *identifiers::ContentHash::parse(kRecHash),
                         0,
                         *identifiers::DriveDeviceId::parse("device-7"),
                         std::nullopt};
    // A size of 0 is a real value and is written; only the three unset optionals lose their keys.
    EXPECT_EQ(*encode(meta), fmt::format(R"({{"path":"Reports/q3.docx","content_sha256":"{}","size_bytes":0,)"
                                         R"("device_id":"device-7"}})",
                                         kRecHash));
    // Once set, the optionals appear at their fixed places: document_id first, base_revision after
    // path, and message last.
    meta.document_id = *identifiers::DocumentId::parse(kRecDoc);
    meta.base_revision = *identifiers::DocumentRevisionId::parse(kRecRev);
    meta.message = "m";
    EXPECT_EQ(*encode(meta),
              fmt::format(R"({{"document_id":"{}","path":"Reports/q3.docx","base_revision":"{}","content_sha256":"{}",)"
                          R"("size_bytes":0,"device_id":"device-7","message":"m"}})",
                          kRecDoc, kRecRev, kRecHash));
    // The byte 0xff cannot occur in UTF-8, so encode has to report an error instead of producing
    // broken JSON.
    meta.path = "bad\xff";
    const auto refused = encode(meta);
    ASSERT_FALSE(refused);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with this prefix.
    EXPECT_EQ(DriveError{DriveError::Encode{refused.error()}}.text().rfind("drive payload could not be encoded: ", 0), 0u);
}

TEST(DriveRecords, PresenceBeaconLeavesOutAbsentCursor) {
    const PresenceBeacon beacon{*identifiers::DocumentId::parse(kRecDoc), PresenceState::Editing,
                                PresenceSource::Ostrel, "device-7", std::nullopt};
    // The last member is unset, and the text ends after source_ref without a null cursor.
    EXPECT_EQ(*encode(beacon), fmt::format(R"({{"document_id":"{}","state":"editing","source_kind":"ostrel",)"
                                           R"("source_ref":"device-7"}})",
                                           kRecDoc));
}

TEST(DriveRecords, EnumerationTexts) {
    // These words are what goes over the wire, so renaming an enumerator must leave them as they
    // are. The last check goes the other way, from a quoted JSON string back to the value.
    EXPECT_EQ(text(DocumentFormat::Docx), "docx");
    EXPECT_EQ(text(DocumentFormat::Text), "text");
    EXPECT_EQ(proxy::drive_signal::text(ShareLevel::Own), "own");
    EXPECT_EQ(proxy::drive_signal::text(OriginKind::EditSession), "edit_session");
    EXPECT_EQ(proxy::drive_signal::text(ProposalStatus::Superseded), "superseded");
    EXPECT_EQ(*json::read_text<DocumentFormat>(R"("xlsx")"), DocumentFormat::Xlsx);
}

}  // namespace
}  // namespace ostrel::drive
