/*
 * Clears entries out of a folder other accounts can write to, working from held descriptors and
 * single names. take_out unlinks what it can and moves a folder into the quarantine that
 * open_quarantine prepared. empty_quarantine later hands entries that are old enough to
 * remove_tree_at, which deletes them from the bottom up.
 */
#include "install/policy_writer/inbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "fsutil/unique_name.hpp"
#include "obs/event.hpp"

namespace ostrel::install::policy_writer::inbox {

namespace {

constexpr std::string_view kTarget = "ostrel::policy_writer";

}  // namespace

std::expected<void, io::Error> remove_tree_at(int dir_fd, const std::string& name, int depth) {
    // Unlinking first settles the entry's type and removes it in one call, so nothing can be
    // swapped between a check and the removal. Linux answers EISDIR for a folder, and only that
    // goes on to the walk.
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR) return std::unexpected(io::last_os_error());
    // The first call has depth 0, so folders at depths 0 to 63 are entered and one at 64 is
    // refused. Each level keeps a descriptor open as well as a stack frame.
    if (depth >= kMaxDepth) return std::unexpected(io::error(io::ErrorKind::Other, "folders nested too deep"));
    auto dir = platform::open_dir(dir_fd, name);
    if (!dir) return std::unexpected(dir.error());
    auto names = platform::list_dir(dir->get());
    if (!names) return std::unexpected(names.error());
    for (const auto& inner : *names)
        if (auto removed = remove_tree_at(dir->get(), inner, depth + 1); !removed) return removed;
    // An entry added since the listing makes this fail with ENOTEMPTY, which is returned and not
    // retried.
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    return std::unexpected(io::last_os_error());
}

std::expected<platform::Fd, io::Error> open_quarantine(int root_fd) {
    const std::string name(kQuarantineName);
    // EEXIST says only that the name is taken, perhaps by a file or a link; the open and the
    // checks on its descriptor decide whether it will do.
    if (::mkdirat(root_fd, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io::last_os_error());
    auto dir = platform::open_dir(root_fd, name);
    if (!dir) return std::unexpected(dir.error());
    const auto st = platform::stat_fd(dir->get());
    if (!st) return std::unexpected(st.error());
    if (st->st_uid != 0) return std::unexpected(io::error(io::ErrorKind::PermissionDenied, "quarantine is not root's"));
    // The umask can narrow the mode given to mkdirat, and an older folder may have another one.
    // The mask 07777 also catches special bits, so 02700 is reset to 0700.
    if ((st->st_mode & 07777) != 0700 && ::fchmod(dir->get(), 0700) != 0) return std::unexpected(io::last_os_error());
    return std::move(*dir);
}

std::expected<bool, io::Error> take_out(int inbox_fd, int quarantine_fd, std::string_view name) {
    const std::string entry(name);
    if (::unlinkat(inbox_fd, entry.c_str(), 0) == 0 || errno == ENOENT) return false;
    if (errno != EISDIR) return std::unexpected(io::last_os_error());
    auto moved = fsutil::create_with_unique_name(
        std::filesystem::path(), "entry-", [&](const std::filesystem::path& fresh) -> std::expected<void, io::Error> {
            // Both folders must be on one filesystem, or this fails with EXDEV. RENAME_NOREPLACE
            // matters because a plain rename would silently replace an empty folder of the same
            // name.
            if (::renameat2(inbox_fd, entry.c_str(), quarantine_fd, fresh.c_str(), RENAME_NOREPLACE) == 0) return {};
            return std::unexpected(io::last_os_error());
        });
    if (!moved) {
        // The entry vanished between the unlink and the rename, which counts as gone.
        if (moved.error().os_code == ENOENT) return false;
        return std::unexpected(moved.error());
    }
    return true;
}

void empty_quarantine(int quarantine_fd, std::chrono::seconds age) {
    auto listing = platform::open_dir(quarantine_fd, ".");
    if (!listing) return;
    const auto names = platform::list_dir(listing->get());
    if (!names) return;
    const std::time_t now = std::time(nullptr);
    for (const auto& name : *names) {
        struct stat st {};
        if (::fstatat(quarantine_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // The change time is used because, unlike the modification time, it cannot be set at will
        // through utimensat. With 24 hours, an entry changed 86,399 seconds ago stays and one of
        // 86,400 goes.
        if (now - st.st_ctime < age.count()) continue;
        if (auto removed = remove_tree_at(quarantine_fd, name); !removed)
            LOG_WARN(kTarget, "quarantined inbox entry was not removed", {"entry", name},
                     {"error", removed.error().text()});
    }
}

}  // namespace ostrel::install::policy_writer::inbox
