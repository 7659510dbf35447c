/*
 * Opens, creates, checks and repairs files and folders through descriptors held in `Fd`. The
 * opening functions share `open_at`, which refuses embedded NULs, retries interrupted calls and
 * makes descriptors close-on-exec. `compare` judges a stat result against the wanted owner, type
 * and mode, and `make_owner_only` applies that owner and mode to a descriptor. Failures of system
 * calls are returned as values carrying the OS error.
 */
#include "platform/owner_only.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "json/try.hpp"

namespace ostrel::platform {

namespace {

std::expected<const char*, io::Error> c_path(const std::filesystem::path& path) {
    // The system call would stop at the NUL and act on a shorter path: "a\0b" would open "a".
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(io::error(io::ErrorKind::InvalidInput, "path contains NUL"));
    return path.c_str();
}

std::expected<Fd, io::Error> open_at(int dirfd, const std::filesystem::path& name, int flags, mode_t mode = 0) {
    const char* p = TRY(c_path(name));
    int fd;
    do fd = ::openat(dirfd, p, flags | O_CLOEXEC | O_NOCTTY, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(io::last_os_error());
    return Fd(fd);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 behind, so the destructor does nothing and closing becomes the caller's duty.
int Fd::release() { return std::exchange(fd_, -1); }

OwnerOnlyMismatch compare(const struct stat& st, const OwnerOnly& want) {
    // Tested first, so exposure is reported even when the owner or type is wrong as well. For a
    // wanted 0600 file, mode 0640 gives OpenToOthers (0640 & 077 = 040), while 0400 and 04600 give
    // Differs.
    if (st.st_mode & 077) return OwnerOnlyMismatch::OpenToOthers;
    const bool kind_ok = want.folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (!kind_ok || st.st_uid != want.owner || (st.st_mode & 07777) != want.mode()) return OwnerOnlyMismatch::Differs;
    return OwnerOnlyMismatch::None;
}

std::expected<struct stat, io::Error> stat_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(io::last_os_error());
    return st;
}

std::expected<Fd, io::Error> open_path(int dirfd, const std::filesystem::path& name) {
    return open_at(dirfd, name, O_PATH | O_NOFOLLOW);
}

std::expected<Fd, io::Error> open_dir(int dirfd, const std::filesystem::path& name) {
    auto dir = open_at(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (dir || dir.error().os_code != ENOTDIR) return dir;
    // With O_DIRECTORY a final link reports ENOTDIR; tell it apart from a plain file.
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(io::os_error(ELOOP));
    return dir;
}

std::expected<Fd, io::Error> open_dir_without_links(const std::filesystem::path& absolute) {
    if (!absolute.is_absolute()) return std::unexpected(io::os_error(EINVAL));
    Fd dir = TRY(open_dir(AT_FDCWD, "/"));
    // For "/a/b" this opens "/", then "a" inside it, then "b" inside that. O_NOFOLLOW covers just
    // the last component of a path, so each open is given a single one.
    for (const auto& part : absolute.relative_path()) {
        // A trailing slash yields an empty last part.
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::unexpected(io::os_error(EINVAL));
        // The child is opened before the assignment closes its parent's descriptor.
        dir = TRY(open_dir(dir.get(), part));
    }
    return dir;
}

std::expected<std::vector<std::string>, io::Error> list_dir(int dirfd) {
    // The stream takes its own descriptor reading from the start, leaving the caller's alone.
    Fd own = TRY(open_at(dirfd, ".", O_RDONLY | O_DIRECTORY));
    // On success the stream owns the descriptor and closedir closes it, so `own` lets go
    // afterwards; on failure `own` still closes it.
    DIR* stream = ::fdopendir(own.get());
    if (!stream) return std::unexpected(io::last_os_error());
    own.release();
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        // readdir returns null both at the end and on an error; a zeroed errno before each call is
        // what tells them apart.
        errno = 0;
    }
    // Saved now because closedir may overwrite errno.
    const int err = errno;
    ::closedir(stream);
    if (err != 0) return std::unexpected(io::os_error(err));
    return names;
}

std::expected<Fd, io::Error> create_owner_only(const std::filesystem::path& path, uid_t owner) {
    Fd fd = TRY(open_at(AT_FDCWD, path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    // The umask may have taken owner bits away; it can never have added any for others.
    if (::fchmod(fd.get(), 0600) != 0 ||
        (owner != ::geteuid() && ::fchown(fd.get(), owner, static_cast<gid_t>(-1)) != 0)) {
        // Taken before unlink can change errno. O_EXCL guarantees that this call created the file,
        // so the cleanup doesn't remove one that existed earlier.
        auto err = io::last_os_error();
        ::unlink(path.c_str());
        return std::unexpected(err);
    }
    return fd;
}

std::expected<void, io::Error> make_owner_only(int fd, const OwnerOnly& want) {
    auto st = TRY(stat_fd(fd));
    // Skipped when the owner already matches, since changing it needs privileges. AT_EMPTY_PATH
    // makes the call act on the descriptor itself, O_PATH ones included.
    if (st.st_uid != want.owner && ::fchownat(fd, "", want.owner, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0)
        return std::unexpected(io::last_os_error());
    if (::fchmod(fd, want.mode()) == 0) return {};
    if (errno != EBADF) return std::unexpected(io::last_os_error());
    // An O_PATH descriptor takes no fchmod; its /proc link names the same inode and cannot be
    // redirected to another file.
    const auto self = fmt::format("/proc/self/fd/{}", fd);
    if (::chmod(self.c_str(), want.mode()) != 0) return std::unexpected(io::last_os_error());
    return {};
}

}  // namespace ostrel::platform
