// The installation-evidence records: their exact JSON, and what each refuses.
#include "feedback/receipts.hpp"

#include <gtest/gtest.h>

#include "feedback/outbox_fixture.hpp"

namespace ostrel::feedback {
namespace {

using namespace outbox_testing;

// Serializes installation-evidence records, compares the text character for character with a
// golden string, and through expect_golden parses that string back to an equal record. The refusal
// tests start from the same serialized text, change one fragment with edited, and require the
// typed reader to fail with a given piece of error text. The sample records come from the outbox
// fixture, so the golden strings depend on its values. Nested records are rendered with the same
// writer inside the outer golden text, so their own format is pinned by their own golden checks
// and not by the outer one.
template <class T>
std::string written(const T& record) {
    json::Value value;
    // The unqualified call lets overload resolution pick the to_json of the record's type, so one
    // template serves all the record types here.
    to_json(value, record);
    return value.dump();
}

// Writes `record`, checks the text, and reads it back as the same record.
template <class T>
void expect_golden(const T& record, const std::string& golden) {
    EXPECT_EQ(written(record), golden);
    // Reading starts from the golden text and not from the writer's output, so the reader is still
    // checked when the comparison above has failed.
    const auto read = json::read_text<T>(golden);
    // The value is dereferenced next, so a failed read has to stop here. ASSERT leaves only this
    // helper; the calling test goes on with its next record.
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, record);
}

// These must match what the fixture puts in its records: kA is the digest of file_readback, kB the
// bundle digest of receipt and kC the digest of runtime_readback. As they differ, a digest written
// under the wrong key breaks a golden string.
const std::string kA = digest_of('a');
const std::string kB = digest_of('b');
const std::string kC = digest_of('c');

TEST(ReceiptRecords, WriteKeysInOrderAndReadBack) {
    expect_golden(file_readback("rev-1", "dir/SKILL.md"),
                  R"({"revision_id":"rev-1","path":"dir/SKILL.md","digest":")" + kA +
                      R"(","bytes":12,"executable":false,"content_check":"verified","mode_check":"verified"})");
    // A mismatched mode is still a valid record: it is written and read back like a verified one.
    expect_golden(runtime_readback("run.sh"), R"({"path":"run.sh","digest":")" + kC +
                                                  R"(","bytes":3,"executable":true,"content_check":"verified",)"
                                                  R"("mode_check":"mismatch"})");

    // The generation is 2^64 - 1, the largest unsigned 64-bit value, which would not survive a
    // detour through a double or a signed integer. The time checks that .120 keeps its trailing
    // zero.
    auto request = receipt("p-1", at("2026-03-01T07:30:00.120Z"), ReceiptHost::OpenCode, 18446744073709551615ull);
    request.runtime_files.push_back(runtime_readback("run.sh"));
    expect_golden(request, R"({"installation_id":"i-1","publication_id":"p-1","resource_id":"r-1",)"
                           R"("revision_id":"rev-1","generation":18446744073709551615,"bundle_digest":")" +
                               kB + R"(","host":"open-code","observed_at":"2026-03-01T07:30:00.120Z","files":[)" +
                               written(request.files[0]) + "],\"runtime_files\":[" +
                               written(request.runtime_files[0]) + "]}");

    // Six fraction digits are kept here, against three in the request above and nine in the
    // pending installation below, so times are neither rounded to milliseconds nor padded to
    // nanoseconds.
    expect_golden(ConsumerReceiptResponse{"rc-1", ReceiptAcknowledgement::IdenticalRetry,
                                          at("2026-03-01T07:30:00.000001Z"), true},
                  R"({"receipt_id":"rc-1","acknowledgement":"identical_retry",)"
                  R"("acknowledged_at":"2026-03-01T07:30:00.000001Z","fully_verified":true})");

    // File content travels as a JSON array of numbers, one per byte; 0 and 255 are the ends of the
    // byte range.
    expect_golden(ConsumerInstallationPlan{"p-1", "r-1", "rev-1", 4, identifiers::Sha256Digest::parse(kB).value(),
                                           ReceiptHost::ClaudeDesktop, {file_readback("rev-1", "SKILL.md")},
                                           {InstallationPlanFile{"run.sh", {0, 255, 10}, true}}},
                  R"({"publication_id":"p-1","resource_id":"r-1","revision_id":"rev-1","generation":4,)"
                  R"("bundle_digest":")" + kB + R"(","host":"claude-desktop","canonical_files":[)" +
                      written(file_readback("rev-1", "SKILL.md")) +
                      R"(],"runtime_files":[{"path":"run.sh","bytes":[0,255,10],"executable":true}]})");

    EXPECT_EQ(written(SessionBindingRequest{"rc-1", ReceiptHost::ClaudeCode, "s-42"}),
              R"({"receipt_id":"rc-1","host":"claude-code","session_id":"s-42"})");

    const ostrel::sync::manifest::ManagedPublicationRef publication{"p-1", "r-1", "rev-1", 7,
                                                            identifiers::Sha256Digest::parse(kB).value()};
    // The time given to make comes back unchanged as next_attempt, so creation adds no back-off
    // delay.
    auto pending = outbox_installations::PendingInstallation::make(publication, ReceiptHost::Hermes, {"/skills/a"},
                                                                   at("2026-03-01T07:30:00.123456789Z"));
    EXPECT_FALSE(pending.superseded);
    EXPECT_EQ(pending.attempts, 0u);
    expect_golden(pending, R"({"publication":{"publication_id":"p-1","resource_id":"r-1","revision_id":"rev-1",)"
                           R"("generation":7,"bundle_digest":")" + kB +
                               R"("},"host":"hermes","roots":["/skills/a"],"superseded":false,"attempts":0,)"
                               R"("next_attempt":"2026-03-01T07:30:00.123456789Z"})");
}

