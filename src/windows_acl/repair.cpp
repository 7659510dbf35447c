/*
 * Makes files private to one owner and hands folder trees to a user, with owner and mode in the
 * role of an access list. private_sddl turns a SID into a descriptor, and check() compares a stat
 * result with it. The functions that change something compare again afterwards, so success means
 * the wanted state was read back from the file. Checks and changes run on an open handle instead
 * of the path, so the entry inspected is the entry changed. reassign_tree hands over the top
 * folder, then reassign_below recurses through the rest, both by way of reassign_owner.
 */
#include "windows_acl/repair.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "json/try.hpp"
#include "obs/event.hpp"
#include "platform/user.hpp"
#include "sysproc.hpp"

namespace ostrel::windows_acl::repair {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::windows_acl::repair";

io::Error link_refused(const std::filesystem::path& path) {
    return io::other(fmt::format("private path {} is a link", path.string()));
}

// Differs leaves the switch for the return at the end, so a result outside the listed ones would
// be refused as well, not accepted.
std::expected<void, io::Error> check(const struct stat& st, const PrivateDescriptor& descriptor) {
    switch (platform::compare(st, descriptor)) {
        case platform::OwnerOnlyMismatch::None: return {};
        case platform::OwnerOnlyMismatch::OpenToOthers:
            return std::unexpected(io::other("private file has absent or inheritable DACL"));
        case platform::OwnerOnlyMismatch::Differs: break;
    }
    return std::unexpected(io::other("DACL did not match the expected protected descriptor"));
}

std::string describe(const struct stat& st) {
    return fmt::format("sddl {} (this process: {})", owner_sddl(st.st_uid, st.st_mode), sysproc::current_user_sid());
}

// Reassigns everything below the open folder `dir` (shown as `shown`).
std::expected<void, io::Error> reassign_below(const Owner& owner, int dir, const std::filesystem::path& shown) {
    for (const auto& name : TRY(platform::list_dir(dir))) {
        const auto child_shown = shown / name;
        // The child is opened once, relative to its parent's descriptor, and its kind, owner and
        // mode are handled through that handle. Renaming the entry during the walk therefore does
        // not redirect the change.
        auto entry = TRY(platform::open_path(dir, name));
        const auto st = TRY(platform::stat_fd(entry.get()));
        if (S_ISDIR(st.st_mode)) {
            TRY(reassign_owner(owner, true, entry.get(), child_shown));
            // An O_PATH handle cannot be listed, so "." is opened relative to it. That gives a
            // readable descriptor of the very folder just handed over, without looking its name up
            // again.
            auto listing = TRY(platform::open_dir(entry.get(), "."));
            TRY(reassign_below(owner, listing.get(), child_shown));
        } else if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
            TRY(reassign_owner(owner, false, entry.get(), child_shown));
        } else {
            LOG_DEBUG(kTarget, "left an entry that is not a private file or folder as it is", {"path", child_shown});
        }
    }
    return {};
}

}  // namespace

std::string owner_sddl(uid_t owner, mode_t mode) {
    // The mask drops the file type and keeps the special bits: a regular file's st_mode of 0100600
    // prints as "mode 0600", a set-user-ID one of 0104755 as "mode 4755".
    return fmt::format("O:{} mode {:04o}", platform::user_sid(owner), mode & 07777);
}

std::expected<PrivateDescriptor, io::Error> private_sddl(std::string_view sid, bool folder) {
    const auto invalid = std::unexpected(io::other("invalid private-file reader SID"));
    // The uid is the last part; only the exact text user_sid gives for it names a user (no
    // other authority, no sign, no leading zeros), and never the "no uid" value.
    const auto digits = sid.substr(sid.rfind('-') + 1);
    std::uint32_t uid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
    // Turning the uid back into a SID catches what the number parser lets through: "S-1-22-1-1000"
    // gives 1000 and the same text again, while "S-1-22-1-01000" also gives 1000 but differs from
    // it. The largest 32-bit value is excluded because chown takes it as "leave the owner
    // unchanged".
    if (ec != std::errc{} || end != digits.data() + digits.size() || uid == std::numeric_limits<std::uint32_t>::max() ||
        platform::user_sid(uid) != sid)
        return invalid;
    return PrivateDescriptor{static_cast<uid_t>(uid), folder};
}

std::expected<platform::Fd, io::Error> open_no_follow(const std::filesystem::path& path) {
    auto fd = TRY(platform::open_path(AT_FDCWD, path));
    if (S_ISLNK(TRY(platform::stat_fd(fd.get())).st_mode)) return std::unexpected(link_refused(path));
    return fd;
}

std::expected<platform::Fd, io::Error> create_private_file(const std::filesystem::path& path,
                                                           const PrivateDescriptor& descriptor) {
    auto fd = TRY(platform::create_owner_only(path, descriptor.owner));
    // A new file that fails the comparison is unlinked before the error is returned, so no file
    // with the wrong access stays behind under this name.
    if (auto matched = handle_matches_private(fd.get(), descriptor); !matched) {
        ::unlink(path.c_str());
        return std::unexpected(matched.error());
    }
    return fd;
}

std::expected<void, io::Error> handle_matches_private(int fd, const PrivateDescriptor& descriptor) {
    return check(TRY(platform::stat_fd(fd)), descriptor);
}

