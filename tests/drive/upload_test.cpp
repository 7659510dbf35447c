// Snapshots and the commit upload over real sockets against the test gateway's document store.
#include "drive/upload.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "digest.hpp"
#include "drive/drive_session.hpp"
#include "drive/scan.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_drive_routes.hpp"
#include "support/http_client.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::drive::upload {
namespace {

namespace fs = std::filesystem;
using client::commit;
using testing::DriveRoute;
using testing::Response;
using namespace std::chrono_literals;

// Starts with 44444444, the eight characters that the expected texts of the answer cases show.
constexpr const char* kUploadRev = "44444444-4444-4444-8444-444444444444";

// Bytes that differ along the file, larger than the in-memory limit when asked.
std::string upload_bytes(std::uint64_t size, char seed) {
    std::string bytes(size, '\0');
    // Since 251 is prime, the values repeat only every 251 bytes: the offsets for i = 0, 1, 2 are
    // 0, 131 and 11. A block of 65536 bytes is no multiple of 251, so blocks swapped or sent twice
    // would change the digest. Another seed shifts every byte.
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 131) % 251);
    return bytes;
}

// The Drive folder's entries other than `except`.
std::vector<std::string> upload_leftovers(const fs::path& folder, std::string_view except) {
    // Looks only at the folder's top level, where the snapshot copies are made; files in
    // subfolders are not listed. Directory order is unspecified, so callers should not rely on the
    // order of the names.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != except) names.push_back(entry.path().filename().string());
    return names;
}

class DriveUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fills in `token` and replaces the placeholder client, so nothing may be sent before this
        // has run.
        testing::start_drive_session(gateway, account, runtime, token, client);
        fs::create_directories(drive);
    }

    // The file `rel` in the Drive folder with `bytes`, snapshotted on the blocking pool.
    Snapshot snapshot_of(const std::string& rel, std::string_view bytes) {
        // The file has to be written before the snapshot is taken, since digest, size and bytes
        // are read from it. Calling this again for the same `rel` overwrites the file, which is
        // how a test edits it.
        testing::write_file_in(drive / rel, bytes);
        auto taken = runtime.run(snapshot_file(runtime.blocking_executor(), drive / rel, drive));
        EXPECT_TRUE(taken) << taken.error().text();
        // A failed snapshot is reported above and an empty one returned, so the helper never
        // dereferences an error.
        return taken ? std::move(*taken) : Snapshot();
    }

    // The meta the pass would fill, with a digest and size the snapshot must replace.
    DriveCommitMeta upload_meta(std::string path, bool known) {
        DriveCommitMeta meta{std::nullopt,
                             std::move(path),
                             std::nullopt,
                             *identifiers::ContentHash::parse(std::string(64, 'f')),
                             999,
                             *identifiers::DriveDeviceId::parse("device-9"),
                             std::nullopt};
        // A known file has both ids and a new one has neither. The base revision is what later
        // appears in the if-match header.
        if (known) {
            meta.document_id = *identifiers::DocumentId::parse("11111111-1111-4111-8111-111111111111");
            meta.base_revision = *identifiers::DocumentRevisionId::parse(kUploadRev);
        }
        return meta;
    }

    // Moves the snapshot into commit, so the caller's object is used up. A test that wants to look
    // at the copy afterwards has to keep its path from before this call.
    std::expected<DriveCommitResponse, DriveError> send(DriveCommitMeta meta, Snapshot snapshot) {
        return runtime.run(commit(client, std::move(meta), std::move(snapshot)));
    }

    // The routes are built from the gateway and the account, and the store from the sign-in
    // routes, so these members have to stay in this order.
    testing::AuthAccount account;
    testing::TestGateway gateway;
    testing::AuthRoutes auth{gateway, account};
    testing::DriveRoutes store{gateway, auth};
    testing::AsyncRuntime runtime;
    testing::TempDir dir;
    fs::path drive = dir / "Drive";
    std::string token;
    // DriveClient needs an HTTP client from the start, so this one can only fail until SetUp puts
    // the session's client in its place.
    client::DriveClient client{
        net::HttpClient::unavailable(net::HttpError{net::HttpError::Kind::Build, "set up later"}, {}), "", "", {}};
};

