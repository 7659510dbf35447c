/*
 * Brings the Drive folder in line with the gateway: it writes head revisions, moves files to the
 * trash and follows renames. pull_entry is the main path: examine_local decides whether a download
 * is needed, fetch_blob gets it, and place_head puts it in place or hands both sides to
 * conflict::keep_both. Gateway paths pass safe_components before any disk access, and files are
 * then reached through confined places opened from the Drive folder. record_entry changes the
 * state in memory only, so saving after a plain pull is left to the caller.
 */
#include "drive/pull.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "drive/hash.hpp"
#include "drive/scan.hpp"
#include "json/try.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::drive::pull {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Trashing the same path twice within one millisecond takes the next stamp; this many tries.
constexpr int kTrashStampAttempts = 100;

DriveError pull_refusal(std::string_view path) { return DriveError{DriveError::PathOutsideFolder{std::string(path)}}; }

DriveError pull_io(std::string context, fs::path path, io::Error source) {
    return DriveError{DriveError::Io{std::move(context), std::move(path), std::move(source)}};
}

// What the local file was before the download.
struct LocalBefore {
    // UpToDate needs no work, Adopted means the right bytes were already there and only the entry
    // was written, and NeedsHead asks for the download.
    enum class Verdict { UpToDate, Adopted, NeedsHead } verdict = Verdict::NeedsHead;
    std::optional<struct stat> seen;  // the file that was hashed; none when there was none
    // Stays empty when there was no file, and also for UpToDate, where nothing is hashed.
    std::string sha256;
};

// Tries the cheap answer first: a file that exists and a saved entry with the head's revision and
// digest. Only otherwise is the file hashed. It can change the state even when no download
// follows.
std::expected<LocalBefore, DriveError> examine_local(const PassContext& context, run::DriveState& state,
                                                     const PullItem& item, const std::vector<std::string>& components) {
    const auto root = TRY(confined::open_folder(context.drive_folder));
    const auto place =
        TRY(confined::open_place(root.get(), context.drive_folder, components, item.path, confined::Parents::Existing));
    std::optional<struct stat> seen;
    // No place means a parent folder is missing, which is treated like a missing file.
    if (place) seen = TRY(confined::look(*place, item.path));
    const auto saved = state.entries.find(item.path);
    if (seen && saved != state.entries.end() && saved->second.revision_id == item.head_revision_id &&
        saved->second.sha256 == item.content_sha256) {
        // A file this device created learns its document id only here, from the feed.
        saved->second.document_id = item.document_id;
        // This verdict rests on the saved entry, not on the file's bytes, so a local edit made
        // since that revision is left untouched.
        return LocalBefore{LocalBefore::Verdict::UpToDate, seen, {}};
    }
    if (!seen) return LocalBefore{};
    const auto file = TRY(confined::open_file(*place));
    struct stat opened {};
    // Stats the open descriptor rather than the name, so metadata and digest belong to the same
    // file even if another is renamed over it.
    if (::fstat(file.get(), &opened) != 0) return std::unexpected(pull_io("stat", place->path, io::last_os_error()));
    auto digest = TRY(hash::hash_descriptor(file.get(), place->path));
    if (digest.sha256 == item.content_sha256.str()) {
        TRY(record_entry(state, *place, item));
        return LocalBefore{LocalBefore::Verdict::Adopted, opened, std::move(digest.sha256)};
    }
    return LocalBefore{LocalBefore::Verdict::NeedsHead, opened, std::move(digest.sha256)};
}

// True when the file now at `place` holds other content than the one hashed before the
// download: metadata that moved is confirmed by hashing again.
std::expected<bool, DriveError> edited_since(const confined::Place& place, const struct stat& now,
                                             const LocalBefore& before) {
    // Requires before.seen to be set. Matching metadata settles the question without reading the
    // file.
    if (confined::same_version(*before.seen, now)) return false;
    const auto file = TRY(confined::open_file(place));
    const auto digest = TRY(hash::hash_descriptor(file.get(), place.path));
    // A file merely touched, or saved again with the same bytes, does not count as edited.
    return digest.sha256 != before.sha256;
}