std::expected<void, io::Error> dacl_matches_sddl(const std::filesystem::path& path,
                                                 const PrivateDescriptor& descriptor) {
    auto fd = TRY(open_no_follow(path));
    return handle_matches_private(fd.get(), descriptor);
}

std::expected<void, io::Error> apply_sddl(const std::filesystem::path& path, const PrivateDescriptor& descriptor) {
    auto fd = TRY(open_no_follow(path));
    // Only a match returns early. A mismatch or a failed stat is dropped here, and the comparison
    // after the change decides the result.
    if (handle_matches_private(fd.get(), descriptor)) return {};
    TRY(platform::make_owner_only(fd.get(), descriptor));
    return handle_matches_private(fd.get(), descriptor);
}

std::expected<std::string, io::Error> describe_acl(const std::filesystem::path& path) {
    auto fd = TRY(platform::open_path(AT_FDCWD, path));
    return describe(TRY(platform::stat_fd(fd.get())));
}

std::expected<std::string, io::Error> file_owner_sid(const std::filesystem::path& path) {
    auto fd = TRY(platform::open_path(AT_FDCWD, path));
    return platform::user_sid(TRY(platform::stat_fd(fd.get())).st_uid);
}

io::Error step_error(std::string_view step, const io::Error& cause) {
    return cause.with_message(fmt::format("repair private file: {}: {}", step, cause.message));
}

std::expected<void, io::Error> repair_private_file(const std::filesystem::path& path, std::string_view expected_sid) {
    // Taken before anything changes, because the old state appears in the final log entry. A
    // failure here does not stop the repair; its message goes into the log in angle brackets.
    auto before = describe_acl(path);
    const std::string before_text = before ? *before : fmt::format("<{}>", before.error().message);

    // From here on one handle serves the kind check, the owner check, the change and the
    // verification.
    auto fd = platform::open_path(AT_FDCWD, path);
    if (!fd) return std::unexpected(step_error("check attributes", fd.error()));
    auto st = platform::stat_fd(fd->get());
    if (!st) return std::unexpected(step_error("check attributes", st.error()));
    if (S_ISLNK(st->st_mode)) return std::unexpected(step_error("check attributes", link_refused(path)));
    if (!S_ISREG(st->st_mode))
        return std::unexpected(step_error(
            "check attributes", io::other(fmt::format("private path {} is not a regular file", path.string()))));

    const auto owner = platform::user_sid(st->st_uid);
    // This must come before make_owner_only: a process with enough privilege could otherwise take
    // the file from its real owner instead of refusing.
    if (owner != expected_sid)
        return std::unexpected(
            io::error(io::ErrorKind::PermissionDenied,
                      fmt::format("{} is owned by {}, not this user ({}); it cannot be repaired from this account",
                                  path.string(), owner, expected_sid)));

    auto descriptor = private_sddl(expected_sid, false);
    if (!descriptor) return std::unexpected(step_error("set DACL", descriptor.error()));
    if (auto set = platform::make_owner_only(fd->get(), *descriptor); !set)
        return std::unexpected(step_error("set DACL", set.error()));
    if (auto verified = handle_matches_private(fd->get(), *descriptor); !verified)
        return std::unexpected(step_error("verify DACL", verified.error()));

    // The change is already verified, so a failing stat here only alters the log text, not the
    // result.
    auto after = platform::stat_fd(fd->get());
    LOG_WARN(kTarget, "repaired the access control list of a private file this user owns", {"path", path},
             {"before", before_text}, {"after", after ? describe(*after) : after.error().message});
    return {};
}

std::expected<void, io::Error> reassign_owner(const Owner& owner, bool folder, int fd,
                                              const std::filesystem::path& shown) {
    if (S_ISLNK(TRY(platform::stat_fd(fd)).st_mode)) return std::unexpected(link_refused(shown));
    const PrivateDescriptor descriptor{owner.uid, folder};
    TRY(platform::make_owner_only(fd, descriptor));
    const auto st = TRY(platform::stat_fd(fd));
    // Checked ahead of the general comparison, which would report a wrong owner only as a
    // descriptor mismatch and not name the path and the SID.
    if (st.st_uid != owner.uid)
        return std::unexpected(io::other(fmt::format("{} owner did not change to {}", shown.string(), owner.sid)));
    return check(st, descriptor);
}

std::expected<void, io::Error> reassign_tree(const Owner& owner, const std::filesystem::path& folder) {
    auto dir = platform::open_dir_without_links(folder);
    if (!dir) {
        // With links refused, ELOOP is what the system reports for a link in the path, so it is
        // reworded as the link refusal; other errors keep their own text.
        auto cause = dir.error().os_code == ELOOP ? link_refused(folder) : dir.error();
        return std::unexpected(step_error("reassign directory", cause));
    }
    if (auto done = reassign_owner(owner, true, dir->get(), folder); !done)
        return std::unexpected(step_error("reassign directory", done.error()));
    // The walk stops at the first failure, and entries handed over before it keep their new owner.
    // A later run can start over, since giving an entry to the owner it already has ends in the
    // same state.
    if (auto done = reassign_below(owner, dir->get(), folder); !done)
        return std::unexpected(step_error("reassign child", done.error()));
    LOG_WARN(kTarget, "reassigned the configuration directory and its files to the requesting account",
             {"path", folder}, {"owner", owner.sid});
    return {};
}

}  // namespace ostrel::windows_acl::repair
