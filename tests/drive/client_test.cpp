// The drive client over real sockets against the test gateway's document store.
#include "drive/client.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "digest.hpp"
#include "drive/drive_session.hpp"
#include "drive/upload.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_drive_routes.hpp"
#include "support/http_client.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::drive::client {
namespace {

namespace fs = std::filesystem;
using testing::DriveRoute;
using testing::Response;
using namespace std::chrono_literals;

// What an operation gave: a short description of its result, or its error.
using DriveOutcome = std::expected<std::string, DriveError>;

// The key that ties the table test together: op_label, op_route and perform each switch over it. A
// new enumerator needs a branch in all three, and a place in the test's own list of operations.
enum class DriveOp { Manifest, Changes, Blob, Proposals, Commit, Presence };

constexpr const char* kClientDoc = "11111111-1111-4111-8111-111111111111";

std::string_view op_label(DriveOp op) {
    switch (op) {
        case DriveOp::Manifest: return kManifestLabel;
        case DriveOp::Changes: return kChangesLabel;
        case DriveOp::Blob: return kBlobLabel;
        case DriveOp::Proposals: return kProposalsLabel;
        case DriveOp::Commit: return kCommitLabel;
        case DriveOp::Presence: return kPresenceLabel;
    }
    return {};
}

DriveRoute op_route(DriveOp op) {
    switch (op) {
        case DriveOp::Manifest: return DriveRoute::Manifest;
        case DriveOp::Changes: return DriveRoute::Changes;
        case DriveOp::Blob: return DriveRoute::Blob;
        case DriveOp::Proposals: return DriveRoute::Proposals;
        case DriveOp::Commit: return DriveRoute::Commit;
        case DriveOp::Presence: return DriveRoute::Presence;
    }
    return DriveRoute::Manifest;
}

// Digest and size both come from `bytes`, so a caller must take the snapshot from the same bytes
// for the two to agree. Document id and base revision stay empty, which makes the commit a
// creation; a test that edits a document fills them in afterwards.
DriveCommitMeta new_file_meta(std::string path, std::string_view bytes) {
    return DriveCommitMeta{std::nullopt,
                           std::move(path),
                           std::nullopt,
                           *identifiers::ContentHash::parse(sha256_hex(bytes)),
                           bytes.size(),
                           *identifiers::DriveDeviceId::parse("device-7"),
                           std::nullopt};
}

// Runs each test against its own gateway, store and temporary directory. Tests change the store
// directly or script its next answer, call the client through run or perform, and then read back
// what the store recorded.
class DriveClientTest : public ::testing::Test {
protected:
    // The helper asserts that a session was opened. A fatal failure during SetUp keeps GoogleTest
    // from running the test body, so no test goes on with the placeholder client.
    void SetUp() override {
        testing::start_drive_session(gateway, account, runtime, token, client);
    }

    // The bytes as a file in the Drive folder, fixed for a commit.
    upload::Snapshot snapshot_of(std::string_view bytes) {
        fs::create_directories(dir / "Drive");
        // The same source file is overwritten on each call, so a snapshot has to be used before
        // the next one is taken.
        testing::write_file(dir / "Drive" / "source.md", bytes);
        auto taken = upload::take_snapshot(dir / "Drive" / "source.md", dir / "Drive");
        EXPECT_TRUE(taken) << taken.error().text();
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // recorded above and an empty snapshot lets the test carry on to its own checks.
        return taken ? std::move(*taken) : upload::Snapshot();
    }

    // Hands a client coroutine to the fixture's runtime and returns its result, which lets the
    // tests read as plain sequential code.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return runtime.run(std::move(task));
    }