// The key is optional when reading but is written even for an empty list, so text without it does
// not come back identical after a round trip.
TEST(ReceiptRecords, AReceiptWithoutRuntimeFilesReadsEmptyAndIsWrittenWithThem) {
    auto text = written(receipt("p-1"));
    // The leading comma belongs to the cut; left behind, it would dangle before the closing brace
    // and make the JSON invalid.
    const std::string tail = R"(,"runtime_files":[])";
    const auto at_tail = text.rfind(tail);
    ASSERT_NE(at_tail, std::string::npos);
    text.erase(at_tail, tail.size());
    const auto read = json::read_text<ConsumerReceiptRequest>(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_TRUE(read->runtime_files.empty());
    EXPECT_EQ(written(*read), written(receipt("p-1")));
}

// `text` with `from` replaced once by `to`.
std::string edited(std::string text, std::string_view from, std::string_view to) {
    const auto at_from = text.find(from);
    // Returning the text unchanged would hide a stale edit: a test that expects extra keys to be
    // ignored would pass without having added one.
    if (at_from == std::string::npos) throw std::runtime_error("fixture text lacks " + std::string(from));
    return text.replace(at_from, from.size(), to);
}

struct RefusalCase {
    std::string name;
    std::string text;
    std::string error;  // a part of the reader's error
};

template <class T>
void expect_refused(const std::vector<RefusalCase>& cases) {
    for (const auto& c : cases) {
        const auto read = json::read_text<T>(c.text);
        // Calling error() on a successful read is not valid, so a wrongly accepted text ends this
        // table; later cases are then not run.
        ASSERT_FALSE(read) << c.name;
        EXPECT_NE(read.error().text().find(c.error), std::string::npos) << c.name << ": " << read.error().text();
    }
}

TEST(ReceiptRecords, EvidenceRefusesUnknownKeysBadDigestsAndOtherTexts) {
    // The upper-case digest is 63 + 1 = 64 characters long, so it is refused for its letter case
    // alone, while "abc" is refused for its length.
    const auto file = written(file_readback("rev-1", "SKILL.md"));
    expect_refused<FileReadback>({
        {"extra key", edited(file, R"("bytes":12)", R"("bytes":12,"owner":"me")"), "unknown field `owner`"},
        {"upper-case digest", edited(file, kA, std::string(63, 'a') + "A"), "lowercase hex"},
        {"short digest", edited(file, kA, "abc"), "expected 64 hex chars"},
        {"other check text", edited(file, R"("mode_check":"verified")", R"("mode_check":"ok")"),
         "unknown variant `ok`"},
        {"negative size", edited(file, R"("bytes":12)", R"("bytes":-1)"), "u64"},
        {"missing key", edited(file, R"(,"executable":false)", ""), "missing field `executable`"},
    });
    const auto runtime = written(runtime_readback("run.sh"));
    expect_refused<RuntimeFileReadback>({
        {"extra key", edited(runtime, R"("bytes":3)", R"("bytes":3,"x":1)"), "unknown field `x`"},
        {"missing check", edited(runtime, R"(,"mode_check":"mismatch")", ""), "missing field `mode_check`"},
    });
    // The JSON spelling of the host is open-code, so opencode is refused here although it is a
    // valid host id when sessions are recorded. The bad file case shows that a nested record stays
    // strict when read as part of the request.
    const auto request = written(receipt("p-1"));
    expect_refused<ConsumerReceiptRequest>({
        {"extra key", edited(request, R"("host":"codex")", R"("host":"codex","note":"")"), "unknown field `note`"},
        {"opencode host", edited(request, R"("host":"codex")", R"("host":"opencode")"), "unknown variant `opencode`"},
        {"bad file inside", edited(request, R"("path":"SKILL.md")", R"("path":"SKILL.md","more":0)"),
         "unknown field `more`"},
        {"not a time", edited(request, "2026-03-01T07:30:00Z", "yesterday"), "RFC 3339"},
    });
    const auto response = written(acknowledgement("rc-1"));
    expect_refused<ConsumerReceiptResponse>({
        {"other acknowledgement", edited(response, "accepted", "stored"), "unknown variant `stored`"},
        {"missing verdict", edited(response, R"(,"fully_verified":true)", ""), "missing field `fully_verified`"},
    });
}

// Extra keys are accepted at the top level and inside a runtime_files entry, unlike in the
// evidence records above, so a gateway may add fields without breaking the reader.
TEST(ReceiptRecords, TheGatewaysRecordsIgnoreUnknownKeys) {
    const auto response = json::read_text<ConsumerReceiptResponse>(
        edited(written(acknowledgement("rc-1")), R"("receipt_id":"rc-1")", R"("receipt_id":"rc-1","extra":[1])"));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(*response, acknowledgement("rc-1"));

    const auto plan = json::read_text<ConsumerInstallationPlan>(
        R"({"publication_id":"p","resource_id":"r","revision_id":"v","generation":1,"bundle_digest":")" + kB +
        R"(","host":"open-code","canonical_files":[],"runtime_files":[{"path":"a","bytes":[1],"executable":false,"mode":1}],"x":0})");
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->host, ReceiptHost::OpenCode);
    EXPECT_EQ(plan->runtime_files.at(0).bytes, std::vector<std::uint8_t>{1});

    // 256 is one more than a byte can hold; it must be refused and not wrapped round to 0.
    EXPECT_FALSE(json::read_text<InstallationPlanFile>(R"({"path":"a","bytes":[256],"executable":false})"));
}

}  // namespace
}  // namespace ostrel::feedback
