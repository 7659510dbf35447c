// The document store of the test gateway, reached with a gateway bearer the auth routes minted
// (anything else: 401 {"error":"invalid_token"}):
//   GET  /v1/ostrel/drive/manifest        -> 200 {generated_at, cursor, entries}; the cursor is the
//                                            feed's end, so changes since it are the later ones
//   GET  /v1/ostrel/drive/changes?since=C -> 200 {changes, next_cursor}: the feed after C (at most
//                                            the page limit of them); an unknown C: 400 invalid_cursor
//   GET  /v1/ostrel/drive/blob/{sha256}   -> 200 the bytes, else 404 blob_not_found
//   GET  /v1/ostrel/drive/proposals       -> 200 {proposals}
//   POST /v1/ostrel/drive/commit          -> multipart "meta" then "blob"; 400 for another shape,
//        422 digest_mismatch / size_mismatch; with a document id the meta's base must be the head
//        (and "if-match" must quote it): committed, else 409 conflict naming head and base; a
//        new file where a document lives: 409 conflict naming that document's head; else a new
//        document, committed. With merging on, an accepted upload answers "merged" with a head
//        holding the upload and a line the store added.
//   PUT  /v1/ostrel/drive/presence        -> 204, the beacon recorded
// Documents and revisions get stable UUID-shaped ids counting from 1; cursors are opaque texts.
// Edits by another actor (the web side) are test calls that feed the change feed as commits do.
// Switches: a disabled store (manifest and changes answer 404), merging, a page limit, and
// scripted answers that replace the next answer of one route behind the bearer check (a
// status, a hang, a stalled body), a commit that is applied but never answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/gateway_auth_routes.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::testing {

inline constexpr std::string_view kDriveManifestPath = "/v1/ostrel/drive/manifest";
inline constexpr std::string_view kDriveChangesPath = "/v1/ostrel/drive/changes";
inline constexpr std::string_view kDriveBlobPrefix = "/v1/ostrel/drive/blob/";
inline constexpr std::string_view kDriveProposalsPath = "/v1/ostrel/drive/proposals";
inline constexpr std::string_view kDriveCommitPath = "/v1/ostrel/drive/commit";
inline constexpr std::string_view kDrivePresencePath = "/v1/ostrel/drive/presence";

// One document at its head.
struct DriveDocument {
    std::string document_id;
    std::string path;
    std::string format;
    std::string head_revision_id;
    std::string content_sha256;
    std::uint64_t size_bytes = 0;
    std::string updated_at;
};

// One part of a multipart/form-data body as received.
struct DrivePart {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;
    std::string content;
};

// The parts of a multipart/form-data body in order; none when it is not one.
std::optional<std::vector<DrivePart>> drive_multipart(const RecordedRequest& request);

// A blob answer held midway: the first half of the bytes goes out at once, the rest only when
// the test releases it.
struct PausedBlob {
    // Waits until the answer has begun; false on time-out.
    bool wait_started(std::chrono::milliseconds timeout) const { return live->wait_open(timeout); }
    // Sends the rest and ends the body.
    void release();

    std::shared_ptr<LiveStream> live = std::make_shared<LiveStream>();
    std::string rest;
};

// The routes a scripted answer can replace.
enum class DriveRoute { Manifest, Changes, Blob, Proposals, Commit, Presence };

class DriveRoutes {
public:
    // Adds the six routes to `gateway`; they keep answering after this object is gone.
    DriveRoutes(TestGateway& gateway, const AuthRoutes& auth);

    // Another actor's edits on the web side. Each returns the new head's revision id (create:
    // the document id); the change feed gets "created", "updated", "renamed" (with "from") or
    // "deleted". Update, rename and delete of an unknown document throw std::invalid_argument.
    std::string web_create(std::string path, std::string bytes, std::string format = "docx");
    std::string web_update(std::string_view document_id, std::string bytes);
    void web_rename(std::string_view document_id, std::string new_path);
    void web_delete(std::string_view document_id);
    // A blob stored under its digest without any document; returns the digest.
    std::string put_blob(std::string bytes);
    // A proposal listed for the user; returns its id.
    std::string add_proposal(std::string_view document_id, std::string proposer_id, std::string actor_kind,
                             std::optional<std::string> message);

    void set_disabled(bool disabled);
    void set_merging(bool merging);
    // At most this many changes per page (0: no limit, the default).
    void set_page_limit(std::size_t limit);
    // Replaces the next answer of `route` with `response`, once; several are used in order.
    void script(DriveRoute route, Response response);
    // The next blob answer sends the first half of the bytes and then holds the connection.
    void stall_next_blob();
    // The next blob answer is held after its first half until the returned handle releases it.
    std::shared_ptr<PausedBlob> pause_next_blob();
    // The next commit is applied and recorded, but its connection hangs without an answer.
    void leave_next_commit_unanswered();

    std::optional<DriveDocument> document(std::string_view document_id) const;
    std::optional<DriveDocument> document_at(std::string_view path) const;
    std::optional<std::string> blob(std::string_view digest) const;
    // Presence beacons received with an accepted bearer, as sent.
    std::vector<nlohmann::json> presence() const;
    // Every request the drive routes received with an accepted bearer, in order.
    std::vector<RecordedRequest> received() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ostrel::testing