    // Reduces the different result types to one string or error, so that a single table can state
    // what to expect of any operation. The client is taken by value because the call consumes it,
    // leaving the caller's copy usable.
    DriveOutcome perform(DriveOp op, DriveClient with) {
        switch (op) {
            case DriveOp::Manifest: {
                auto r = run(fetch_manifest(std::move(with)));
                if (!r) return std::unexpected(r.error());
                return fmt::format("manifest of {} at {}", r->entries.size(), r->cursor);
            }
            case DriveOp::Changes: {
                auto r = run(fetch_changes(std::move(with), "feed:000000"));
                if (!r) return std::unexpected(r.error());
                return fmt::format("{} changes", r->changes.size());
            }
            case DriveOp::Blob: {
                // No blob is stored for this digest by the table test, whose blob cases all end in
                // a refusal or a scripted error.
                auto r = run(fetch_blob(std::move(with), *identifiers::ContentHash::parse(sha256_hex("")), dir / "in"));
                if (!r) return std::unexpected(r.error());
                return "blob";
            }
            case DriveOp::Proposals: {
                auto r = run(fetch_proposals(std::move(with)));
                if (!r) return std::unexpected(r.error());
                return fmt::format("{} proposals", r->proposals.size());
            }
            case DriveOp::Commit: {
                // Metadata and snapshot are both made from "x", so digest and size match what is
                // uploaded.
                auto r = run(commit(std::move(with), new_file_meta("new.md", "x"), snapshot_of("x")));
                if (!r) return std::unexpected(r.error());
                // Only a conflict is told apart here; a merged answer would also read as
                // "committed".
                return std::holds_alternative<DriveCommitResponse::Conflict>(r->value) ? "conflict" : "committed";
            }
            case DriveOp::Presence: {
                auto r = run(put_presence(
                    std::move(with), PresenceBeacon{*identifiers::DocumentId::parse(kClientDoc), PresenceState::Editing,
                                                    PresenceSource::Ostrel, "device-7", std::nullopt}));
                if (!r) return std::unexpected(r.error());
                return "presence";
            }
        }
        return "none";
    }

    // The user name carries the word "canary" so that the table test can search error texts for it
    // and notice account data leaking into them.
    testing::AuthAccount account = [] {
        testing::AuthAccount a;
        a.user = "canary-drive-user";
        return a;
    }();
    // Declaration order matters from here: the auth routes take the gateway and the account, and
    // the store takes the gateway and the auth routes. Members are destroyed in reverse, so
    // nothing outlives what it refers to.
    testing::TestGateway gateway;
    testing::AuthRoutes auth{gateway, account};
    testing::DriveRoutes store{gateway, auth};
    testing::AsyncRuntime runtime;
    testing::TempDir dir;
    std::string token;
    // The client needs some HTTP client to be constructed at all, so it starts with an unavailable
    // one. SetUp replaces the whole object once the gateway runs and a token exists.
    DriveClient client{net::HttpClient::unavailable(net::HttpError{net::HttpError::Kind::Build, "set up later"}, {}),
                       "", "", {}};
};

