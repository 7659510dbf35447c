/*
 * Computes a file's SHA-256 and byte count in one streaming read. The two path functions open the
 * file themselves and close it through HashedFd; hash_descriptor borrows a descriptor instead. All
 * of them end in hash_open_file, which runs the read loop.
 */
#include "drive/hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "digest.hpp"

namespace ostrel::drive::hash {

namespace {

// Not copyable, because a second owner would close the same descriptor number again, perhaps after
// it was reused.
class HashedFd {
public:
    explicit HashedFd(int fd) : fd_(fd) {}
    HashedFd(const HashedFd&) = delete;
    HashedFd& operator=(const HashedFd&) = delete;
    ~HashedFd() { ::close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

// Takes the cause from errno, so call it straight after the failing system call.
DriveError hashing_error(std::string context, const std::filesystem::path& path) {
    return DriveError{DriveError::Io{std::move(context), path, io::last_os_error()}};
}

std::expected<FileDigest, DriveError> hash_open_file(int fd, const std::filesystem::path& path, const PieceSink& each) {
    Sha256Stream digest;
    std::vector<char> buffer(kHashReadSize);
    std::uint64_t total = 0;
    for (;;) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before any byte arrived; nothing is lost by trying
            // again.
            if (errno == EINTR) continue;
            return std::unexpected(hashing_error("read for hashing", path));
        }
        if (n == 0) break;
        // The view points into the reused buffer, so a sink must copy what it wants to keep.
        const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
        digest.update(piece);
        if (each) {
            if (auto taken = each(piece); !taken) return std::unexpected(std::move(taken).error());
        }
        // Counts bytes really read, so size and digest agree even if the file grows meanwhile. A
        // 150000-byte file may come as 65536, 65536 and 18928.
        total += static_cast<std::uint64_t>(n);
    }
    return FileDigest{digest.finish_hex(), total};
}

}  // namespace

std::expected<FileDigest, DriveError> hash_file(const std::filesystem::path& path) { return hash_file_pieces(path, {}); }

std::expected<FileDigest, DriveError> hash_file_pieces(const std::filesystem::path& path, const PieceSink& each) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(hashing_error("open for hashing", path));
    const HashedFd file(fd);
    return hash_open_file(file.get(), path, each);
}

std::expected<FileDigest, DriveError> hash_descriptor(int fd, const std::filesystem::path& path) {
    return hash_open_file(fd, path, {});
}

}  // namespace ostrel::drive::hash
