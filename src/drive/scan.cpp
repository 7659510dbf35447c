/*
 * Walks the Drive folder and works out which of its files differ from the saved drive state. In
 * local_changes, list_files_noting fills a list through the recursive scan_below and sorts it;
 * each file is then compared with its entry by size and time, and by hash only where those differ.
 * scan_dir enters the same walk at a subfolder, with a prefix that keeps the paths relative to the
 * Drive folder. The walk appends to the caller's vector, so a failed scan_dir can leave part of a
 * listing there.
 */
#include "drive/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "fsutil/remove.hpp"
#include "identifiers/text.hpp"
#include "json/try.hpp"
#include "obs/event.hpp"

namespace ostrel::drive::scan {

namespace fs = std::filesystem;

namespace {

constexpr auto target = "nimbrel_ostrel::drive::scan";

DriveError scan_io(std::string context, const fs::path& path, io::Error source) {
    return DriveError{DriveError::Io{std::move(context), path, std::move(source)}};
}

// Closes the directory stream on each way out of scan_below. It needs a stream that did open: the
// destructor hands the pointer to closedir unchecked.
class ListedDir {
public:
    explicit ListedDir(DIR* dir) : dir_(dir) {}
    ListedDir(const ListedDir&) = delete;
    ListedDir& operator=(const ListedDir&) = delete;
    ~ListedDir() { ::closedir(dir_); }
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

// `dir` is `prefix` inside the Drive folder ("" for the folder itself, else ending in "/").
// `temporaries`, when given, collects the atomic writer's temporary files met on the way.
std::expected<void, DriveError> scan_below(const fs::path& dir, const std::string& prefix, std::vector<LocalFile>& out,
                                           std::vector<fs::path>* temporaries) {
    DIR* opened = ::opendir(dir.c_str());
    if (!opened) return std::unexpected(scan_io("list", dir, io::last_os_error()));
    const ListedDir listing(opened);
    // This descriptor belongs to the stream: it is valid while `listing` lives and must not be
    // closed on its own.
    const int dir_fd = ::dirfd(listing.get());
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared before each call because the work on the previous entry may have set it.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0) return std::unexpected(scan_io("list", dir, io::last_os_error()));
            return {};
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!identifiers::is_valid_utf8(name)) {
            LOG_WARN(target, "drive skips a file whose name is not UTF-8", {"dir", dir.string()});
            continue;
        }
        // Judged before the type is known, so an ignored folder is not entered: nothing below
        // ".git" is listed, nor are temporary files in there noted.
        if (is_ignored_name(name)) {
            if (temporaries && fsutil::remove::is_temporary_name(name)) temporaries->push_back(dir / entry->d_name);
            continue;
        }

        auto type = entry->d_type;
        struct stat info {};
        bool have_info = false;
        // A regular file needs the call for its size and time, and DT_UNKNOWN because some file
        // systems do not report a type. With AT_SYMLINK_NOFOLLOW a link comes out as neither
        // folder nor file and is dropped below.
        if (type == DT_UNKNOWN || type == DT_REG) {
            if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(scan_io("stat", dir / entry->d_name, io::last_os_error()));
            have_info = true;
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            // Prefix "a/" and folder "b" give "a/b/", so a file "c" in it is listed as "a/b/c".
            // This folder's stream stays open meanwhile, one descriptor per level of depth.
            TRY(scan_below(dir / entry->d_name, prefix + std::string(name) + "/", out, temporaries));
            continue;
        }
        // Links are never followed; pipes, sockets and devices are no documents (reading a
        // pipe would stall the pass).
        if (type != DT_REG || !have_info) continue;
        const auto stat = file_stat_of(info);
        out.push_back(LocalFile{prefix + std::string(name), dir / entry->d_name, stat.mtime_unix, stat.size});
    }
}

}  // namespace

// The nanoseconds are dropped, so two writes within one second look alike; recorded_mtime exists
// to cover that.
FileStat file_stat_of(const struct stat& info) {
    return FileStat{std::max<std::int64_t>(info.st_mtim.tv_sec, 0), static_cast<std::uint64_t>(info.st_size)};
}

bool is_ignored_name(std::string_view name) {
    std::string lower(name);
    // Lower-cased by hand to be independent of the locale and to leave the bytes of multi-byte
    // UTF-8 characters alone. "Report.TMP" is ignored, while "tmp" and "a.tmp.txt" are kept.
    std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    if (lower.starts_with('.') || lower.starts_with("~$") || lower.ends_with('~')) return true;
    const auto dot = lower.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string_view extension = std::string_view(lower).substr(dot + 1);
    return extension == "tmp" || extension == "crdownload";
}