// Runs 27 cases: three refusals for each of the six operations, then nine for single operations.
// Cases share one store and run in the order they are added, so a case that changes the store
// affects those after it.
TEST_F(DriveClientTest, EveryOperationJudgesTheAnswer) {
    constexpr DriveOp all[] = {DriveOp::Manifest, DriveOp::Changes, DriveOp::Blob,
                               DriveOp::Proposals, DriveOp::Commit, DriveOp::Presence};
    struct Case {
        DriveOp op;
        // Called just before the operation with that case's own copy of the client. It may alter
        // the copy, script the store's answer, or do both.
        std::function<void(DriveClient&)> arrange;
        std::string expected;  // the success description or the error text
    };
    std::vector<Case> cases;
    const auto label = [](DriveOp op) { return std::string(op_label(op)); };
    for (const auto op : all) {
        // The made-up token also contains "canary", so an error text that quoted it would fail the
        // search at the end of the loop.
        cases.push_back({op, [](DriveClient& c) { c.token = "not-minted-canary-token"; },
                         fmt::format("gateway rejected the credential at {}", label(op))});
        // A gateway that echoes the bearer it refused: the token is redacted.
        cases.push_back({op,
                         [this, op](DriveClient&) {
                             // The token is read when the case runs. The expected text shows that
                             // the client keeps the server's message but replaces the bearer
                             // inside it.
                             store.script(op_route(op), Response::json(403, {{"message", "refused Bearer " + token}}));
                         },
                         fmt::format("gateway answered 403 Forbidden at {}: refused Bearer [redacted]", label(op))});
        // For the two listing calls a 404 is reported as the store being disabled, and the
        // server's message is dropped. For the other operations it stays an ordinary 404 with the
        // message shown.
        const bool listing = op == DriveOp::Manifest || op == DriveOp::Changes;
        cases.push_back({op,
                         [this, op](DriveClient&) {
                             store.script(op_route(op), Response::json(404, {{"message", "no such thing"}}));
                         },
                         listing ? fmt::format("gateway has the document store disabled ({} answered 404)", label(op))
                                 : fmt::format("gateway answered 404 Not Found at {}: no such thing", label(op))});
    }
    // The real disabled state rather than a scripted answer, which has to give the same text as
    // the scripted 404 above. The loop switches it off again before the next case.
    cases.push_back({DriveOp::Manifest, [this](DriveClient&) { store.set_disabled(true); },
                     "gateway has the document store disabled (/v1/ostrel/drive/manifest answered 404)"});
    // The expected text stops at the colon because the rest is the JSON parser's own wording. The
    // loop then only requires that something follows.
    cases.push_back({DriveOp::Manifest, [this](DriveClient&) { store.script(DriveRoute::Manifest, Response{200, {}, "<html>"}); },
                     "gateway response at /v1/ostrel/drive/manifest did not decode: "});
    // One entry and cursor feed:000001 hold only because nothing earlier changed the store: the
    // commits before this case were all refused. A case that commits successfully must not be put
    // ahead of it.
    cases.push_back({DriveOp::Manifest, [this](DriveClient& c) {
                         store.web_create("a.md", "a");
                         c.gateway = gateway.base_url() + "/";
                     },
                     "manifest of 1 at feed:000001"});
    // A 409 with a complete conflict body is a successful result holding a Conflict, not an error.
    // The next case shows that a 409 lacking the head revision is a decoding error instead.
    cases.push_back({DriveOp::Commit,
                     [this](DriveClient&) {
                         store.script(DriveRoute::Commit,
                                      Response::json(409, {{"status", "conflict"},
                                                           {"head_revision_id", kClientDoc},
                                                           {"head_content_sha256", sha256_hex("y")}}));
                     },
                     "conflict"});
    cases.push_back({DriveOp::Commit,
                     [this](DriveClient&) {
                         store.script(DriveRoute::Commit, Response::json(409, {{"status", "conflict"}}));
                     },
                     "gateway response at /v1/ostrel/drive/commit did not decode: missing field `head_revision_id`"});
    // Only 409 is read as a conflict; a 412 is reported like any other refused request, with the
    // server's message.
    cases.push_back({DriveOp::Commit,
                     [this](DriveClient&) { store.script(DriveRoute::Commit, Response::json(412, {{"message", "stale"}})); },
                     "gateway answered 412 Precondition Failed at /v1/ostrel/drive/commit: stale"});
    cases.push_back({DriveOp::Presence, [](DriveClient&) {}, "presence"});
    cases.push_back({DriveOp::Proposals, [](DriveClient&) {}, "0 proposals"});
    // Points the client away from the gateway, so the request fails while connecting and no status
    // or body is involved.
    cases.push_back({DriveOp::Changes, [](DriveClient& c) { c.gateway = "http://127.0.0.1:1"; },
                     "network at /v1/ostrel/drive/changes: connection error: "});

    for (const auto& c : cases) {
        store.set_disabled(false);
        // Each case works on a fresh copy, so a replaced token or gateway address does not carry
        // over to the next.
        DriveClient with = client;
        c.arrange(with);
        const auto outcome = perform(c.op, with);
        const auto shown = outcome ? *outcome : outcome.error().text();
        // Compares only as many characters as the case expects, which allows for texts whose
        // ending comes from a library. A text that is too short still fails.
        EXPECT_EQ(shown.substr(0, c.expected.size()), c.expected) << label(c.op) << ": " << shown;
        if (c.expected.ends_with(": ")) {
            EXPECT_GT(shown.size(), c.expected.size()) << shown;
        }
        // Checked for successes and errors alike: neither the real token nor anything marked
        // "canary" may show up in the text.
        EXPECT_EQ(shown.find(token), std::string::npos) << shown;
        EXPECT_EQ(shown.find("canary"), std::string::npos) << shown;
    }
    // Six cases sent a token the gateway refused, yet every request listed here must carry the
    // real one. The check therefore relies on the store recording only requests that got past
    // authorization.
    const auto first = store.received();
    ASSERT_FALSE(first.empty());
    for (const auto& request : first) {
        EXPECT_EQ(request.headers.get("authorization"), "Bearer " + token);
        EXPECT_TRUE(request.path.starts_with("/v1/ostrel/drive/")) << request.target;
    }
}

