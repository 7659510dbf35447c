/*
 * Writes a plan's files into an installed folder, then reads them back and builds a receipt from
 * what is on disk. Both main functions run check_plan first and open the root once;
 * open_leaf_parent walks from that descriptor to the folder of each file, and the entry helpers
 * act on a single name inside it. What earlier runs wrote is remembered only in the sidecar list,
 * which decides whether a file may be overwritten or deleted. Materialising has to come before
 * reading back, because a planned file that is absent ends the readback with an error.
 */
#include "feedback/transport/readback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "digest.hpp"
#include "fsutil/files.hpp"
#include "fsutil/relative_path.hpp"
#include "fsutil/unique_name.hpp"
#include "json/try.hpp"
#include "platform/owner_only.hpp"

namespace ostrel::feedback::transport {

namespace fs = std::filesystem;
using ReadbackError = ostrel::sync::apply::evidence::ReadbackError;

namespace {

FeedbackError readback_failure(ReadbackError::Link link) {
    return FeedbackError{FeedbackError::Readback{{std::move(link)}}};
}
FeedbackError malformed_plan() { return FeedbackError{FeedbackError::Readback{{ReadbackError::MalformedPlan{}}}}; }
FeedbackError differs_from_plan(std::string path) {
    return FeedbackError{FeedbackError::Readback{{ReadbackError::Differs{std::move(path)}}}};
}
// Keeps the path beside the system's error text, since the descriptor calls below know only a bare
// name within a folder.
FeedbackError readback_storage(const fs::path& path, const io::Error& error) {
    return storage_failure(path, error.text());
}

// Cuts at each slash and always returns at least one segment, which open_leaf_parent relies on
// when it takes the last one. For "a/b" the first slash is at 1, giving "a" and a new start of 2;
// the next search finds none, so the rest, "b", ends the list. An empty string gives one empty
// segment.
std::vector<std::string> split_segments(std::string_view relative) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        const auto slash = relative.find('/', start);
        segments.emplace_back(relative.substr(start, slash - start));
        if (slash == std::string_view::npos) return segments;
        start = slash + 1;
    }
}

// Looks only at the text of the path, not at the disk. Callers run it before splitting or opening
// anything, so a rejected path causes no file access of its own.
std::expected<void, FeedbackError> checked_relative(std::string_view relative) {
    if (auto checked = fsutil::check_relative_path(relative); !checked)
        return std::unexpected(FeedbackError{FeedbackError::Contract{checked.error()}});
    return {};
}

// The root opened as a folder without following a link at it.
std::expected<platform::Fd, FeedbackError> open_root_dir(const fs::path& root) {
    auto dir = platform::open_dir(AT_FDCWD, root);
    if (dir) return std::move(*dir);
    // A link at the root is told apart from other open failures, so the caller gets a Readback
    // error naming the root instead of a storage error.
    if (dir.error().os_code == ELOOP) return std::unexpected(readback_failure({root.string()}));
    return std::unexpected(readback_storage(root, dir.error()));
}

// Where a relative path's last segment lives: its folder, opened, and the segment's name.
struct RootLeaf {
    platform::Fd dir;
    std::string name;
};

