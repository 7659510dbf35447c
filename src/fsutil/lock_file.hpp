// Lock files: a flock on a descriptor of its own, so one lock holds against other
// processes and other threads of this one alike. The kernel drops it when the descriptor
// closes, whatever way the holder ends. Lock files are never removed: after an unlink a later
// opener would lock a fresh file while the holder still locks the old one.
#pragma once

#include <expected>
#include <filesystem>

#include "io/error.hpp"
#include "platform/owner_only.hpp"

namespace ostrel::fsutil {

// Waits, without a time-out, for the exclusive lock on `fd`.
std::expected<void, io::Error> lock_exclusive(int fd);

// Waits, without a time-out, for the shared lock on `fd`. On a descriptor that holds the
// exclusive lock it converts that lock (and the other way round with lock_exclusive); the
// conversion is not atomic, so another holder may come between.
std::expected<void, io::Error> lock_shared(int fd);

// Takes the exclusive lock on `fd` without waiting: false when another descriptor holds it.
std::expected<bool, io::Error> try_lock_exclusive(int fd);

// Opens `path` for locking: read and write, created owner-only when missing, never truncated,
// close-on-exec, a link refused.
std::expected<platform::Fd, io::Error> open_lock_file(const std::filesystem::path& path);

// Opens `path` (created owner-only when missing, close-on-exec) and waits for its exclusive
// lock; closing the descriptor releases it. Call from a thread that may block.
std::expected<platform::Fd, io::Error> hold_lock_file(const std::filesystem::path& path);

}  // namespace ostrel::fsutil