TEST_F(DriveClientTest, TrailingSlashAndCursorEncoding) {
    DriveClient slashed = client;
    // Both slashes must go when the path is appended; otherwise the target below would begin with
    // more than one.
    slashed.gateway += "//";
    ASSERT_TRUE(run(fetch_manifest(slashed)));
    const auto cursor = run(fetch_changes(client, "a b/c"));
    ASSERT_FALSE(cursor);  // the store knows no such cursor
    const auto requests = gateway.requests();
    ASSERT_GE(requests.size(), 2u);
    // Counted from the end because the gateway had already served the request that minted the
    // token.
    EXPECT_EQ(requests[requests.size() - 2].target, "/v1/ostrel/drive/manifest");
    EXPECT_EQ(requests.back().target, "/v1/ostrel/drive/changes?since=a+b%2Fc");
    // Form encoding, not path encoding: a space becomes a plus sign and the tilde is escaped. The
    // accented letter is two bytes in UTF-8 and so gives two escapes, %C3 and %A9.
    EXPECT_EQ(form_encode("AZaz09*-._ ~é"), "AZaz09*-._+%7E%C3%A9");
}

// Takes a manifest, makes three changes, and reads them back from the manifest's cursor. With a
// page limit of 2 they arrive as two and then one, which tests that next_cursor neither repeats
// nor skips a change.
TEST_F(DriveClientTest, ManifestAndFeedFollowTheStore) {
    const auto doc = store.web_create("Reports/q3.docx", "v1");
    const auto before = run(fetch_manifest(client));
    ASSERT_TRUE(before) << before.error().text();
    ASSERT_EQ(before->entries.size(), 1u);
    EXPECT_EQ(before->entries[0].document_id.str(), doc);
    EXPECT_EQ(before->entries[0].content_sha256.str(), sha256_hex("v1"));

    store.web_update(doc, "v2");
    store.web_rename(doc, "Reports/q4.docx");
    store.web_delete(doc);
    store.set_page_limit(2);
    const auto page1 = run(fetch_changes(client, before->cursor));
    ASSERT_TRUE(page1) << page1.error().text();
    ASSERT_EQ(page1->changes.size(), 2u);
    EXPECT_EQ(page1->changes[0].kind, DriveChangeKind{DriveChangeKind::Updated{}});
    EXPECT_EQ(page1->changes[0].content_sha256->str(), sha256_hex("v2"));
    // A rename carries the old path in its kind, while the change's own path is already the new
    // one.
    EXPECT_EQ(page1->changes[1].kind, DriveChangeKind{DriveChangeKind::Renamed{"Reports/q3.docx"}});
    EXPECT_EQ(page1->changes[1].path, "Reports/q4.docx");
    const auto page2 = run(fetch_changes(client, page1->next_cursor));
    ASSERT_TRUE(page2) << page2.error().text();
    ASSERT_EQ(page2->changes.size(), 1u);
    EXPECT_EQ(page2->changes[0].kind, DriveChangeKind{DriveChangeKind::Deleted{}});
    // A deletion leaves no revision to point at, so code that reads the feed must not assume the
    // field is set.
    EXPECT_FALSE(page2->changes[0].revision_id);
    const auto after = run(fetch_manifest(client));
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->entries.empty());
    // Reading the feed to its end reaches the same cursor as a new manifest, so a client can
    // continue from either.
    EXPECT_EQ(after->cursor, page2->next_cursor);
}