// Compares whole components as text, without touching the disk. For the folder "/d/Drive",
// "/d/Drive/a/b.txt" gives "a/b.txt", "/d/Drive2/x" fails at the second name, and the folder
// itself gives none because nothing remains.
std::optional<std::string> relative_path(const fs::path& drive_folder, const fs::path& path) {
    auto folder_it = drive_folder.begin();
    auto path_it = path.begin();
    for (; folder_it != drive_folder.end(); ++folder_it) {
        // A trailing separator shows up as an empty last component.
        if (folder_it->empty() && std::next(folder_it) == drive_folder.end()) break;
        if (path_it == path.end() || *path_it != *folder_it) return std::nullopt;
        ++path_it;
    }
    std::string relative;
    for (; path_it != path.end(); ++path_it) {
        const auto& component = path_it->native();
        if (component.empty() || component == "." || component == ".." || component == "/" ||
            !identifiers::is_valid_utf8(component))
            return std::nullopt;
        if (!relative.empty()) relative += '/';
        relative += component;
    }
    if (relative.empty()) return std::nullopt;
    return relative;
}

// The type is not checked, so a folder or a link yields a FileStat too; a missing file is an
// error, not an empty result.
std::expected<FileStat, DriveError> stat_file(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(scan_io("stat", path, io::last_os_error()));
    return file_stat_of(info);
}

std::expected<void, DriveError> scan_dir(const fs::path& dir, const fs::path& drive_folder, std::vector<LocalFile>& out) {
    std::string prefix;
    if (dir != drive_folder) {
        auto relative = relative_path(drive_folder, dir);
        // A folder outside the Drive folder holds nothing of the drive.
        if (!relative) return {};
        prefix = std::move(*relative) + "/";
    }
    // Temporary files are not collected here, and the appended files stay in the order of the
    // walk, unsorted.
    return scan_below(dir, prefix, out, nullptr);
}

std::expected<std::vector<LocalFile>, DriveError> list_files(const fs::path& drive_folder) {
    return list_files_noting(drive_folder, nullptr);
}

std::expected<std::vector<LocalFile>, DriveError> list_files_noting(const fs::path& drive_folder,
                                                                    std::vector<fs::path>* temporaries) {
    std::vector<LocalFile> files;
    std::error_code ec;
    // With the error code given, a missing folder or a failed check does not throw but counts as
    // an empty drive.
    if (!fs::is_directory(drive_folder, ec)) return files;
    TRY(scan_below(drive_folder, "", files, temporaries));
    // The directory order is arbitrary, and the whole path is compared: "a-b" comes before "a/b"
    // because "-" sorts below "/".
    std::ranges::stable_sort(files, {}, &LocalFile::rel_path);
    return files;
}

std::expected<LocalChanges, DriveError> local_changes(const fs::path& drive_folder, const run::DriveState& state,
                                                      const Hasher& hasher) {
    LocalChanges changes;
    auto files = TRY(list_files_noting(drive_folder, &changes.temporaries));
    for (auto& file : files) {
        const auto found = state.entries.find(file.rel_path);
        const run::DriveEntryState* saved = found == state.entries.end() ? nullptr : &found->second;
        // An entry recorded with time 0 fails this test for a file with a present-day time, which
        // forces the hash.
        if (saved && saved->size == file.size && saved->mtime_unix == file.mtime_unix) continue;
        auto digest = TRY(hasher(file.abs_path));
        if (saved && saved->sha256.str() == digest.sha256) {
            changes.settled.push_back(std::move(file));
            continue;
        }
        // The saved entry is copied, so the result does not depend on `state` staying alive or
        // unchanged.
        changes.changed.push_back(ChangedFile{std::move(file), std::move(digest.sha256),
                                              saved ? std::optional(*saved) : std::nullopt});
    }
    return changes;
}

std::int64_t recorded_mtime(const FileStat& stat, std::chrono::system_clock::time_point now) {
    const auto second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    // At 1000.7 the second is 1000: a time of 999 is kept, while 1000 gives 0, as does 1005 from a
    // clock running ahead.
    return stat.mtime_unix >= second ? 0 : stat.mtime_unix;
}

}  // namespace ostrel::drive::scan
