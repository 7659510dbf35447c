// The content digest of a file in the Drive folder, streamed: the file is read in pieces and
// never held whole, so a file of any size costs one buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <string>

#include "drive/error.hpp"

namespace ostrel::drive::hash {

// Bytes read per call while hashing.
inline constexpr std::size_t kHashReadSize = 65536;

struct FileDigest {
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;  // bytes read
    friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// SHA-256 of the file's bytes, read kHashReadSize at a time to its end; the file is closed on
// every path. A symbolic link is not followed (it fails to open): the scan never lists one,
// and one swapped in since must not send a file from outside the folder. Failures: Io "open for hashing" {path}, Io "read for hashing" {path}.
std::expected<FileDigest, DriveError> hash_file(const std::filesystem::path& path);

// The same, handing every piece read to `each` as well, in order; its failure ends the read
// with that error.
using PieceSink = std::function<std::expected<void, DriveError>(std::string_view)>;
std::expected<FileDigest, DriveError> hash_file_pieces(const std::filesystem::path& path, const PieceSink& each);

// The rest of an open descriptor's bytes, hashed the same way (the descriptor stays open);
// `path` only names it in Io "read for hashing".
std::expected<FileDigest, DriveError> hash_descriptor(int fd, const std::filesystem::path& path);

}  // namespace ostrel::drive::hash
