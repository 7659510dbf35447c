// The program's whole-file operations: read a text file that may be missing, write a file
// atomically (a ".tmp" sibling with six random letters or digits, flushed to disk, renamed over
// the target, the folder flushed, the target read back), write a private file (owner-only from
// its creation on), create a private folder, check what was written, remove a file that may be
// gone. A failed write leaves the old target and no temporary file; an error from the read-back
// or the final access check comes after the new content is in place and is not rolled back.
// A process killed mid-write leaves its temporary file; remove::remove_stale_temporaries
// clears those later, and every atomic write clears the stale ones of the folder it writes in
// (looking through one folder at most once a stale age, remove::kStaleTemporaryAge).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "io/error.hpp"

namespace ostrel::fsutil {

// The most read_to_string_if_exists reads: far above any settings, token or record file.
inline constexpr std::size_t kMaxTextFile = std::size_t{16} << 20;

// The whole file as UTF-8 text; none when it does not exist. Invalid UTF-8 and every other
// failure (access, a folder in the way) are errors; so is anything but a regular file ("not a
// regular file": a FIFO, a device such as /dev/zero) and a file larger than kMaxTextFile ("file
// is larger than 16 MiB"), both refused without waiting or reading on.
std::expected<std::optional<std::string>, io::Error> read_to_string_if_exists(const std::filesystem::path& path);

// Flushes a folder's entries (a rename or a new name in it) to disk.
std::expected<void, io::Error> sync_folder(const std::filesystem::path& dir);

// Everything left to read from an open descriptor, as bytes.
std::expected<std::string, io::Error> read_from(int fd);

// The name of a temporary sibling: this prefix and six random letters or digits.
inline constexpr std::string_view kTemporaryPrefix = ".tmp";

enum class WriteMode { Ordinary, Private };

// The atomic write shared by the two below. A missing parent folder is created first: a
// private folder for private writes (its new parents stay ordinary), ordinary ones otherwise.
std::expected<void, io::Error> write_atomic_with_mode(const std::filesystem::path& path, std::string_view bytes,
                                                      WriteMode mode);

// The file a chain of links at `path` ends at (`path` itself when it is no link); a missing end
// is fine, it is what a write creates. More than 40 links: ELOOP.
std::expected<std::filesystem::path, io::Error> follow_links(std::filesystem::path path);

// Ordinary atomic write. A new file has the usual mode for new files; a replaced one keeps its
// mode and, when root writes, its owner and group (the temporary file is never wider than the
// result). A link is written through: the link stays and the file it ends at is replaced in its
// own folder.
std::expected<void, io::Error> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Like write_file_atomic into an existing folder, but the file ends with exactly the permission
// bits `permissions` (07777 at most), whether it existed or not; the temporary file is never
// wider than that.
std::expected<void, io::Error> write_file_atomic_with_permissions(const std::filesystem::path& path,
                                                                  std::string_view bytes, unsigned permissions);

// Like write_file_atomic, but a file that already holds exactly `bytes` is left as it is.
std::expected<void, io::Error> write_file_atomic_if_changed(const std::filesystem::path& path, std::string_view bytes);

// Atomic write of a file private to the current user (mode 0600, checked after the rename). A
// link at `path` is never followed: the private file takes its place.
std::expected<void, io::Error> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Like write_private_file, but a file that already is private to the current user and holds
// exactly `bytes` is left as it is: files rewritten on every pass cost no write and flush when
// nothing changed.
std::expected<void, io::Error> write_private_file_if_changed(const std::filesystem::path& path,
                                                             std::string_view bytes);

// Like write_private_file, but an existing file is never replaced: then the write fails with the
// kind AlreadyExists and leaves that file as it is, so processes creating the same file at once
// all end up with the content of the one that came first.
std::expected<void, io::Error> create_private_file_no_replace(const std::filesystem::path& path,
                                                              std::string_view bytes);

// Atomic write of a file private to the user `reader_sid` names (an elevated run writing for
// the user who asked). The parent folder is neither checked nor created; a path without one
// fails with "private file has no parent", a bare file name goes to the current folder.
std::expected<void, io::Error> write_private_file_for(const std::filesystem::path& path, std::string_view bytes,
                                                      std::string_view reader_sid);

// Moves `from` to `to` without ever replacing a file there: AlreadyExists when one is. A file
// system without the no-replace rename gets a hard link and an unlink, which fail the same way.
std::expected<void, io::Error> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the folder and its missing parents and makes the folder (only the leaf) private to
// the current user, mode 0700. A folder that is a link is refused.
std::expected<void, io::Error> create_private_dir_all(const std::filesystem::path& path);

// Fails with "{path}: contents did not match the requested write" unless the file holds exactly
// `expected`.
std::expected<void, io::Error> verify_written(const std::filesystem::path& path, std::string_view expected);

// Removes a file; a missing one is fine. Failures: "remove {path}: {cause}" (the cause's kind)
// and "{path} still exists after deletion".
std::expected<void, io::Error> remove_file_if_exists(const std::filesystem::path& path);

}  // namespace ostrel::fsutil
