/*
 * Swaps a staged build into the executable's place with POSIX calls and clears the leftover at a
 * later start. swap_binary works in a fixed order: drop the stale ".old", write and sync ".new"
 * beside the executable, keep the current bytes as ".old", then rename ".new" over the executable.
 * The steps before the rename leave the executable's name alone, so a failure there needs no
 * rollback of the executable itself. finish_pending_swap deletes the ".old" that a successful swap
 * leaves.
 */
#include "update/install/windows.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fsutil/remove.hpp"
#include "obs/event.hpp"
#include "update/install.hpp"

namespace ostrel::update::install::windows {

namespace fs = std::filesystem;

namespace {

constexpr auto target = "nimbrel_ostrel::update::install::windows";

UpdateError io_error(const fs::path& path, int errnum) { return UpdateError{UpdateError::Io{path, io::os_error(errnum)}}; }

// fsync of an open descriptor or of a path opened read-only; the errno of the failure, or 0.
int sync_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return errno;
    // errno is read before close, which could overwrite it.
    const int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// E.new: the staged bytes with E's mode, on disk before anything names it E.
std::expected<void, UpdateError> prepare_new(const fs::path& staged, const fs::path& fresh, mode_t mode) {
    std::error_code ec;
    // A ".new" left by an interrupted swap is overwritten. The later steps run only while `ec` is
    // clear, so the first error is the one returned.
    fs::copy_file(staged, fresh, fs::copy_options::overwrite_existing, ec);
    if (!ec && ::chmod(fresh.c_str(), mode) != 0) ec = std::error_code(errno, std::generic_category());
    if (!ec) {
        if (const int error = sync_path(fresh, O_RDONLY)) ec = std::error_code(error, std::generic_category());
    }
    if (!ec) {
        // Syncing the file does not make its directory entry durable; the folder needs an fsync of
        // its own.
        if (const int error = sync_path(folder_of(fresh), O_RDONLY | O_DIRECTORY))
            ec = std::error_code(error, std::generic_category());
    }
    if (!ec) return {};
    fsutil::remove::remove_leftover_file(fresh);
    return std::unexpected(io_error(fresh, ec.value()));
}

// E.old as the previous bytes while E keeps them too.
std::error_code keep_previous(const fs::path& executable, const fs::path& old) {
    // link fails when `old` exists, hence the removal at the start of swap_binary. A hard link
    // shares the inode, and the later rename only repoints the executable's name, so `old` keeps
    // the previous bytes.
    if (::link(executable.c_str(), old.c_str()) == 0) return {};
    std::error_code ec;
    fs::copy_file(executable, old, fs::copy_options::overwrite_existing, ec);
    return ec;
}

}  // namespace

std::error_code rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return std::error_code(errno, std::generic_category());
}

std::expected<fs::path, UpdateError> swap_binary(const fs::path& staged, const fs::path& executable,
                                                 const Rename& rename) {
    const auto old = old_path(executable);
    std::error_code ec;
    // remove reports no error for a missing file, so a first swap passes here.
    if (fs::remove(old, ec); ec) return std::unexpected(io_error(old, ec.value()));

    struct stat current {};
    if (::stat(executable.c_str(), &current) != 0) return std::unexpected(io_error(executable, errno));
    auto fresh = executable;
    fresh += ".new";
    // The mask keeps the permission, set-ID and sticky bits and drops the file type: 0100755
    // becomes 0755.
    if (auto prepared = prepare_new(staged, fresh, current.st_mode & 07777); !prepared)
        return std::unexpected(std::move(prepared.error()));

    if (auto kept = keep_previous(executable, old)) {
        fsutil::remove::remove_leftover_file(fresh);
        return std::unexpected(io_error(executable, kept.value()));
    }
    // `fresh` lies in the executable's own folder, so the rename stays on one file system and
    // replaces the name in one step. The folder sync after it has its result dropped because the
    // swap has already taken effect.
    if (auto failed = rename(fresh, executable)) {
        fsutil::remove::remove_leftover_file(fresh);
        fsutil::remove::remove_leftover_file(old);
        return std::unexpected(io_error(executable, failed.value()));
    }
    (void)sync_path(folder_of(executable), O_RDONLY | O_DIRECTORY);
    LOG_INFO(target, "update: binary replaced", {"path", executable.string()});
    return executable;
}

void finish_pending_swap() {
    if (auto self = locate_current_exe()) finish_pending_swap(*self);
}

void finish_pending_swap(const fs::path& executable) {
    const auto old = old_path(executable);
    std::error_code ec;
    // True means removed; false with an error is logged; false without one means there was no
    // ".old", and nothing is logged.
    if (fs::remove(old, ec)) {
        LOG_INFO(target, "update: removed previous binary", {"path", old.string()});
    } else if (ec) {
        LOG_DEBUG(target, "update: previous binary still locked; will retry next start",
                  {"error", io::os_error(ec.value()).text()}, {"path", old.string()});
    }
}

}  // namespace ostrel::update::install::windows
