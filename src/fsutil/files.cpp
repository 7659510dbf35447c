#include "fsutil/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "fsutil/remove.hpp"
#include "fsutil/unique_name.hpp"
#include "identifiers/text.hpp"
#include "json/try.hpp"
#include "obs/fd_write.hpp"
#include "platform/owner_only.hpp"
#include "windows_acl/repair.hpp"

namespace ostrel::fsutil {

std::expected<void, io::Error> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(io::last_os_error());
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(io::last_os_error());
    ::unlink(from.c_str());
    return {};
}

namespace {

namespace repair = windows_acl::repair;
using repair::PrivateDescriptor;

io::Error from_error_code(const std::error_code& ec) { return io::os_error(ec.value()); }

std::expected<std::string, io::Error> read_all(const std::filesystem::path& path) {
    platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(io::last_os_error());
    return read_from(fd.get());
}

std::expected<void, io::Error> write_and_flush(int fd, std::string_view bytes) {
    if (!obs::write_all(fd, bytes) || ::fsync(fd) != 0) return std::unexpected(io::last_os_error());
    return {};
}

// The folder a write puts its temporary sibling in: none for a path that is empty or only a
// root, the current folder for a bare file name.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path) {
    if (path.empty() || !path.has_relative_path()) return std::nullopt;
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// What an ordinary write keeps of the file it replaces: its permission bits and, for a root
// process, its owner and group. A new file gets the usual mode for new files.
struct Kept {
    mode_t mode = 0666;
    bool existing = false;
    uid_t owner = 0;
    gid_t group = 0;
    // The mode is the one asked for, not the replaced file's: set exactly, new file or not.
    bool exact = false;
};

std::expected<Kept, io::Error> kept_of(const std::filesystem::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) return Kept{};
        return std::unexpected(io::last_os_error());
    }
    if (!S_ISREG(st.st_mode)) return Kept{};
    return Kept{static_cast<mode_t>(st.st_mode & 07777), true, st.st_uid, st.st_gid};
}

// The ordinary temporary file, created with the mode it ends with (the umask may narrow it,
// nothing widens it), then given the replaced file's owner and exact mode.
std::expected<platform::Fd, io::Error> create_ordinary(const std::filesystem::path& candidate, const Kept& kept) {
    platform::Fd fd(
        ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kept.mode & 0777));
    if (fd.get() < 0) return std::unexpected(io::last_os_error());
    if (!kept.existing && !kept.exact) return fd;
    const bool hand_over = kept.existing && ::geteuid() == 0;
    // The owner first: handing a file over clears its set-id bits, which the mode then restores.
    if ((hand_over && ::fchown(fd.get(), kept.owner, kept.group) != 0) || ::fchmod(fd.get(), kept.mode) != 0) {
        auto err = io::last_os_error();
        ::unlink(candidate.c_str());
        return std::unexpected(std::move(err));
    }
    return fd;
}

enum class Placement { Replace, NoReplace };

// A process killed mid-write leaves its temporary sibling behind, in whichever folder it wrote
// (a host app's folder as much as the program's own). Writing into a folder clears what is stale
// there; a folder written again and again is looked through at most once a stale age.
void sweep_stale_temporaries(const std::filesystem::path& dir) {
    static std::mutex lock;
    static std::map<std::filesystem::path, std::chrono::steady_clock::time_point> last_sweep;
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard guard(lock);
        const auto [at, inserted] = last_sweep.try_emplace(dir, now);
        if (!inserted) {
            if (now - at->second < remove::kStaleTemporaryAge) return;
            at->second = now;
        }
    }
    remove::remove_stale_temporaries(dir);
}

// Steps shared by every atomic write once the parent folder is settled: temporary sibling,
// write and flush, rename, folder flush, read-back and, for private files, the final check.
std::expected<void, io::Error> replace_atomically(const std::filesystem::path& dir, const std::filesystem::path& path,
                                                  std::string_view bytes,
                                                  const std::optional<PrivateDescriptor>& descriptor,
                                                  Placement placement = Placement::Replace,
                                                  std::optional<mode_t> exact_mode = std::nullopt) {
    Kept kept = descriptor ? Kept{} : TRY(kept_of(path));
    if (exact_mode) {
        kept.mode = *exact_mode;
        kept.exact = true;
    }
    sweep_stale_temporaries(dir);
    auto [tmp, fd] = TRY(create_with_unique_name(dir, kTemporaryPrefix, [&](const std::filesystem::path& candidate) {
        if (descriptor) return repair::create_private_file(candidate, *descriptor);
        return create_ordinary(candidate, kept);
    }));
    auto written = write_and_flush(fd.get(), bytes);
    if (written) {
        if (placement == Placement::NoReplace) written = rename_no_replace(tmp, path);
        else if (::rename(tmp.c_str(), path.c_str()) != 0) written = std::unexpected(io::last_os_error());
    }
    if (!written) {
        ::unlink(tmp.c_str());
        return written;
    }
    fd = platform::Fd();
    TRY(sync_folder(dir));
    TRY(verify_written(path, bytes));
    if (descriptor) {
        auto target = TRY(repair::open_no_follow(path));
        TRY(repair::handle_matches_private(target.get(), *descriptor));
    }
    return {};
}

}  // namespace