// Walks one document through creation, edit, stale edit, name clash and merge. Each step depends
// on the head left by the one before, so the steps cannot be reordered.
TEST_F(DriveClientTest, CommitsAgainstTheStore) {
    const auto created = run(commit(client, new_file_meta("Notes/a b.md", "one"), snapshot_of("one")));
    ASSERT_TRUE(created) << created.error().text();
    const auto* committed = std::get_if<DriveCommitResponse::Committed>(&created->value);
    ASSERT_NE(committed, nullptr);
    const auto doc = store.document_at("Notes/a b.md");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->head_revision_id, committed->revision_id.str());
    EXPECT_EQ(store.blob(sha256_hex("one")), "one");
    auto request = store.received().back();
    // Without a base revision there is nothing to make the commit conditional on, so the header is
    // left out altogether.
    EXPECT_FALSE(request.headers.get("if-match"));
    EXPECT_NE(request.body.find("filename=\"Notes/a b.md\""), std::string::npos);
    // Matches the metadata from brace to brace, which shows that unset optional fields are omitted
    // rather than sent as null. The size is 3 for "one", and the doubled braces are literal ones
    // to fmt.
    EXPECT_NE(request.body.find(fmt::format(R"({{"path":"Notes/a b.md","content_sha256":"{}","size_bytes":3,)"
                                            R"("device_id":"device-7"}})",
                                            sha256_hex("one"))),
              std::string::npos);

    // Edited from the head: committed, with the base quoted in if-match.
    auto meta = new_file_meta("Notes/a b.md", "");
    meta.document_id = *identifiers::DocumentId::parse(doc->document_id);
    meta.base_revision = committed->revision_id;
    // Uploads an empty file, a boundary case: the commit must still go through and the store must
    // record size 0.
    const auto edited = run(commit(client, meta, snapshot_of("")));
    ASSERT_TRUE(edited) << edited.error().text();
    ASSERT_TRUE(std::holds_alternative<DriveCommitResponse::Committed>(edited->value));
    EXPECT_EQ(store.received().back().headers.get("if-match"), fmt::format("\"{}\"", committed->revision_id.str()));
    EXPECT_EQ(store.document(doc->document_id)->size_bytes, 0u);

    // From a base the store has moved past: a conflict naming head and base.
    const auto stale = run(commit(client, meta, snapshot_of("")));
    ASSERT_TRUE(stale) << stale.error().text();
    const auto* conflict = std::get_if<DriveCommitResponse::Conflict>(&stale->value);
    ASSERT_NE(conflict, nullptr);
    EXPECT_EQ(conflict->head_revision_id.str(), store.document(doc->document_id)->head_revision_id);
    EXPECT_EQ(conflict->base_revision_id, committed->revision_id);

    // A new file where a document lives: a conflict naming that document's head, no base.
    const auto clash = run(commit(client, new_file_meta("Notes/a b.md", "two"), snapshot_of("two")));
    ASSERT_TRUE(clash);
    const auto* clash_conflict = std::get_if<DriveCommitResponse::Conflict>(&clash->value);
    ASSERT_NE(clash_conflict, nullptr);
    EXPECT_FALSE(clash_conflict->base_revision_id);
    // The digest reported belongs to the empty content from the edit, not to the "two" that was
    // just refused.
    EXPECT_EQ(clash_conflict->head_content_sha256.str(), sha256_hex(""));

    // Merging: the store's head differs from the upload.
    store.set_merging(true);
    // Moves the base up to the current head, so the commit is not stale and the outcome comes from
    // the merging switch alone.
    meta.base_revision = conflict->head_revision_id;
    const auto merged = run(commit(client, meta, snapshot_of("")));
    ASSERT_TRUE(merged) << merged.error().text();
    const auto* merge = std::get_if<DriveCommitResponse::Merged>(&merged->value);
    ASSERT_NE(merge, nullptr);
    EXPECT_NE(merge->content_sha256.str(), sha256_hex(""));
    // The upload was empty, so the merged blob consists of just the text the store appended.
    EXPECT_EQ(store.blob(merge->content_sha256.str()), "\nmerged by the store\n");
}

