// Sending one local file to the document store as a new revision or a new document.
//
// The bytes sent must be exactly the bytes whose digest the commit announces, though the user
// may keep editing the file meanwhile, and a file of any size must not be held in memory. So a
// file is first fixed in a snapshot: read once, hashed while it is read, and either kept in
// memory (up to kInMemorySnapshotLimit) or copied into an exclusively created hidden file in
// the Drive folder itself (same file system, owner-only, a name the scan never lists). The
// commit streams the "blob" part from that copy and removes it once answered.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "drive/client.hpp"
#include "drive/error.hpp"
#include "drive/records.hpp"

namespace ostrel::drive::upload {

// A file up to this size is snapshotted in memory; a larger one is copied.
inline constexpr std::uint64_t kInMemorySnapshotLimit = std::uint64_t{8} << 20;

// The content of one file at one moment. Move-only: the copy, if any, is removed by discard()
// or at the latest with the snapshot.
class Snapshot {
public:
    Snapshot() = default;
    Snapshot(Snapshot&& other) noexcept;
    Snapshot& operator=(Snapshot&& other) noexcept;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot();

    const std::string& sha256() const { return sha256_; }  // 64 lower-case hex digits
    std::uint64_t size() const { return size_; }
    // The hidden copy holding the bytes; none when they are held in memory.
    const std::optional<std::filesystem::path>& copy() const { return copy_; }
    // The bytes when held in memory (empty otherwise).
    const std::string& bytes() const { return bytes_; }
    // Removes the copy (a file operation: call it on the blocking pool).
    void discard();

private:
    friend std::expected<Snapshot, DriveError> take_snapshot(const std::filesystem::path& file,
                                                             const std::filesystem::path& drive_folder);
    std::string sha256_;
    std::uint64_t size_ = 0;
    std::string bytes_;
    std::optional<std::filesystem::path> copy_;
};

// Reads `file` once in hashing-sized pieces. Failures: Io "open for hashing" / "read for
// hashing" {file}; Io "copy for upload" {the copy, or the Drive folder when it cannot be
// created}, the partial copy removed. Blocking.
std::expected<Snapshot, DriveError> take_snapshot(const std::filesystem::path& file,
                                                  const std::filesystem::path& drive_folder);

// take_snapshot on the blocking pool `blocking`.
boost::asio::awaitable<std::expected<Snapshot, DriveError>> snapshot_file(boost::asio::any_io_executor blocking,
                                                                          std::filesystem::path file,
                                                                          std::filesystem::path drive_folder);

}  // namespace ostrel::drive::upload

namespace ostrel::drive::client {

// POST "/v1/ostrel/drive/commit": multipart/form-data of exactly "meta" (the meta as compact
// JSON, application/json, no file name) then "blob" (the snapshot's bytes, application/
// octet-stream, file name = the meta's path with its "/"), "if-match: \"{base_revision}\"" only
// when the meta has a base. The meta's "content_sha256" and "size_bytes" are the snapshot's,
// whatever the caller put there. An unencodable meta is Encode and nothing is sent. A 409 is
// read as an answer like a 2xx (a body that does not decode: Decode); the answer's variant
// follows its "status" alone; other statuses as every drive call. No total time limit: the
// client's stall limit bounds the transfer. The snapshot's copy is removed once answered.
boost::asio::awaitable<std::expected<DriveCommitResponse, DriveError>> commit(DriveClient client, DriveCommitMeta meta,
                                                                              upload::Snapshot snapshot);

}  // namespace ostrel::drive::client
