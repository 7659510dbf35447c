/*
 * Reaches files below the Drive folder through folder descriptors, so that no link on the way can
 * redirect a step. A caller opens the root with open_folder and gives it to open_place, which
 * walks the parent folders and returns a Place: the last folder's descriptor and the final name.
 * look, open_file and move_into then act on that name relative to the descriptor, not on the full
 * path. Nothing is remembered between calls, so what look saw may have changed by the next step.
 */
#include "drive/confined.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::drive::confined {

namespace fs = std::filesystem;

namespace {

DriveError confined_io(std::string context, fs::path path, io::Error source) {
    return DriveError{DriveError::Io{std::move(context), std::move(path), std::move(source)}};
}

DriveError outside(std::string_view named) { return DriveError{DriveError::PathOutsideFolder{std::string(named)}}; }

// The sub-folder `name` of `dir`, refusing a link or anything but a folder; none when missing.
std::expected<std::optional<platform::Fd>, DriveError> open_subfolder(int dir, const std::string& name,
                                                                      const fs::path& path, std::string_view named) {
    platform::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) return std::optional<platform::Fd>(std::move(fd));
    // Saved at once, because the fstatat below may overwrite errno.
    const int err = errno;
    if (err == ENOENT) return std::optional<platform::Fd>{};
    struct stat st {};
    // Either error can mean a link or a plain file in the folder's place, so the entry itself is
    // examined. A link refuses the path; a plain file falls through to Io "open folder" with the
    // first error.
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return std::unexpected(outside(named));
    return std::unexpected(confined_io("open folder", path, io::os_error(err)));
}

}  // namespace

std::expected<platform::Fd, DriveError> open_folder(const fs::path& drive_folder) {
    // O_NOFOLLOW is left out on purpose, unlike in open_subfolder: the Drive folder itself may be
    // reached through a link.
    platform::Fd fd(::open(drive_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(confined_io("open drive folder", drive_folder, io::last_os_error()));
    return fd;
}

std::expected<std::optional<Place>, DriveError> open_place(int root, const fs::path& drive_folder,
                                                           const std::vector<std::string>& components,
                                                           std::string_view named, Parents parents) {
    // Without components there is no last name, and back() below would be undefined.
    if (components.empty()) return std::unexpected(outside(named));
    // The walk works on its own duplicate, so the caller's root stays open. For a path of one
    // component, this duplicate is the descriptor the Place gets.
    platform::Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) return std::unexpected(confined_io("open folder", drive_folder, io::last_os_error()));
    fs::path path = drive_folder;
    // Stops before the last component: {"a", "b", "c.txt"} opens a, then b inside it, and leaves
    // "c.txt" as the name, whether or not it exists.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        path /= components[i];
        auto next = open_subfolder(current.get(), components[i], path, named);
        if (!next) return std::unexpected(std::move(next).error());
        if (!*next) {
            // Existing makes nothing on disk, so callers can use it just to probe a path.
            if (parents == Parents::Existing) return std::optional<Place>{};
            // Another step may create it at the same moment: EEXIST is fine, the open checks it.
            if (::mkdirat(current.get(), components[i].c_str(), 0777) != 0 && errno != EEXIST)
                return std::unexpected(confined_io("create folder", path, io::last_os_error()));
            // mkdirat returns no descriptor, so the folder is opened by name. If a link or a plain
            // file took the name meanwhile, this open refuses it.
            next = open_subfolder(current.get(), components[i], path, named);
            if (!next) return std::unexpected(std::move(next).error());
            // The folder was removed again between the two calls. This is an error and not a
            // retry, so the loop cannot go on forever.
            if (!*next) return std::unexpected(confined_io("create folder", path, io::os_error(ENOENT)));
        }
        // The next component is looked up in this open folder, so renaming a folder already passed
        // does not divert the walk.
        current = std::move(**next);
    }
    path /= components.back();
    return std::optional<Place>(Place{std::move(current), components.back(), std::move(path)});
}

std::expected<std::optional<struct stat>, DriveError> look(const Place& place, std::string_view named) {
    struct stat st {};
    if (::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<struct stat>{};
        return std::unexpected(confined_io("stat", place.path, io::last_os_error()));
    }
    // Only links are refused. A folder or a special file is returned like a regular one, and the
    // caller has to check the type.
    if (S_ISLNK(st.st_mode)) return std::unexpected(outside(named));
    return std::optional<struct stat>(st);
}

std::expected<platform::Fd, DriveError> open_file(const Place& place) {
    // A link put here after look fails as Io, not as PathOutsideFolder. O_NOCTTY keeps a terminal
    // device from becoming the process's controlling terminal.
    platform::Fd fd(::openat(place.dir.get(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(confined_io("open for hashing", place.path, io::last_os_error()));
    return fd;
}

std::expected<void, io::Error> move_into(int from_dir, const std::string& from_name, const Place& to, bool replace) {
    // With RENAME_NOREPLACE the check for an existing target and the move are one atomic step, so
    // a file created at the last moment is not lost. The plain io::Error lets callers tell a taken
    // name from other failures.
    if (::renameat2(from_dir, from_name.c_str(), to.dir.get(), to.name.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0)
        return std::unexpected(io::last_os_error());
    // The move has happened: a failed flush must not make the caller undo or redo it.
    (void)::fsync(to.dir.get());
    return {};
}

bool same_version(const struct stat& a, const struct stat& b) {
    // A file swapped in by rename shows as another inode, and an edit in place shows in size or
    // time. The nanoseconds separate two writes within the same second.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace ostrel::drive::confined