TEST_F(DriveUploadTest, TheWireShapeOfNewAndKnownFiles) {
    const auto created = send(upload_meta("Team/Notes/plan.md", false), snapshot_of("Team/Notes/plan.md", "plan v1"));
    ASSERT_TRUE(created) << created.error().text();
    ASSERT_TRUE(std::holds_alternative<DriveCommitResponse::Committed>(created->value));
    // received() keeps the requests in order, so the last one is the commit just answered.
    const auto request = store.received().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/ostrel/drive/commit");
    EXPECT_EQ(request.headers.get("authorization"), "Bearer " + token);
    // A new file has no base revision, so there is nothing to match against and the header is left
    // out.
    EXPECT_FALSE(request.headers.get("if-match"));
    const auto parts = testing::drive_multipart(request);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "meta");
    EXPECT_EQ((*parts)[0].content_type, "application/json");
    EXPECT_EQ((*parts)[0].filename, std::nullopt);
    // Compared as text, which fixes the order of the keys and shows that unset ids are left out
    // rather than sent as null. Size 7 and the real digest of "plan v1" have replaced the 999 and
    // the row of f's from upload_meta.
    EXPECT_EQ((*parts)[0].content,
              fmt::format(R"({{"path":"Team/Notes/plan.md","content_sha256":"{}","size_bytes":7,"device_id":"device-9"}})",
                          sha256_hex("plan v1")));
    EXPECT_EQ((*parts)[1].name, "blob");
    EXPECT_EQ((*parts)[1].content_type, "application/octet-stream");
    EXPECT_EQ((*parts)[1].filename, "Team/Notes/plan.md");
    EXPECT_EQ((*parts)[1].content, "plan v1");

    // A known file edited to nothing: the base quoted in if-match, an empty but present blob.
    const auto doc = store.document_at("Team/Notes/plan.md");
    ASSERT_TRUE(doc);
    // upload_meta fills in constant ids. The store's own ids for this file take their place, so
    // that the base is the real head and the commit is accepted.
    auto meta = upload_meta("Team/Notes/plan.md", true);
    meta.document_id = *identifiers::DocumentId::parse(doc->document_id);
    meta.base_revision = *identifiers::DocumentRevisionId::parse(doc->head_revision_id);
    const auto emptied = send(meta, snapshot_of("Team/Notes/plan.md", ""));
    ASSERT_TRUE(emptied) << emptied.error().text();
    ASSERT_TRUE(std::holds_alternative<DriveCommitResponse::Committed>(emptied->value));
    const auto edit = store.received().back();
    EXPECT_EQ(edit.headers.get("if-match"), fmt::format("\"{}\"", doc->head_revision_id));
    const auto edit_parts = testing::drive_multipart(edit);
    ASSERT_TRUE(edit_parts);
    ASSERT_EQ(edit_parts->size(), 2u);
    const auto sent_meta = nlohmann::json::parse((*edit_parts)[0].content);
    EXPECT_EQ(sent_meta.at("document_id"), doc->document_id);
    EXPECT_EQ(sent_meta.at("base_revision"), doc->head_revision_id);
    // An empty file is still a complete upload: size 0, the digest of no bytes, and a blob part
    // that is present with no content.
    EXPECT_EQ(sent_meta.at("size_bytes"), 0);
    EXPECT_EQ(sent_meta.at("content_sha256"), sha256_hex(""));
    EXPECT_EQ((*edit_parts)[1].name, "blob");
    EXPECT_EQ((*edit_parts)[1].content, "");
    EXPECT_EQ(store.document(doc->document_id)->size_bytes, 0u);
}

TEST_F(DriveUploadTest, TheAnswerIsReadByItsStatusField) {
    const std::string head_hash = sha256_hex("head");
    struct AnswerCase {
        Response answer;
        std::string expected;
    };
    // The status field decides, not the HTTP code: a 200 can be a conflict and a 409 can be
    // committed. A 409 whose body is not JSON is a decoding error, and a 412 without a status
    // field is a rejection that carries the gateway's message.
    const std::vector<AnswerCase> cases = {
        {Response::json(200, {{"status", "conflict"}, {"head_revision_id", kUploadRev}, {"head_content_sha256", head_hash}}),
         "conflict head 44444444 base none"},
        {Response::json(409, {{"status", "conflict"},
                              {"head_revision_id", kUploadRev},
                              {"head_content_sha256", head_hash},
                              {"base_revision_id", "55555555-5555-4555-8555-555555555555"}}),
         "conflict head 44444444 base 55555555"},
        {Response::json(409, {{"status", "committed"}, {"revision_id", kUploadRev}}), "committed 44444444"},
        {Response::json(201, {{"status", "merged"}, {"revision_id", kUploadRev}, {"content_sha256", head_hash}}),
         "merged 44444444"},
        {Response{409, {}, "busy"}, "gateway response at /v1/ostrel/drive/commit did not decode: "},
        {Response::json(412, {{"message", "moved on"}}),
         "gateway answered 412 Precondition Failed at /v1/ostrel/drive/commit: moved on"},
    };
    for (const auto& c : cases) {
        // The scripted answer stands in for the store's own, so the same small file can be sent
        // for every case.
        store.script(DriveRoute::Commit, c.answer);
        const auto answer = send(upload_meta("a.md", true), snapshot_of("a.md", "a"));
        std::string shown;
        if (!answer) {
            shown = answer.error().text();
        } else if (const auto* conflict = std::get_if<DriveCommitResponse::Conflict>(&answer->value)) {
            shown = fmt::format("conflict head {} base {}", conflict->head_revision_id.str().substr(0, 8),
                                conflict->base_revision_id ? conflict->base_revision_id->str().substr(0, 8) : "none");
        } else if (const auto* committed = std::get_if<DriveCommitResponse::Committed>(&answer->value)) {
            shown = "committed " + committed->revision_id.str().substr(0, 8);
        } else {
            shown = "merged " + std::get<DriveCommitResponse::Merged>(answer->value).revision_id.str().substr(0, 8);
        }
        // Only the beginning is compared, because the decoding error goes on after its colon with
        // text that the case does not fix. The whole text is printed on a mismatch.
        EXPECT_EQ(shown.substr(0, c.expected.size()), c.expected) << shown;
        // Of these cases only the 412 may end up as Rejected; if the undecodable 409 did, the
        // status check would fail.
        if (!answer && answer.error().is<DriveError::Rejected>()) {
            EXPECT_EQ(answer.error().as<DriveError::Rejected>()->status, 412);
        }
    }
}

