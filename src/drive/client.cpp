/*
 * Turns each drive operation into one HTTP exchange and each failure into a DriveError. A request
 * passes through drive_request, drive_send and drive_check_status in that order, and only a 2xx
 * response goes on to JSON reading or, for a blob, to streaming. fetch_blob adds a temporary file,
 * written and hashed chunk by chunk, which BlobTemporary deletes unless the last step keeps it.
 * The coroutines take the client by value and share no state with each other. The lookups at the
 * end only read the drive state they are given.
 */
#include "drive/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "digest.hpp"
#include "drive/calls.hpp"
#include "drive/run.hpp"
#include "drive/scan.hpp"
#include "fsutil/files.hpp"
#include "fsutil/unique_name.hpp"
#include "gateway/errors.hpp"
#include "models/gateway_paths.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::drive::client {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using namespace calls;

namespace {

// Strips every trailing slash from the gateway, so "base//" and "/v1/x" give "base/v1/x". Nothing
// is inserted between the parts: the path has to bring its own leading slash.
std::string drive_url(std::string_view gateway, std::string_view path) {
    while (gateway.ends_with('/')) gateway.remove_suffix(1);
    return fmt::format("{}{}", gateway, path);
}

// The manifest and changes calls: 404 means the store is switched off.
template <class T>
asio::awaitable<std::expected<T, DriveError>> drive_get_listing(DriveClient client, std::string path,
                                                                std::string_view label) {
    // The label is only a view held across suspensions, so it must outlive the call; the callers
    // pass constants. The path is owned, because fetch_changes builds it at run time.
    auto response = co_await drive_send(client.http, drive_request(client, "GET", path), label);
    if (!response) co_return std::unexpected(std::move(response).error());
    // This test has to come before drive_check_status, which would report a 404 as an ordinary
    // Rejected.
    if (response->status == 404) co_return std::unexpected(DriveError{DriveError::StoreDisabled{std::string(label)}});
    auto checked = co_await drive_check_status(client.token, std::move(*response), label);
    if (!checked) co_return std::unexpected(std::move(checked).error());
    co_return co_await drive_read_json<T>(std::move(*checked), label);
}

// Removes the blob's temporary file when the fetch does not hand it over.
class BlobTemporary {
public:
    // Takes over an open descriptor together with the file at the path. From here on, every way
    // out of the owner's scope cleans up both.
    BlobTemporary(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    // A copy would close the descriptor and unlink the file a second time.
    BlobTemporary(const BlobTemporary&) = delete;
    BlobTemporary& operator=(const BlobTemporary&) = delete;
    ~BlobTemporary() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }
    std::expected<void, io::Error> close() {
        // The descriptor is given up before the result is known, so the destructor does not close
        // the same number again even when close reports an error. By then the number may belong to
        // another file.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return std::unexpected(io::last_os_error());
        return {};
    }
    fs::path keep() {
        // Turns off only the unlinking. A descriptor that is still open is closed by the
        // destructor as usual.
        kept_ = true;
        return path_;
    }

private:
    fs::path path_;
    int fd_;
    bool kept_ = false;
};

std::expected<void, io::Error> blob_write_all(int fd, std::string_view bytes) {
    // One write may take only part of the bytes: if 4096 of 10000 are accepted, the loop goes on
    // with the remaining 5904. An empty chunk writes nothing and succeeds.
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same bytes are
            // tried again.
            if (errno == EINTR) continue;
            return std::unexpected(io::last_os_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

namespace calls {

net::Request drive_request(const DriveClient& client, std::string method, std::string_view path) {
    net::Request request;
    request.method = std::move(method);
    request.url = drive_url(client.gateway, path);
    request.bearer_auth(client.token);
    return request;
}

// Replaces the whole-request time-out with the client's stall limit. Call it before drive_send,
// which takes the request away.
void stall_limited(net::Request& request, const DriveClient& client) {
    request.timeout = std::chrono::milliseconds(0);
    request.stall_limit = client.stall_limit;
}

DriveError drive_network(std::string_view label, net::HttpError error) {
    return DriveError{DriveError::Network{std::string(label), std::move(error)}};
}

DriveError drive_io(std::string context, fs::path path, io::Error source) {
    return DriveError{DriveError::Io{std::move(context), std::move(path), std::move(source)}};
}

// Any answer counts as success here, whatever its status; only a failed exchange becomes Network.
// Callers have to look at the status themselves or pass the response to drive_check_status.
asio::awaitable<calls::DriveResponse> drive_send(net::HttpClient http, net::Request request, std::string_view label) {
    auto response = co_await http.send(std::move(request));
    if (!response) co_return std::unexpected(drive_network(label, std::move(response).error()));
    co_return std::move(*response);
}

asio::awaitable<calls::DriveResponse> drive_check_status(std::string token, net::Response response,
                                                  std::string_view label) {
    // The response is passed on with its body unread, which is what lets fetch_blob stream it.
    if (response.status >= 200 && response.status <= 299) co_return std::move(response);
    if (response.status == 401) co_return std::unexpected(DriveError{DriveError::CredentialRejected{std::string(label)}});
    std::vector<std::string> secrets;
    // The token goes along so that it can be removed from the gateway's text before that text
    // becomes part of the error.
    secrets.push_back(std::move(token));
    auto rejected = co_await gateway::errors::read_rejection(std::move(response), std::move(secrets));
    co_return std::unexpected(
        DriveError{DriveError::Rejected{std::string(label), rejected.first, std::move(rejected.second)}});
}

}  // namespace calls

std::string form_encode(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Plain char may be signed, and a byte such as 0xC3 would then be negative. As an unsigned
        // value it falls outside the kept ranges and comes out as "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_')
            out += c;
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", byte);
    }
    // For example "a b+c/d" becomes "a+b%2Bc%2Fd": a literal plus is escaped, so it cannot be
    // mistaken for an encoded space.
    return out;
}

asio::awaitable<std::expected<DriveManifest, DriveError>> fetch_manifest(DriveClient client) {
    co_return co_await drive_get_listing<DriveManifest>(std::move(client), std::string(kManifestLabel), kManifestLabel);
}

asio::awaitable<std::expected<DriveChanges, DriveError>> fetch_changes(DriveClient client, std::string cursor) {
    // The label doubles as the request path. The query goes only into the path, so errors do not
    // carry the cursor.
    auto path = fmt::format("{}?since={}", kChangesLabel, form_encode(cursor));
    co_return co_await drive_get_listing<DriveChanges>(std::move(client), std::move(path), kChangesLabel);
}

asio::awaitable<std::expected<fs::path, DriveError>> fetch_blob(DriveClient client, identifiers::ContentHash digest,
                                                                fs::path folder) {
    // The digest is 64 lower-case hex digits: safe as a path segment as it stands.
    auto request = drive_request(client, "GET", fmt::format("{}/{}", models::DRIVE_BLOB_PREFIX, digest.str()));
    // Has to happen before the request is moved into drive_send below.
    stall_limited(request, client);
    // The status is settled before the disk is touched, so a refused or failed request creates
    // neither folder nor file.
    auto sent = co_await drive_send(client.http, std::move(request), kBlobLabel);
    if (!sent) co_return std::unexpected(std::move(sent).error());
    auto response = co_await drive_check_status(client.token, std::move(*sent), kBlobLabel);
    if (!response) co_return std::unexpected(std::move(response).error());

    // The lambda borrows the folder by reference. That works because this coroutine stays
    // suspended, with its frame intact, until the job's result is back.
    auto created = co_await tasks::run_blocking(
        client.blocking, [&folder]() -> std::expected<std::pair<fs::path, int>, DriveError> {
            // With an error code the call reports failure by value instead of throwing, and a
            // folder that already exists is not an error.
            std::error_code ec;
            fs::create_directories(folder, ec);
            if (ec) return std::unexpected(drive_io("create folder", folder, io::os_error(ec.value())));
            auto made = fsutil::create_with_unique_name(
                folder, fsutil::kTemporaryPrefix, [](const fs::path& candidate) -> std::expected<int, io::Error> {
                    // O_EXCL makes a taken name fail instead of opening somebody else's file, and
                    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
                    const int fd =
                        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                    if (fd < 0) return std::unexpected(io::last_os_error());
                    return fd;
                });
            // The error names the folder, since no file exists yet that it could name.
            if (!made) return std::unexpected(drive_io("verified write", folder, std::move(made).error()));
            return std::move(*made);
        });
    if (!created) co_return std::unexpected(std::move(created).error());
    // Every return between here and keep() deletes the file, so the error paths below need no
    // clean-up of their own.
    BlobTemporary file(std::move(created->first), created->second);

    Sha256Stream hashing;
    for (;;) {
        auto chunk = co_await response->body.next();
        if (!chunk) co_return std::unexpected(drive_network(kBlobLabel, std::move(chunk).error()));
        // An empty chunk value marks the end of the body, as opposed to the error handled above.
        if (!*chunk) break;
        const std::string& bytes = **chunk;
        hashing.update(bytes);
        // The write is awaited before the next chunk is read. This keeps the bytes in order, keeps
        // the borrowed chunk alive, and holds no more than one chunk here at a time.
        auto written = co_await tasks::run_blocking(client.blocking, [&file, &bytes] { return blob_write_all(file.fd(), bytes); });
        if (!written) co_return std::unexpected(drive_io("verified write", file.path(), std::move(written).error()));
    }
    // The digest is known only after the last chunk, so wrong content is found once it is all on
    // disk. It is compared before the flush, which spares a useless fsync.
    auto actual = hashing.finish_hex();
    if (actual != digest.str())
        co_return std::unexpected(DriveError{DriveError::BlobDigestMismatch{std::move(digest), std::move(actual)}});
    // fsync needs the open descriptor and so comes before close. Both results count: a write error
    // the system reports late still fails the fetch.
    auto flushed = co_await tasks::run_blocking(client.blocking, [&file]() -> std::expected<void, io::Error> {
        if (::fsync(file.fd()) != 0) return std::unexpected(io::last_os_error());
        return file.close();
    });
    if (!flushed) co_return std::unexpected(drive_io("verified write", file.path(), std::move(flushed).error()));
    // The last step, reached only when digest, flush and close have all succeeded. The file now
    // belongs to the caller.
    co_return file.keep();
}

asio::awaitable<std::expected<DriveProposals, DriveError>> fetch_proposals(DriveClient client) {
    // Unlike the manifest and changes calls, a 404 gets no special meaning here and ends as
    // Rejected.
    auto sent = co_await drive_send(client.http, drive_request(client, "GET", kProposalsLabel), kProposalsLabel);
    if (!sent) co_return std::unexpected(std::move(sent).error());
    auto response = co_await drive_check_status(client.token, std::move(*sent), kProposalsLabel);
    if (!response) co_return std::unexpected(std::move(response).error());
    co_return co_await drive_read_json<DriveProposals>(std::move(*response), kProposalsLabel);
}

asio::awaitable<std::expected<void, DriveError>> put_presence(DriveClient client, PresenceBeacon beacon) {
    // Encoding comes first, so a beacon that cannot be encoded sends nothing.
    auto body = encode(beacon);
    if (!body) co_return std::unexpected(DriveError{DriveError::Encode{std::move(body).error()}});
    auto request = drive_request(client, "PUT", kPresenceLabel);
    request.json_body(std::move(*body));
    auto sent = co_await drive_send(client.http, std::move(request), kPresenceLabel);
    if (!sent) co_return std::unexpected(std::move(sent).error());
    auto checked = co_await drive_check_status(client.token, std::move(*sent), kPresenceLabel);
    if (!checked) co_return std::unexpected(std::move(checked).error());
    co_return std::expected<void, DriveError>{};
}

std::optional<std::string> path_for_document(const run::DriveState& state,
                                             const identifiers::DocumentId& document_id) {
    // Entries are keyed by path, so finding one by document id means walking them. An entry
    // without a document id does not match.
    for (const auto& [path, entry] : state.entries)
        if (entry.document_id == document_id) return path;
    return std::nullopt;
}

std::optional<identifiers::DocumentId> document_for_path(const run::DriveState& state, const fs::path& drive_folder,
                                                         const fs::path& local_path) {
    // The local path is first turned into the key form the entries use. The rest is a single
    // lookup, not a walk as in path_for_document.
    const auto relative = scan::relative_path(drive_folder, local_path);
    if (!relative) return std::nullopt;
    const auto found = state.entries.find(*relative);
    if (found == state.entries.end()) return std::nullopt;
    return found->second.document_id;
}

// The qualifier is needed: inside this namespace the bare name would find this very function,
// which would then call itself without end.
std::string sha256_hex(std::string_view bytes) { return ostrel::sha256_hex(bytes); }

}  // namespace ostrel::drive::client
