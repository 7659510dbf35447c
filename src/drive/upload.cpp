/*
 * Captures a file's content along with its hash and sends it as one commit request. take_snapshot
 * reads the file in pieces, keeping them in memory or, past a limit, in a temporary copy inside
 * the Drive folder; snapshot_file runs it on the blocking executor. commit lends the snapshot to
 * send_commit, which builds a form of metadata and content, and then removes the copy. Since the
 * body comes from the snapshot and not from the file, an edit made during the upload does not
 * change what is sent.
 */
#include "drive/upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "drive/calls.hpp"
#include "drive/hash.hpp"
#include "fsutil/files.hpp"
#include "fsutil/unique_name.hpp"
#include "json/try.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::drive::upload {

namespace fs = std::filesystem;

namespace {

// The snapshot's copy while it is being written: closed, and removed unless handed over.
class SnapshotCopy {
public:
    SnapshotCopy() = default;
    SnapshotCopy(const SnapshotCopy&) = delete;
    SnapshotCopy& operator=(const SnapshotCopy&) = delete;
    // After finish both members are empty and nothing happens here; after any earlier failure the
    // half-written copy is removed.
    ~SnapshotCopy() {
        if (fd_ >= 0) ::close(fd_);
        if (path_) ::unlink(path_->c_str());
    }