// Descends from `root_fd` through the folders of `relative` one segment at a time, never through
// a link. A missing folder is created when `create` holds; otherwise none is the answer.
std::expected<std::optional<RootLeaf>, FeedbackError> open_leaf_parent(int root_fd, const fs::path& root,
                                                                       std::string_view relative, bool create) {
    TRY(checked_relative(relative));
    auto segments = split_segments(relative);
    auto name = std::move(segments.back());
    segments.pop_back();
    // The walk starts on a duplicate because `dir` is replaced at each step and handed out at the
    // end, while `root_fd` stays with the caller and serves the next file. For a path without
    // folders, such as "SKILL.md", the duplicate itself is the result.
    platform::Fd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) return std::unexpected(readback_storage(root, io::last_os_error()));
    fs::path where = root;
    for (const auto& segment : segments) {
        where /= segment;
        // A folder that exists already is the normal case, so EEXIST is accepted. It also covers a
        // link or a plain file of that name; the open that follows decides whether the entry can
        // be entered. The process umask narrows the 0777 mode.
        if (create && ::mkdirat(dir.get(), segment.c_str(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(readback_storage(where, io::last_os_error()));
        auto next = platform::open_dir(dir.get(), segment);
        if (!next) {
            if (next.error().os_code == ELOOP) return std::unexpected(readback_failure({where.string()}));
            // Without `create` a missing folder means that the file cannot exist either, which
            // callers treat as absent, not as a failure. With `create` the folder was just made,
            // so its absence is a storage error.
            if (next.error().os_code == ENOENT && !create) return std::optional<RootLeaf>{};
            return std::unexpected(readback_storage(where, next.error()));
        }
        // The next segment is resolved against this descriptor, so renaming a folder higher up
        // does not redirect the walk. `where` is kept only for error messages.
        dir = std::move(*next);
    }
    return std::optional<RootLeaf>{RootLeaf{std::move(dir), std::move(name)}};
}

// The entry `name` of `dir` as it is (a link not followed); none when it does not exist.
std::expected<std::optional<struct stat>, io::Error> entry_status(int dir, const std::string& name) {
    struct stat st {};
    // The outer result carries a real failure and the inner optional tells whether the entry
    // exists, so callers must test both. A link is returned with its own type, which lets them
    // refuse it.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
    if (errno == ENOENT) return std::optional<struct stat>{};
    return std::unexpected(io::last_os_error());
}

// At most `limit` bytes of the regular file `name` of `dir`, opened without following a link;
// none when it is no regular file any more.
std::expected<std::optional<std::string>, io::Error> read_entry(int dir, const std::string& name, std::uint64_t limit) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Such entries get as far as the type check below,
    // which is made on the open descriptor and so concerns the very file that is read.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // The caller saw the entry a moment ago, so ELOOP or ENOENT here means it was swapped for
        // a link or removed since. Both count as no regular file.
        if (errno == ELOOP || errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(io::last_os_error());
    }
    const platform::Fd file(fd);
    const auto st = TRY(platform::stat_fd(file.get()));
    if (!S_ISREG(st.st_mode)) return std::optional<std::string>{};
    std::string bytes;
    char buffer[65536];
    // Reading goes on until the end of the file or until more than `limit` bytes are held, so the
    // result can pass the limit by up to one buffer. With a limit of 10 and a 70000-byte file, one
    // full read gives 65536 bytes and the loop ends. Callers recognise a file that is too long by
    // its size or by the failed comparison, so the result must not be taken as cut to the limit.
    while (bytes.size() <= limit) {
        const auto got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(io::last_os_error());
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return std::optional<std::string>{std::move(bytes)};
}

std::expected<void, io::Error> write_all_fd(int fd, std::string_view bytes) {
    // A single write may take only part of the bytes, so the view shrinks by what was taken until
    // it is empty. An interrupted call is repeated with the same bytes; empty input writes nothing
    // and succeeds.
    while (!bytes.empty()) {
        const auto wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return std::unexpected(io::last_os_error());
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

// Replaces `name` in `dir` atomically: a fresh temporary sibling written and flushed, renamed
// over the entry (a link there is replaced, never followed), the folder flushed.
std::expected<void, io::Error> replace_entry(int dir, const std::string& name, std::string_view bytes, mode_t mode) {
    // The empty folder path makes the temporary name relative, so it is created inside `dir`
    // itself. The rename then stays within one folder, which it needs to be atomic. O_EXCL refuses
    // a name that is already taken.
    auto made = fsutil::create_with_unique_name(
        fs::path(), fsutil::kTemporaryPrefix, [&](const fs::path& temporary) -> std::expected<platform::Fd, io::Error> {
            const int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd < 0) return std::unexpected(io::last_os_error());
            return platform::Fd(fd);
        });
    if (!made) return std::unexpected(std::move(made.error()));
    const auto temporary = made->first.string();
    // The steps sit in one lambda so that each failure reaches the same clean-up. The data is
    // flushed before the rename; otherwise a crash could leave the final name pointing at
    // incomplete content.
    const auto written = [&]() -> std::expected<void, io::Error> {
        TRY(write_all_fd(made->second.get(), bytes));
        if (::fsync(made->second.get()) != 0) return std::unexpected(io::last_os_error());
        if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) return std::unexpected(io::last_os_error());
        return {};
    }();
    // On each of these failures the old entry is still in place, and only the temporary file has
    // to go. The first error is the one returned, whatever the removal does.
    if (!written) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return written;
    }
    // Flushing the folder makes the rename itself last through a crash. A failure here is returned
    // although the new content already stands under `name`.
    if (::fsync(dir) != 0) return std::unexpected(io::last_os_error());
    return {};
}

// Borrows the vector's memory without copying, so the view is valid only while the vector lives
// unchanged.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The sidecar's list; empty when there is none.
std::expected<std::vector<std::string>, FeedbackError> read_sidecar(int root_fd, const fs::path& root) {
    const std::string name(kRuntimeSidecar);
    const auto path = root / name;
    auto status = entry_status(root_fd, name);
    if (!status) return std::unexpected(readback_storage(path, status.error()));
    if (!*status) return std::vector<std::string>{};
    if (S_ISLNK((*status)->st_mode)) return std::unexpected(readback_failure({path.string()}));
    // Checked before reading, so a huge file is refused without loading it. The same limit is
    // applied again to the bytes read, as the file may have grown in between.
    if (static_cast<std::uint64_t>((*status)->st_size) > kMaxSidecarBytes)
        return std::unexpected(FeedbackError{FeedbackError::Readback{{ReadbackError::OversizedSidecar{}}}});
    auto text = read_entry(root_fd, name, kMaxSidecarBytes);
    if (!text) return std::unexpected(readback_storage(path, text.error()));
    if (!*text) return std::unexpected(storage_failure(path, "not a regular file"));
    if ((*text)->size() > kMaxSidecarBytes)
        return std::unexpected(FeedbackError{FeedbackError::Readback{{ReadbackError::OversizedSidecar{}}}});
    // With exceptions turned off, invalid JSON yields a discarded value. That is not an array, so
    // it ends in the same Data error as valid JSON of the wrong shape.
    const auto value = json::Value::parse(**text, nullptr, false);
    const auto not_a_list =
        FeedbackError{FeedbackError::Data{fmt::format("{}: not a JSON array of strings", path.string())}};
    if (!value.is_array()) return std::unexpected(not_a_list);
    std::vector<std::string> paths;
    for (const auto& item : value) {
        if (!item.is_string()) return std::unexpected(not_a_list);
        paths.push_back(item.get<std::string>());
    }
    return paths;
}

std::expected<void, FeedbackError> write_sidecar(int root_fd, const fs::path& root,
                                                 const std::vector<std::string>& paths) {
    // The whole list is replaced in one atomic step, so a reader finds either the old list or the
    // new one. Mode 0600 keeps it to the owner, unlike the runtime files.
    auto text = TRY(compact_json(json::Value(paths)));
    if (auto written = replace_entry(root_fd, std::string(kRuntimeSidecar), text, 0600); !written)
        return std::unexpected(readback_storage(root / kRuntimeSidecar, written.error()));
    return {};
}

bool listed(const std::vector<std::string>& paths, std::string_view path) {
    return std::ranges::find(paths, path) != paths.end();
}

}  // namespace