std::expected<void, io::Error> sync_folder(const std::filesystem::path& dir) {
    platform::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return std::unexpected(io::last_os_error());
    return {};
}

std::expected<std::filesystem::path, io::Error> follow_links(std::filesystem::path path) {
    constexpr int kMaxLinks = 40;  // the kernel's own limit
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return path;
            return std::unexpected(io::last_os_error());
        }
        if (!S_ISLNK(st.st_mode)) return path;
        std::error_code ec;
        auto target = std::filesystem::read_symlink(path, ec);
        if (ec) return std::unexpected(from_error_code(ec));
        path = target.is_absolute() ? std::move(target) : path.parent_path() / target;
    }
    return std::unexpected(io::os_error(ELOOP));
}

std::expected<std::string, io::Error> read_from(int fd) {
    // A regular file is read into a buffer of its size: a large one is neither read in hundreds
    // of small pieces nor copied again and again as the buffer grows.
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char piece[16 * 1024];
    for (;;) {
        const auto used = out.size();
        const auto spare = out.capacity() - used;
        const bool direct = spare >= sizeof piece;
        if (direct) out.resize(used + spare);
        const ssize_t n = ::read(fd, direct ? out.data() + used : piece, direct ? spare : sizeof piece);
        if (direct) out.resize(used + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io::last_os_error());
        }
        if (!direct) out.append(piece, static_cast<std::size_t>(n));
    }
}

namespace {

// A regular file of at most kMaxTextFile bytes. Opening does not wait (a FIFO would block until
// a writer came), and the read stops one byte past the cap, so a file that grows meanwhile is
// refused too.
std::expected<std::string, io::Error> read_bounded(const std::filesystem::path& path) {
    platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(io::last_os_error());
    const auto st = TRY(platform::stat_fd(fd.get()));
    if (S_ISDIR(st.st_mode)) return std::unexpected(io::os_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(io::error(io::ErrorKind::InvalidInput, "not a regular file"));
    const auto too_large = [] {
        return std::unexpected(io::error(io::ErrorKind::InvalidData,
                                         fmt::format("file is larger than {} MiB", kMaxTextFile >> 20)));
    };
    if (static_cast<std::uint64_t>(st.st_size) > kMaxTextFile) return too_large();
    std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == out.size()) {
            if (out.size() > kMaxTextFile) return too_large();
            out.resize(std::min<std::size_t>(out.size() * 2, kMaxTextFile + 1));
        }
        const ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io::last_os_error());
        }
        filled += static_cast<std::size_t>(n);
    }
    out.resize(filled);
    return out;
}

}  // namespace

std::expected<std::optional<std::string>, io::Error> read_to_string_if_exists(const std::filesystem::path& path) {
    auto bytes = read_bounded(path);
    if (!bytes) {
        if (bytes.error().os_code == ENOENT) return std::nullopt;
        return std::unexpected(std::move(bytes.error()));
    }
    if (!identifiers::is_valid_utf8(*bytes))
        return std::unexpected(io::error(io::ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    return std::move(*bytes);
}

namespace {

std::expected<void, io::Error> write_with_placement(const std::filesystem::path& path, std::string_view bytes,
                                                    WriteMode mode, Placement placement) {
    const bool is_private = mode == WriteMode::Private;
    const auto parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        const bool exists = std::filesystem::exists(parent, ec);
        if (ec) return std::unexpected(from_error_code(ec));
        if (!exists) {
            if (is_private)
                TRY(create_private_dir_all(parent));
            else if (std::filesystem::create_directories(parent, ec); ec)
                return std::unexpected(from_error_code(ec));
        }
    }
    if (is_private)
        return replace_atomically(parent.empty() ? std::filesystem::path(".") : parent, path, bytes,
                                  PrivateDescriptor{::geteuid(), false}, placement);
    const auto target = TRY(follow_links(path));
    const auto dir = parent_folder(target);
    if (!dir) return std::unexpected(io::os_error(ENOENT));
    return replace_atomically(*dir, target, bytes, std::nullopt, placement);
}

}  // namespace

std::expected<void, io::Error> write_atomic_with_mode(const std::filesystem::path& path, std::string_view bytes,
                                                      WriteMode mode) {
    return write_with_placement(path, bytes, mode, Placement::Replace);
}

std::expected<void, io::Error> create_private_file_no_replace(const std::filesystem::path& path,
                                                              std::string_view bytes) {
    return write_with_placement(path, bytes, WriteMode::Private, Placement::NoReplace);
}

std::expected<void, io::Error> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    return write_atomic_with_mode(path, bytes, WriteMode::Ordinary);
}