TEST_F(DriveUploadTest, ALargeFileIsSentFromItsSnapshotWhateverHappensToItAfter) {
    // The part above the limit is three blocks of 65536 bytes and 5 more, so the copy cannot
    // consist of whole blocks alone and a lost tail would show in size and digest.
    const auto original = upload_bytes(kInMemorySnapshotLimit + 3 * 65536 + 5, 'a');
    auto snapshot = snapshot_of("big.bin", original);
    ASSERT_TRUE(snapshot.copy());
    // Above the limit the content lives in the copy on disk and not in memory; a snapshot uses one
    // or the other.
    EXPECT_TRUE(snapshot.bytes().empty());
    EXPECT_EQ(snapshot.sha256(), sha256_hex(original));
    EXPECT_EQ(snapshot.size(), original.size());
    // Kept by value because the snapshot is moved into send, and the path is needed afterwards to
    // check that the copy is gone.
    const auto copy = *snapshot.copy();
    EXPECT_EQ(copy.parent_path(), drive);
    // The copy lies inside the Drive folder itself, so it needs a name that the scan ignores, or
    // it would be taken for one of the user's files. Mode 0600 keeps other users from reading it.
    EXPECT_TRUE(scan::is_ignored_name(copy.filename().string()));
    EXPECT_EQ(testing::mode_of(copy), 0600u);

    // The user saves again, longer, before the upload goes out.
    testing::write_file(drive / "big.bin", upload_bytes(original.size() + 100, 'q'));
    const auto answer = send(upload_meta("big.bin", false), std::move(snapshot));
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(std::holds_alternative<DriveCommitResponse::Committed>(answer->value));
    const auto doc = store.document_at("big.bin");
    ASSERT_TRUE(doc);
    // The digest and size are those from the time of the snapshot, although big.bin on disk is now
    // 100 bytes longer and has other content. Reading the user's file again while sending would
    // break this.
    EXPECT_EQ(doc->content_sha256, sha256_hex(original));
    EXPECT_EQ(doc->size_bytes, original.size());
    // Compared with == inside EXPECT_TRUE, so a failure does not print both large strings.
    EXPECT_TRUE(store.blob(sha256_hex(original)) == original);
    // The copy is gone once answered; nothing else was left in the folder.
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(upload_leftovers(drive, "big.bin").empty());
}

TEST_F(DriveUploadTest, SmallFilesStayInMemoryAndFailuresLeaveNoCopy) {
    // The limit is inclusive: a file of exactly this size stays in memory, and one byte more needs
    // a copy, as the two files below do.
    const auto at_limit = upload_bytes(kInMemorySnapshotLimit, 'k');
    auto snapshot = snapshot_of("limit.bin", at_limit);
    EXPECT_FALSE(snapshot.copy());
    EXPECT_TRUE(snapshot.bytes() == at_limit);
    EXPECT_EQ(snapshot.sha256(), sha256_hex(at_limit));

    // Called directly and not through the blocking pool. A missing file already fails at the
    // hashing step, before any copy is tried, and the context names that step.
    const auto missing = take_snapshot(drive / "never.txt", drive);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().as<DriveError::Io>()->context, "open for hashing");

    // A Drive folder where the copy cannot be made: the large file fails as such.
    testing::write_file(dir / "outside.bin", upload_bytes(kInMemorySnapshotLimit + 1, 'z'));
    const auto no_folder = take_snapshot(dir / "outside.bin", dir / "no-such-folder");
    ASSERT_FALSE(no_folder);
    ASSERT_NE(no_folder.error().as<DriveError::Io>(), nullptr);
    EXPECT_EQ(no_folder.error().as<DriveError::Io>()->context, "copy for upload");
    // The error names the folder that could not take the copy, not the source file, which is there
    // and readable.
    EXPECT_EQ(no_folder.error().as<DriveError::Io>()->path, dir / "no-such-folder");

    // A commit that fails still removes the copy.
    auto large = snapshot_of("large.bin", upload_bytes(kInMemorySnapshotLimit + 1, 'l'));
    ASSERT_TRUE(large.copy());
    // Saved before the move for the same reason as above: after send only the path is left to
    // check.
    const auto copy = *large.copy();
    store.script(DriveRoute::Commit, Response::json(500, {{"message", "down"}}));
    const auto failed = send(upload_meta("large.bin", false), std::move(large));
    ASSERT_FALSE(failed);
    // The copy goes away together with the snapshot that commit was given, whatever the answer
    // was, so a failing gateway does not fill the folder with copies.
    EXPECT_FALSE(fs::exists(copy));
}

}  // namespace
}  // namespace ostrel::drive::upload