// Runs before the disk is touched. Counts come first, so an oversized plan is refused before its
// paths are walked; then all paths are checked, so a bad path is reported as Contract even when
// the plan also has duplicates.
std::expected<void, FeedbackError> check_plan(const ConsumerInstallationPlan& plan) {
    const auto& files = plan.runtime_files;
    if (files.empty() || files.size() > kMaxPlanRuntimeFiles || plan.canonical_files.empty() ||
        plan.canonical_files.size() > kMaxPlanCanonicalFiles)
        return std::unexpected(malformed_plan());
    for (const auto& file : files) TRY(checked_relative(file.path));
    // Holds views into the plan's own strings, which outlive the set. A path that cannot be
    // inserted is a duplicate.
    std::set<std::string_view> seen;
    std::uint64_t total = 0;
    for (const auto& file : files) {
        if (!seen.insert(file.path).second) return std::unexpected(malformed_plan());
        total += file.bytes.size();
    }
    // The limit is inclusive: a total of 25165824 bytes passes and one more fails.
    if (total > kMaxPlanBytes || !seen.contains(kSkillFile)) return std::unexpected(malformed_plan());
    return {};
}

// Works on path names, not descriptors, so the answer describes the moment of the check. For "a/b"
// it examines the root, then root/a, then root/a/b, and the first link found ends the walk.
std::expected<fs::path, FeedbackError> resolve_in_root(const fs::path& root, std::string_view relative) {
    TRY(checked_relative(relative));
    auto path = root;
    const auto examine = [](const fs::path& prefix) -> std::expected<void, FeedbackError> {
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) {
            // ENOTDIR means that a parent is a plain file, so nothing can exist below it; this
            // counts as missing.
            if (errno == ENOENT || errno == ENOTDIR) return {};
            return std::unexpected(readback_storage(prefix, io::last_os_error()));
        }
        if (S_ISLNK(st.st_mode)) return std::unexpected(readback_failure({prefix.string()}));
        return {};
    };
    TRY(examine(path));
    for (const auto& segment : split_segments(relative)) {
        path /= segment;
        TRY(examine(path));
    }
    return path;
}