    bool open() const { return fd_ >= 0; }
    std::expected<void, DriveError> create(const fs::path& folder) {
        auto made = fsutil::create_with_unique_name(
            folder, fsutil::kTemporaryPrefix, [](const fs::path& candidate) -> std::expected<int, io::Error> {
                // O_EXCL refuses a name that already exists, so no other file is overwritten, and
                // mode 0600 keeps the content readable by its owner only.
                const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                if (fd < 0) return std::unexpected(io::last_os_error());
                return fd;
            });
        if (!made) return std::unexpected(copy_error(folder, std::move(made).error()));
        path_ = std::move(made->first);
        fd_ = made->second;
        return {};
    }
    std::expected<void, DriveError> write(std::string_view bytes) {
        while (!bytes.empty()) {
            // One call may take only part of the bytes: if 4 of 10 are written, the loop goes on
            // with the other 6. An interrupted call wrote nothing and is repeated.
            const auto n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(copy_error(*path_, io::last_os_error()));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    // Closes the copy and hands its path over.
    std::expected<fs::path, DriveError> finish() {
        // The descriptor is given up before the result is known, so the destructor cannot close it
        // a second time. If closing reports an error, the path is still held and the destructor
        // removes the copy.
        if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(copy_error(*path_, io::last_os_error()));
        return *std::exchange(path_, std::nullopt);
    }

private:
    static DriveError copy_error(const fs::path& path, io::Error source) {
        return DriveError{DriveError::Io{"copy for upload", path, std::move(source)}};
    }

    int fd_ = -1;
    std::optional<fs::path> path_;
};

}  // namespace

// A moved-from optional still holds a value, so the copy's path is exchanged for an empty one.
// Exactly one snapshot then owns the file, and the source's destructor does not delete it.
Snapshot::Snapshot(Snapshot&& other) noexcept
    : sha256_(std::move(other.sha256_)),
      size_(other.size_),
      bytes_(std::move(other.bytes_)),
      copy_(std::exchange(other.copy_, std::nullopt)) {}

Snapshot& Snapshot::operator=(Snapshot&& other) noexcept {
    if (this != &other) {
        // Removes the copy owned so far, whose path would otherwise be lost. Without the
        // self-assignment test this would delete the very file being kept.
        discard();
        sha256_ = std::move(other.sha256_);
        size_ = other.size_;
        bytes_ = std::move(other.bytes_);
        copy_ = std::exchange(other.copy_, std::nullopt);
    }
    return *this;
}

Snapshot::~Snapshot() { discard(); }

void Snapshot::discard() {
    // The path is cleared as it is used, so a second call does nothing. A failed unlink is not
    // reported.
    if (copy_) ::unlink(std::exchange(copy_, std::nullopt)->c_str());
}

std::expected<Snapshot, DriveError> take_snapshot(const fs::path& file, const fs::path& drive_folder) {
    Snapshot snapshot;
    SnapshotCopy copy;
    // Held in memory until the file proves larger than the limit, then moved into the copy.
    auto digest = hash::hash_file_pieces(file, [&](std::string_view piece) -> std::expected<void, DriveError> {
        // Content of exactly the limit still stays in memory. Once the copy is open, even a small
        // piece must go there, or the content would be split between the two.
        if (!copy.open() && snapshot.bytes_.size() + piece.size() <= kInMemorySnapshotLimit) {
            snapshot.bytes_ += piece;
            return {};
        }
        if (!copy.open()) {
            TRY(copy.create(drive_folder));
            // What was held so far goes first to keep the order of the content, and `bytes_` is
            // left empty, so only one of the two places holds data.
            TRY(copy.write(std::exchange(snapshot.bytes_, {})));
        }
        return copy.write(piece);
    });
    if (!digest) return std::unexpected(std::move(digest).error());
    // Only after the whole file was read is the copy handed to the snapshot; on the returns before
    // this, SnapshotCopy still owns and removes it. An empty file gets no copy, just empty bytes.
    if (copy.open()) snapshot.copy_ = TRY(copy.finish());
    snapshot.sha256_ = std::move(digest->sha256);
    snapshot.size_ = digest->size;
    return snapshot;
}

boost::asio::awaitable<std::expected<Snapshot, DriveError>> snapshot_file(boost::asio::any_io_executor blocking,
                                                                          fs::path file, fs::path drive_folder) {
    // The lambda refers to this coroutine's own parameters, which are taken by value so that they
    // live in its frame until the blocking work is done.
    co_return co_await tasks::run_blocking(std::move(blocking),
                                           [&file, &drive_folder] { return take_snapshot(file, drive_folder); });
}

}  // namespace ostrel::drive::upload

namespace ostrel::drive::client {

using namespace calls;

namespace {

// The exchange itself; `snapshot` lives in the awaiting caller's frame.
boost::asio::awaitable<std::expected<DriveCommitResponse, DriveError>> send_commit(DriveClient client,
                                                                                   DriveCommitMeta meta,
                                                                                   const upload::Snapshot* snapshot) {
    auto digest = identifiers::ContentHash::parse(snapshot->sha256());
    if (!digest) co_return std::unexpected(DriveError{DriveError::Encode{json::Error{digest.error().text()}}});
    // The hash and size are set from the snapshot whatever the caller put there, so the metadata
    // describes the content being sent. A hash that does not parse ends the call before any
    // request.
    meta.content_sha256 = std::move(*digest);
    meta.size_bytes = snapshot->size();
    auto meta_json = encode(meta);
    if (!meta_json) co_return std::unexpected(DriveError{DriveError::Encode{std::move(meta_json).error()}});

    net::FormPart meta_part{"meta", "application/json", std::nullopt, std::move(*meta_json), std::nullopt};
    net::FormPart blob_part{"blob", "application/octet-stream", meta.path, {}, snapshot->copy()};
    if (!snapshot->copy()) blob_part.data = snapshot->bytes();
    auto request = drive_request(client, "POST", kCommitLabel);
    request.form = std::vector<net::FormPart>{std::move(meta_part), std::move(blob_part)};
    // The base revision goes out in quotes, as an entity tag: r7 is sent as "r7". Without a base
    // revision the request carries no such condition.
    if (meta.base_revision) request.headers.set("if-match", fmt::format("\"{}\"", meta.base_revision->str()));
    stall_limited(request, client);

    auto sent = co_await drive_send(client.http, std::move(request), kCommitLabel);
    if (!sent) co_return std::unexpected(std::move(sent).error());
    // A conflict answer may come as 409: read like a success.
    if (sent->status != 409) {
        sent = co_await drive_check_status(client.token, std::move(*sent), kCommitLabel);
        if (!sent) co_return std::unexpected(std::move(sent).error());
    }
    co_return co_await drive_read_json<DriveCommitResponse>(std::move(*sent), kCommitLabel);
}

}  // namespace

boost::asio::awaitable<std::expected<DriveCommitResponse, DriveError>> commit(DriveClient client, DriveCommitMeta meta,
                                                                              upload::Snapshot snapshot) {
    // Taken before `client` is moved away, as the cleanup below needs it.
    auto blocking = client.blocking;
    auto answer = co_await send_commit(std::move(client), std::move(meta), &snapshot);
    // Runs whether or not the send succeeded, and puts the file removal on the blocking executor;
    // the snapshot's destructor then finds nothing left to delete. The reference holds because
    // this frame waits for the work to end.
    if (snapshot.copy()) co_await tasks::run_blocking(std::move(blocking), [&snapshot] { snapshot.discard(); });
    co_return answer;
}

}  // namespace ostrel::drive::client
