/*
 * Wraps flock so that a call interrupted by a signal is retried and other failures come back as
 * io::Error. hold_lock_file joins the open and the waiting lock, and the descriptor it returns
 * carries that lock.
 */
#include "fsutil/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace ostrel::fsutil {

namespace {

std::expected<void, io::Error> flock_waiting(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return std::unexpected(io::last_os_error());
    }
    return {};
}

}  // namespace

std::expected<void, io::Error> lock_exclusive(int fd) { return flock_waiting(fd, LOCK_EX); }

std::expected<void, io::Error> lock_shared(int fd) { return flock_waiting(fd, LOCK_SH); }

std::expected<bool, io::Error> try_lock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // A lock held elsewhere is an ordinary answer here, so it becomes false and not an error.
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return std::unexpected(io::last_os_error());
    }
    return true;
}

std::expected<platform::Fd, io::Error> open_lock_file(const std::filesystem::path& path) {
    // The mode counts only when this call creates the file; an existing one keeps its permissions.
    platform::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(io::last_os_error());
    return fd;
}

std::expected<platform::Fd, io::Error> hold_lock_file(const std::filesystem::path& path) {
    auto fd = open_lock_file(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (auto locked = lock_exclusive(fd->get()); !locked) return std::unexpected(std::move(locked.error()));
    return fd;
}

}  // namespace ostrel::fsutil