std::expected<void, FeedbackError> materialise_runtime_files(const fs::path& root,
                                                             const ConsumerInstallationPlan& plan) {
    TRY(check_plan(plan));
    struct stat skill {};
    // The plan must contain "SKILL.md" too, so on a first run, with no sidecar, the installed file
    // has to match the planned bytes in the loop below.
    if (::stat((root / kSkillFile).c_str(), &skill) != 0 || !S_ISREG(skill.st_mode))
        return std::unexpected(FeedbackError{FeedbackError::Readback{{ReadbackError::MissingSkillFile{}}}});
    const auto root_fd = TRY(open_root_dir(root));
    const auto old_paths = TRY(read_sidecar(root_fd.get(), root));

    // A file no earlier plan wrote is the signed sync's or the user's: it is left as it is, and
    // only when it already holds what the plan says.
    std::vector<const InstallationPlanFile*> to_write;
    for (const auto& file : plan.runtime_files) {
        // A listed file was written by an earlier run, so it is rewritten without comparing what
        // it holds now.
        if (listed(old_paths, file.path)) {
            to_write.push_back(&file);
            continue;
        }
        auto parent = TRY(open_leaf_parent(root_fd.get(), root, file.path, false));
        if (!parent) {
            to_write.push_back(&file);
            continue;
        }
        const auto status = entry_status(parent->dir.get(), parent->name);
        if (!status) return std::unexpected(readback_storage(root / file.path, status.error()));
        if (!*status) {
            to_write.push_back(&file);
            continue;
        }
        if (S_ISLNK((*status)->st_mode)) return std::unexpected(readback_failure({(root / file.path).string()}));
        // The planned size serves as the limit. A longer file comes back with more bytes than
        // planned and so fails the comparison.
        const auto held = read_entry(parent->dir.get(), parent->name, file.bytes.size());
        if (!held) return std::unexpected(readback_storage(root / file.path, held.error()));
        if (!*held || **held != as_text(file.bytes)) return std::unexpected(differs_from_plan(file.path));
    }

    // With a sidecar of A and B and a plan of B and C, where C is absent, `new_paths` is B, C and
    // `both` is A, B, C. Files that already matched without being listed are in neither, so a
    // later run will not overwrite or delete them.
    std::vector<std::string> new_paths;
    for (const auto* file : to_write) new_paths.push_back(file->path);
    auto both = old_paths;
    for (const auto& path : new_paths)
        if (!listed(both, path)) both.push_back(path);
    // Has to happen before the first file is written. If C were written first and the run stopped,
    // the next run would take C for someone else's file and refuse a plan with new content for it.
    if (both != old_paths) TRY(write_sidecar(root_fd.get(), root, both));

    for (const auto* file : to_write) {
        // The folder is opened anew from the root, not kept from the check above, and missing
        // folders are created now that all files have passed.
        auto parent = TRY(open_leaf_parent(root_fd.get(), root, file->path, true));
        if (auto written = replace_entry(parent->dir.get(), parent->name, as_text(file->bytes), 0666); !written)
            return std::unexpected(readback_storage(root / file->path, written.error()));
    }
    // Deletes A in the example above: listed before, but no longer planned. Sidecar paths pass the
    // same relative path check as planned ones, so a bad entry ends the run with an error. A file
    // already gone is fine, and emptied folders stay.
    for (const auto& old : old_paths) {
        if (std::ranges::any_of(plan.runtime_files, [&](const auto& file) { return file.path == old; })) continue;
        auto parent = TRY(open_leaf_parent(root_fd.get(), root, old, false));
        if (!parent) continue;
        if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0 && errno != ENOENT)
            return std::unexpected(readback_storage(root / old, io::last_os_error()));
    }
    // Comes last, so if a deletion fails the longer list survives and the next run tries again.
    // The comparison includes order, so a plan in a different order also rewrites the list.
    if (new_paths != both) TRY(write_sidecar(root_fd.get(), root, new_paths));
    return {};
}

