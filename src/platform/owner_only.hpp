// Owner-only files and folders: the Linux form of a protected access list that admits only
// one user. A private path is owned by that user's uid and has mode 0600 (file) or 0700
// (folder) and nothing else; every check and change goes through a descriptor, never through
// a path that could be swapped for a link between the check and the change.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "io/error.hpp"

namespace ostrel::platform {

// An owned file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    int release();

private:
    int fd_ = -1;
};

// What an owner-only path must be.
struct OwnerOnly {
    uid_t owner;
    bool folder;
    mode_t mode() const { return folder ? 0700 : 0600; }
};

enum class OwnerOnlyMismatch {
    None,
    OpenToOthers,  // group or other permission bits are set
    Differs,       // wrong owner, owner bits, special bits or file type
};

OwnerOnlyMismatch compare(const struct stat& st, const OwnerOnly& want);

// fstat of any descriptor, O_PATH ones included.
std::expected<struct stat, io::Error> stat_fd(int fd);

// An O_PATH handle on `name` (relative to `dirfd`, or AT_FDCWD for a plain path). A final link
// is opened as the link itself, never followed; nothing is opened for reading, so a FIFO or a
// device costs nothing. A path holding a NUL fails with "path contains NUL".
std::expected<Fd, io::Error> open_path(int dirfd, const std::filesystem::path& name);

// A folder opened for listing; a final link fails with ELOOP, a non-folder with ENOTDIR.
std::expected<Fd, io::Error> open_dir(int dirfd, const std::filesystem::path& name);

// An absolute folder path opened one component at a time, refusing a link in any component
// (ELOOP), so that the folder reached is the one the path names.
std::expected<Fd, io::Error> open_dir_without_links(const std::filesystem::path& absolute);

// The entry names of an open folder, "." and ".." left out.
std::expected<std::vector<std::string>, io::Error> list_dir(int dirfd);

// Creates a new file for reading and writing with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600,
// so it is never open to anyone else, not even briefly; an existing name fails with EEXIST.
// When `owner` is not the caller's uid the file is then handed to it (which needs root).
std::expected<Fd, io::Error> create_owner_only(const std::filesystem::path& path, uid_t owner);

// Sets owner and mode on the descriptor (an O_PATH one included); the group is left alone.
std::expected<void, io::Error> make_owner_only(int fd, const OwnerOnly& want);

}  // namespace ostrel::platform