std::expected<void, io::Error> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    return write_atomic_with_mode(path, bytes, WriteMode::Private);
}

namespace {

// Whether `path` is a regular file private to the current user holding exactly `bytes`; a link,
// another owner, a wider mode or a failure to tell all count as not.
bool private_file_holds(const std::filesystem::path& path, std::string_view bytes) {
    const platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) != bytes.size())
        return false;
    if (!repair::handle_matches_private(fd.get(), PrivateDescriptor{::geteuid(), false})) return false;
    const auto held = read_from(fd.get());
    return held && *held == bytes;
}

}  // namespace

std::expected<void, io::Error> write_file_atomic_with_permissions(const std::filesystem::path& path,
                                                                  std::string_view bytes, unsigned permissions) {
    const auto target = TRY(follow_links(path));
    const auto dir = parent_folder(target);
    if (!dir) return std::unexpected(io::os_error(ENOENT));
    return replace_atomically(*dir, target, bytes, std::nullopt, Placement::Replace,
                              static_cast<mode_t>(permissions & 07777));
}

std::expected<void, io::Error> write_file_atomic_if_changed(const std::filesystem::path& path, std::string_view bytes) {
    // Only a regular file of the same size is read: never a FIFO or device someone left there.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == bytes.size())
        if (const auto held = read_all(path); held && *held == bytes) return {};
    return write_file_atomic(path, bytes);
}

std::expected<void, io::Error> write_private_file_if_changed(const std::filesystem::path& path,
                                                             std::string_view bytes) {
    if (private_file_holds(path, bytes)) return {};
    return write_private_file(path, bytes);
}

std::expected<void, io::Error> write_private_file_for(const std::filesystem::path& path, std::string_view bytes,
                                                      std::string_view reader_sid) {
    const auto dir = parent_folder(path);
    if (!dir) return std::unexpected(io::other("private file has no parent"));
    const auto descriptor = TRY(repair::private_sddl(reader_sid, false));
    return replace_atomically(*dir, path, bytes, descriptor);
}

std::expected<void, io::Error> create_private_dir_all(const std::filesystem::path& path) {
    std::error_code ec;
    if (const auto parent = path.parent_path(); !parent.empty() && parent != path)
        if (std::filesystem::create_directories(parent, ec); ec) return std::unexpected(from_error_code(ec));
    // The leaf is made 0700 from the start; an existing one is checked below.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io::last_os_error());

    const PrivateDescriptor descriptor{::geteuid(), true};
    auto open_folder = [&]() -> std::expected<platform::Fd, io::Error> {
        auto fd = TRY(repair::open_no_follow(path));
        if (!S_ISDIR(TRY(platform::stat_fd(fd.get())).st_mode)) return std::unexpected(io::os_error(ENOTDIR));
        return fd;
    };
    if (repair::handle_matches_private(TRY(open_folder()).get(), descriptor)) return {};

    // One folder change at a time within the process; the check above, which usually finds
    // the folder private already, runs without the lock.
    static std::mutex lock;
    std::lock_guard guard(lock);
    auto fd = TRY(open_folder());
    if (repair::handle_matches_private(fd.get(), descriptor)) return {};
    TRY(platform::make_owner_only(fd.get(), descriptor));
    return repair::handle_matches_private(fd.get(), descriptor);
}

std::expected<void, io::Error> verify_written(const std::filesystem::path& path, std::string_view expected) {
    if (TRY(read_all(path)) != expected)
        return std::unexpected(io::other(fmt::format("{}: contents did not match the requested write", path.string())));
    return {};
}

std::expected<void, io::Error> remove_file_if_exists(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        const auto cause = io::last_os_error();
        return std::unexpected(cause.with_message(fmt::format("remove {}: {}", path.string(), cause.message)));
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return std::unexpected(io::other(fmt::format("{} still exists after deletion", path.string())));
    if (errno != ENOENT) return std::unexpected(io::last_os_error());
    return {};
}

}  // namespace ostrel::fsutil
