/*
 * Checks paths through open descriptors, so that the answer belongs to the object opened and not
 * to whatever its name means later. `check_path_access` chooses whose rights count and then walks
 * the tree, opening each entry relative to its parent's descriptor. The two machine-path functions
 * share `open_machine`, which examines the descriptor it hands back.
 */
#include "install/apply/path_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "json/try.hpp"
#include "platform/user.hpp"

namespace ostrel::install::apply {

namespace {

io::Error lacks_modify(const std::filesystem::path& shown) {
    return io::os_error(EACCES).with_message(
        fmt::format("{}: intended unelevated user lacks Modify access", shown.string()));
}

// Asks the kernel about the very inode the descriptor holds: the thread's own /proc entry
// follows the descriptor, not a name that could have been swapped since it was opened.
std::expected<void, io::Error> check_access(int fd, int mode, const std::filesystem::path& shown) {
    const auto self = fmt::format("/proc/thread-self/fd/{}", fd);
    // AT_EACCESS tests the effective ids; without it faccessat would use the real ones.
    if (::faccessat(AT_FDCWD, self.c_str(), mode, AT_EACCESS) == 0) return {};
    // Saved at once, since the formatting below may overwrite errno.
    const int err = errno;
    // A read-only file system counts as lacking access too, as nobody could modify the entry
    // there.
    if (err == EACCES || err == EPERM || err == EROFS) return std::unexpected(lacks_modify(shown));
    const auto cause = io::os_error(err);
    return std::unexpected(cause.with_message(fmt::format("{}: {}", shown.string(), cause.text())));
}

// `name` relative to `dirfd`, shown in texts as `shown`.
std::expected<void, io::Error> check_tree(int dirfd, const std::filesystem::path& name,
                                          const std::filesystem::path& shown) {
    auto opened = platform::open_path(dirfd, name);
    if (!opened) {
        const auto& cause = opened.error();
        return std::unexpected(cause.with_message(fmt::format("{}: {}", shown.string(), cause.text())));
    }
    // Stays open while the entries below are checked, because they are opened relative to it; a
    // walk holds one such descriptor for each level of depth.
    const platform::Fd fd = std::move(*opened);
    const auto st = TRY(platform::stat_fd(fd.get()));
    if (S_ISLNK(st.st_mode)) return std::unexpected(io::other(fmt::format("refusing org-plugins link {}", shown.string())));
    const bool folder = S_ISDIR(st.st_mode);
    // On a folder, X_OK is the right to reach entries by name. A file is not asked for it, so it
    // need not be executable.
    TRY(check_access(fd.get(), folder ? (R_OK | W_OK | X_OK) : (R_OK | W_OK), shown));
    if (!folder) return {};

    auto names = TRY(platform::list_dir(fd.get()));
    // Sorted so that the same tree reports the same first failure, whatever order the file system
    // lists it in.
    std::sort(names.begin(), names.end());
    // `entry` is opened by its bare name, while `shown` grows into the full path for messages.
    for (const auto& entry : names) TRY(check_tree(fd.get(), entry, shown / entry));
    return {};
}

struct OpenedMachinePath {
    platform::Fd fd;
    struct stat st;
};

std::expected<OpenedMachinePath, io::Error> open_machine(const std::filesystem::path& path, bool folder) {
    auto opened = platform::open_path(AT_FDCWD, path);
    if (!opened) {
        const auto& cause = opened.error();
        return std::unexpected(cause.with_message(fmt::format("open {}: {}", path.string(), cause.text())));
    }
    platform::Fd fd = std::move(*opened);
    const auto st = TRY(platform::stat_fd(fd.get()));
    // A link is opened as itself and fails both tests.
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return std::unexpected(io::other(fmt::format("{} is not a regular machine path", path.string())));
    // The stat result travels with the descriptor, so the owner test needs no second look at the
    // path.
    return OpenedMachinePath{std::move(fd), st};
}

}  // namespace

std::expected<void, io::Error> check_path_access(const std::filesystem::path& path,
                                                 const platform::Environment& env) {
    const auto walk = [&]() { return check_tree(AT_FDCWD, path, path); };
    if (platform::effective_uid() != 0) return walk();
    const uid_t uid = TRY(platform::invoking_uid(env));
    // Root was started by root itself, so there is no lesser user to stand in for and the walk
    // runs as it is.
    if (uid == 0) return walk();
    const auto user = TRY(platform::user_credentials(uid));
    return platform::run_with_credentials(user, walk);
}

std::expected<platform::Fd, io::Error> open_machine_path(const std::filesystem::path& path, bool folder) {
    auto opened = TRY(open_machine(path, folder));
    return std::move(opened.fd);
}

std::expected<platform::Fd, io::Error> require_machine_owner(const std::filesystem::path& path, bool folder) {
    auto opened = TRY(open_machine(path, folder));
    if (opened.st.st_uid != 0)
        return std::unexpected(io::error(io::ErrorKind::PermissionDenied,
                                         "machine path owner must be root; remove untrusted "
                                         "pre-existing directories before installing"));
    return std::move(opened.fd);
}

}  // namespace ostrel::install::apply