TEST_F(DriveClientTest, PresenceIsSentAsTheBeacon) {
    ASSERT_TRUE(perform(DriveOp::Presence, client));
    ASSERT_EQ(store.presence().size(), 1u);
    const auto request = store.received().back();
    EXPECT_EQ(request.method, "PUT");
    // Compared as a whole string, so field order and spelling count. The beacon's last field is
    // unset in perform and must not appear.
    EXPECT_EQ(request.body,
              fmt::format(R"({{"document_id":"{}","state":"editing","source_kind":"ostrel","source_ref":"device-7"}})",
                          kClientDoc));
    EXPECT_EQ(request.headers.get("content-type"), "application/json");
}

// A missing folder counts as empty, because directory_iterator would throw on it. The checks for
// leftovers then work whether or not a download got as far as creating the folder.
std::vector<fs::path> folder_entries(const fs::path& folder) {
    std::vector<fs::path> out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
    return out;
}

// Two good downloads are followed by two that fail, one on its digest and one on a stall. A failed
// download must leave no temporary file behind.
TEST_F(DriveClientTest, BlobsStreamIntoAVerifiedTemporaryFile) {
    const auto folder = dir / "Drive" / "sub";
    const auto empty = *identifiers::ContentHash::parse(sha256_hex(""));
    store.put_blob("");
    const auto fetched = run(fetch_blob(client, empty, folder));
    ASSERT_TRUE(fetched) << fetched.error().text();
    EXPECT_EQ(fetched->parent_path(), folder);
    EXPECT_TRUE(fetched->filename().native().starts_with(".tmp"));
    // The ".tmp" prefix is 4 characters, which leaves 6 for the part that makes the name unique.
    EXPECT_EQ(fetched->filename().native().size(), 10u);
    EXPECT_EQ(testing::read_file(*fetched), "");
    // Readable and writable by the owner only, from the moment the caller receives it.
    EXPECT_EQ(testing::mode_of(*fetched), 0600u);
    // Successful files belong to the caller. Removing them here and below lets the later checks
    // for an empty folder see only what a failed download left.
    fs::remove(*fetched);

    // 3 << 20 is 3145728 bytes, enough for the body to arrive in more than one read.
    const std::string large(3u << 20, 'q');
    const auto large_digest = *identifiers::ContentHash::parse(store.put_blob(large));
    const auto big = run(fetch_blob(client, large_digest, folder));
    ASSERT_TRUE(big) << big.error().text();
    EXPECT_EQ(testing::read_file(*big), large);
    fs::remove(*big);

    // The same empty bytes under another digest.
    const auto other = *identifiers::ContentHash::parse(sha256_hex("other"));
    store.script(DriveRoute::Blob, Response{200, {}, ""});
    const auto mismatch = run(fetch_blob(client, other, folder));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().text(),
              fmt::format("blob {} arrived with digest {}; it was not written", other.str(), sha256_hex("")));
    EXPECT_TRUE(folder_entries(folder).empty());

    // Half the body, then nothing: the stall limit ends it.
    DriveClient impatient = client;
    // One second keeps the test short; the limit is set on a copy, so the fixture's client keeps
    // its own.
    impatient.stall_limit = 1s;
    store.stall_next_blob();
    const auto stalled = run(fetch_blob(impatient, large_digest, folder));
    ASSERT_FALSE(stalled);
    ASSERT_NE(stalled.error().as<DriveError::Network>(), nullptr) << stalled.error().text();
    // The label holds the literal text {sha256} in place of the digest, so errors name the route
    // and not the particular blob.
    EXPECT_TRUE(stalled.error().text().starts_with("network at /v1/ostrel/drive/blob/{sha256}: timed out: "))
        << stalled.error().text();
    EXPECT_TRUE(folder_entries(folder).empty());
}

// The store records the commit but sends no answer. The client sees a timeout even though the
// document exists, so a timeout must not be taken as proof that nothing was written.
TEST_F(DriveClientTest, ACommitLeftUnansweredEndsAtTheStallLimit) {
    DriveClient impatient = client;
    impatient.stall_limit = 1s;
    store.leave_next_commit_unanswered();
    const auto result = run(commit(impatient, new_file_meta("late.md", "late"), snapshot_of("late")));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with("network at /v1/ostrel/drive/commit: timed out: "))
        << result.error().text();
    EXPECT_TRUE(store.document_at("late.md"));  // recorded by the store all the same
}

}  // namespace
}  // namespace ostrel::drive::client