std::expected<ConsumerReceiptRequest, FeedbackError> read_back_root(const fs::path& root,
                                                                    const ConsumerInstallationPlan& plan,
                                                                    std::string installation_id, rfc3339::Time now) {
    TRY(check_plan(plan));
    const auto root_fd = TRY(open_root_dir(root));
    std::vector<RuntimeFileReadback> runtime;
    for (const auto& file : plan.runtime_files) {
        auto parent = TRY(open_leaf_parent(root_fd.get(), root, file.path, false));
        if (!parent) return std::unexpected(differs_from_plan(file.path));
        const auto status = entry_status(parent->dir.get(), parent->name);
        if (!status) return std::unexpected(readback_storage(root / file.path, status.error()));
        // The type and size from the status settle most mismatches without reading the file; the
        // bytes are compared afterwards.
        if (!*status || !S_ISREG((*status)->st_mode) ||
            static_cast<std::uint64_t>((*status)->st_size) != file.bytes.size())
            return std::unexpected(differs_from_plan(file.path));
        const auto held = read_entry(parent->dir.get(), parent->name, file.bytes.size());
        if (!held) return std::unexpected(readback_storage(root / file.path, held.error()));
        if (!*held || **held != as_text(file.bytes)) return std::unexpected(differs_from_plan(file.path));
        // The digest is computed from the bytes read from disk. The mode check follows the plan's
        // executable flag: true gives Unavailable, because materialise_runtime_files creates files
        // without an executable bit, and false gives Verified.
        runtime.push_back(RuntimeFileReadback{file.path, identifiers::Sha256Digest::parse(sha256_hex(**held)).value(),
                                              file.bytes.size(), file.executable, ContentCheck::Verified,
                                              file.executable ? ContentCheck::Unavailable : ContentCheck::Verified});
    }
    auto files = plan.canonical_files;
    for (auto& canonical : files) {
        // The name is looked up only among the files just read and is not opened. Revision "r7"
        // with path "docs/a.md" needs a runtime file ".nimbrel-source/r7/docs/a.md"; check_plan
        // has ruled out duplicates, so at most one matches.
        const auto copy = fmt::format(".nimbrel-source/{}/{}", canonical.revision_id, canonical.path);
        const auto found = std::ranges::find(runtime, copy, &RuntimeFileReadback::path);
        if (found == runtime.end())
            return std::unexpected(FeedbackError{FeedbackError::Readback{{ReadbackError::NotReadBack{copy}}}});
        // Files read back above all carry a Verified content check, so a canonical file planned
        // with another value fails here. The mode check is not compared but taken from the runtime
        // copy below.
        if (found->digest != canonical.digest || found->bytes != canonical.bytes ||
            found->executable != canonical.executable || found->content_check != canonical.content_check)
            return std::unexpected(differs_from_plan(copy));
        canonical.content_check = found->content_check;
        canonical.mode_check = found->mode_check;
    }
    return ConsumerReceiptRequest{std::move(installation_id),
                                  plan.publication_id,
                                  plan.resource_id,
                                  plan.revision_id,
                                  plan.generation,
                                  plan.bundle_digest,
                                  plan.host,
                                  now,
                                  std::move(files),
                                  std::move(runtime)};
}

}  // namespace ostrel::feedback::transport