// The head replacing a file keeps that file's permissions.
std::expected<void, DriveError> keep_permissions(int root, const fs::path& head_file, mode_t mode) {
    // Opened by bare name under the root, which works because the download lies directly in the
    // Drive folder.
    const platform::Fd file(::openat(root, head_file.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // The mask removes the file type bits and keeps the permission bits: 0100644 becomes 0644.
    if (file.get() < 0 || ::fchmod(file.get(), mode & 07777) != 0)
        return std::unexpected(pull_io("verified write", head_file, io::last_os_error()));
    return {};
}

// Replaces the local file only when its content is known to be synced; every other case goes to
// keep_both, which preserves the local side. The tally grows only after the head is in place.
std::expected<void, DriveError> place_head(const PassContext& context, run::DriveState& state, const PullItem& item,
                                           const std::vector<std::string>& components, const LocalBefore& before,
                                           const fs::path& head_file, PullTally& tally) {
    const auto root = TRY(confined::open_folder(context.drive_folder));
    const auto saved = state.entries.find(item.path);
    // If the entry holds digest A and the file hashed to A, the head may replace it. If the file
    // hashed to B, or has no entry at all, it holds work the gateway may lack.
    const bool nothing_unsynced =
        !before.seen || (saved != state.entries.end() && saved->second.sha256.str() == before.sha256);
    if (nothing_unsynced) {
        // Walked again after the download: a link swapped in meanwhile is refused here.
        const auto place =
            TRY(confined::open_place(root.get(), context.drive_folder, components, item.path, confined::Parents::Create));
        const auto now = TRY(confined::look(*place, item.path));
        // A file where there was none, or one edited during the download, goes to keep both.
        bool edited = now && !before.seen;
        if (now && before.seen) edited = TRY(edited_since(*place, *now, before));
        if (!edited) {
            const bool replace = now.has_value();
            // Done before the move, so the head never appears at the path with other permissions.
            if (replace) TRY(keep_permissions(root.get(), head_file, now->st_mode));
            // With no file seen, the move refuses to replace, so one created after the look above
            // survives.
            auto moved = confined::move_into(root.get(), head_file.filename(), *place, replace);
            if (moved) {
                // Must follow the move, since it records the metadata of the file found at the
                // final place.
                TRY(record_entry(state, *place, item));
                ++tally.pulled;
                return {};
            }
            // AlreadyExists is no failure here: a file turned up at the last moment, and control
            // falls through to keep_both.
            if (moved.error().kind != io::ErrorKind::AlreadyExists)
                return std::unexpected(pull_io("verified write", place->path, std::move(moved).error()));
        }
    }
    auto notices = TRY(conflict::keep_both(context, state, item.path, head_file, item));
    ++tally.pulled;
    for (auto& notice : notices) tally.conflicts.push_back(std::move(notice));
    return {};
}

}  // namespace

// Splits a gateway path at "/" and refuses anything that could leave the folder or hit the drive's
// own files. "reports/q1.docx" gives "reports" and "q1.docx"; "a//b", "a/" and "a/../b" are
// refused. The state file's name is refused only as the whole path, so it may appear in a
// subfolder.
std::expected<std::vector<std::string>, DriveError> safe_components(std::string_view gateway_path) {
    if (gateway_path.empty() || gateway_path.starts_with('/') || gateway_path.find('\\') != std::string_view::npos ||
        gateway_path.find('\0') != std::string_view::npos || gateway_path == run::kStateFileName)
        return std::unexpected(pull_refusal(gateway_path));
    std::vector<std::string> components;
    std::size_t start = 0;
    for (;;) {
        const auto end = gateway_path.find('/', start);
        // For the last component end is npos, and substr then takes the rest.
        const auto component = gateway_path.substr(start, end == std::string_view::npos ? end : end - start);
        if (component.empty() || component == "." || component == ".." || component.find(':') != std::string_view::npos)
            return std::unexpected(pull_refusal(gateway_path));
        components.emplace_back(component);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Only the first component matters, since the trash sits directly in the Drive folder.
    if (components.front() == kTrashDirName) return std::unexpected(pull_refusal(gateway_path));
    return components;
}

// Joins names only and never looks at the disk, so the result may not exist.
std::expected<fs::path, DriveError> safe_local_path(const fs::path& drive_folder, std::string_view gateway_path) {
    auto path = drive_folder;
    for (const auto& component : TRY(safe_components(gateway_path))) path /= component;
    return path;
}

// Context and item are copies held by the coroutine, but state and tally are references: they must
// outlive it and stay untouched by others while it runs. Disk work goes through run_blocking, and
// the lambdas may capture by reference because each is awaited before the locals go away.
asio::awaitable<std::expected<void, DriveError>> pull_entry(PassContext context, run::DriveState& state, PullItem item,
                                                            PullTally& tally) {
    auto components = safe_components(item.path);
    if (!components) co_return std::unexpected(std::move(components).error());
    auto before = co_await tasks::run_blocking(context.client.blocking, [&] {
        return examine_local(context, state, item, *components);
    });
    if (!before) co_return std::unexpected(std::move(before).error());
    if (before->verdict == LocalBefore::Verdict::UpToDate) co_return std::expected<void, DriveError>{};
    if (before->verdict == LocalBefore::Verdict::Adopted) {
        // Adopting counts as pulled although nothing was downloaded.
        ++tally.pulled;
        co_return std::expected<void, DriveError>{};
    }
    auto head = co_await client::fetch_blob(context.client, item.content_sha256, context.drive_folder);
    if (!head) co_return std::unexpected(std::move(head).error());
    co_return co_await tasks::run_blocking(context.client.blocking, [&] {
        auto placed = place_head(context, state, item, *components, *before, *head, tally);
        // Still there when it was not placed: the download is dropped with the item.
        ::unlink(head->c_str());
        return placed;
    });
}

// Call it only once the file at the place holds the item's content: the digest is copied from the
// item, not checked. Size and modification time come from the disk, and an older entry for the
// path is replaced.
std::expected<void, DriveError> record_entry(run::DriveState& state, const confined::Place& place,
                                             const PullItem& item) {
    struct stat info {};
    if (::fstatat(place.dir.get(), place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(pull_io("stat", place.path, io::last_os_error()));
    const auto stat = scan::file_stat_of(info);
    state.entries.insert_or_assign(
        item.path, run::DriveEntryState{item.document_id, item.head_revision_id, item.content_sha256,
                                        scan::recorded_mtime(stat, std::chrono::system_clock::now()), stat.size});
    return {};
}

// Returns where the file went, or nothing when there was no file to move.
std::expected<std::optional<fs::path>, DriveError> move_to_trash(const fs::path& drive_folder,
                                                                 std::string_view gateway_path) {
    const auto components = TRY(safe_components(gateway_path));
    const auto root = TRY(confined::open_folder(drive_folder));
    const auto place =
        TRY(confined::open_place(root.get(), drive_folder, components, gateway_path, confined::Parents::Existing));
    if (!place || !TRY(confined::look(*place, gateway_path))) return std::optional<fs::path>{};
    for (int attempt = 0;; ++attempt) {
        // The full path is kept below the stamp, so "a/b.txt" lands in the trash as stamp/a/b.txt.
        // The stamp is taken anew in each round.
        std::vector<std::string> destination{std::string(kTrashDirName),
                                             run::millisecond_stamp(std::chrono::system_clock::now())};
        destination.insert(destination.end(), components.begin(), components.end());
        const auto trashed =
            TRY(confined::open_place(root.get(), drive_folder, destination, gateway_path, confined::Parents::Create));
        auto moved = confined::move_into(place->dir.get(), place->name, *trashed, false);
        if (moved) return std::optional<fs::path>(trashed->path);
        // Only a taken name is tried again. Attempts run from 0 to 99, and the last failure is
        // returned.
        if (moved.error().kind != io::ErrorKind::AlreadyExists || attempt + 1 >= kTrashStampAttempts)
            return std::unexpected(pull_io("move", place->path, std::move(moved).error()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

fs::path trash_dir(const fs::path& drive_folder) { return drive_folder / kTrashDirName; }

// Follows a gateway rename by moving the local file, and returns its metadata at the new path. An
// empty result is not an error: it means there was no regular file to move, the target was taken,
// or the file was gone right after the move. Both paths are checked before anything moves.
std::expected<std::optional<scan::FileStat>, DriveError> move_renamed(const fs::path& drive_folder,
                                                                      std::string_view from, std::string_view to) {
    const auto from_components = TRY(safe_components(from));
    const auto to_components = TRY(safe_components(to));
    const auto root = TRY(confined::open_folder(drive_folder));
    const auto old_place =
        TRY(confined::open_place(root.get(), drive_folder, from_components, from, confined::Parents::Existing));
    if (!old_place) return std::optional<scan::FileStat>{};
    const auto old_file = TRY(confined::look(*old_place, from));
    // Links and folders stay where they are.
    if (!old_file || !S_ISREG(old_file->st_mode)) return std::optional<scan::FileStat>{};
    const auto new_place =
        TRY(confined::open_place(root.get(), drive_folder, to_components, to, confined::Parents::Create));
    auto moved = confined::move_into(old_place->dir.get(), old_place->name, *new_place, false);
    if (!moved) {
        // The file at the new path wins and the old one is left in place.
        if (moved.error().kind == io::ErrorKind::AlreadyExists) return std::optional<scan::FileStat>{};
        return std::unexpected(pull_io("move", old_place->path, std::move(moved).error()));
    }
    // Looks at the new place again, so the metadata describes what is there after the move.
    const auto now_there = TRY(confined::look(*new_place, to));
    if (!now_there) return std::optional<scan::FileStat>{};
    return std::optional<scan::FileStat>(scan::file_stat_of(*now_there));
}

}  // namespace ostrel::drive::pull
