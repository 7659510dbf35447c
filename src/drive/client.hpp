// The drive's only way to the gateway's document store: one coroutine per drive endpoint, and
// the lookups in the drive state the pass and the loop share.
//
// Every call builds "{gateway without trailing '/'}{path}" with "Authorization: Bearer
// {token}", sends through the process's shared HTTP client, and reports every failure as one
// DriveError carrying the call's fixed label: a send or body-read failure is Network, 401
// CredentialRejected (body unread), any other status outside 200..299 Rejected with the
// gateway's rejection (the token redacted from it), a body that does not read as the record
// Decode. Nothing is retried, cached, logged or kept between calls; the token never reaches an
// error text.
//
// The JSON calls keep the shared client's whole-request time-out. Blob and commit transfers
// have no total limit, since a large file may take longer than any fixed one; instead they fail
// as Network when no byte moves for the client's stall limit. A blob is never held whole in
// memory: it streams into a temporary file that is handed back only once its digest checks.
// File work runs on the blocking pool, never on the runtime's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "drive/error.hpp"
#include "drive/records.hpp"
#include "identifiers/ids.hpp"
#include "net/client.hpp"

namespace ostrel::drive::run {
struct DriveState;
}

namespace ostrel::drive::client {

// The operations' labels, carried by their errors (the blob label keeps its braces; the
// changes label has no query).
inline constexpr std::string_view kManifestLabel = "/v1/ostrel/drive/manifest";
inline constexpr std::string_view kChangesLabel = "/v1/ostrel/drive/changes";
inline constexpr std::string_view kBlobLabel = "/v1/ostrel/drive/blob/{sha256}";
inline constexpr std::string_view kProposalsLabel = "/v1/ostrel/drive/proposals";
inline constexpr std::string_view kCommitLabel = "/v1/ostrel/drive/commit";
inline constexpr std::string_view kPresenceLabel = "/v1/ostrel/drive/presence";

// No byte moving for this long fails a blob or commit transfer.
inline constexpr std::chrono::seconds kTransferStallLimit{30};

// What every call borrows; lives for one pass, the token is not refreshed meanwhile.
struct DriveClient {
    net::HttpClient http;  // the process's shared gateway client
    std::string gateway;   // base URL of the configured gateway
    std::string token;     // the gateway bearer for this pass
    boost::asio::any_io_executor blocking;  // the blocking pool: every file read and write runs there
    std::chrono::seconds stall_limit = kTransferStallLimit;
};

// A 404 here is StoreDisabled: the gateway has its document store switched off.
boost::asio::awaitable<std::expected<DriveManifest, DriveError>> fetch_manifest(DriveClient client);
// "?since=" + the cursor form-encoded (letters, digits and "*-._" kept, space "+", every other
// byte "%XX" upper case). A 404 is StoreDisabled.
boost::asio::awaitable<std::expected<DriveChanges, DriveError>> fetch_changes(DriveClient client, std::string cursor);
// Streams the blob into a new file in `folder` (created with its parents when missing, failure
// Io "create folder") named like the atomic writer's temporary files (".tmp" and six random
// characters, created exclusively, owner-only), hashing as it writes. The result is that
// file, flushed and holding exactly bytes of digest `digest`; the caller moves it into place
// (move_file) or removes it. On every failure the file is gone: BlobDigestMismatch, Network
// (including a stall), Io "verified write" for the file itself.
boost::asio::awaitable<std::expected<std::filesystem::path, DriveError>> fetch_blob(DriveClient client,
                                                                                    identifiers::ContentHash digest,
                                                                                    std::filesystem::path folder);
boost::asio::awaitable<std::expected<DriveProposals, DriveError>> fetch_proposals(DriveClient client);
// commit: see drive/upload.hpp.
// PUT of the beacon as JSON; any 2xx is success, its body ignored.
boost::asio::awaitable<std::expected<void, DriveError>> put_presence(DriveClient client, PresenceBeacon beacon);

// The drive path of the first entry, in ascending path order, holding `document_id`; none
// when no entry does.
std::optional<std::string> path_for_document(const run::DriveState& state,
                                             const identifiers::DocumentId& document_id);

// The document id of the entry for a local path (its drive path by scan::relative_path); none
// when the path is outside the folder, has no entry, or the entry no document id.
std::optional<identifiers::DocumentId> document_for_path(const run::DriveState& state,
                                                         const std::filesystem::path& drive_folder,
                                                         const std::filesystem::path& local_path);

// The cursor as the changes call sends it after "?since=".
std::string form_encode(std::string_view text);

// 64 lower-case hex digits of the bytes' SHA-256.
std::string sha256_hex(std::string_view bytes);

}  // namespace ostrel::drive::client
