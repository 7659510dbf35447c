// The per-user lock files that keep writers of the same state apart across processes: the
// sync lock "sync.lock" in the metadata folder, held for a whole sync attempt (and by the MCP
// registry refresh), and the install lock "install.lock" that native host installation takes.
// Both are an exclusive flock on a descriptor of their own: the lock lives as long as the
// descriptor, so a holder that dies frees it and a lock file left behind blocks nothing.
// Neither file is ever deleted.
#pragma once

#include <expected>
#include <filesystem>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "io/error.hpp"
#include "platform/environment.hpp"
#include "platform/owner_only.hpp"
#include "sync/error.hpp"

namespace ostrel::sync::process_lock {

inline constexpr std::string_view kSyncLockFile = "sync.lock";
inline constexpr std::string_view kInstallLockFile = "install.lock";

// The metadata folder (created private) joined with "sync.lock". Persistence {"sync.lock",
// "no ostrel metadata directory is resolvable"} without a metadata folder, Persistence
// {folder, cause} when it cannot be created.
std::expected<std::filesystem::path, SyncError> sync_lock_path(const platform::Environment& env = {});

// The locked sync lock; closing the descriptor releases it. The open and the wait run on
// `blocking`: when another process holds the lock, logs INFO "another ostrel process is
// syncing; waiting for it" (`path`) once and waits without a time-out. Every failure is
// Persistence naming the path.
boost::asio::awaitable<std::expected<platform::Fd, SyncError>> acquire(boost::asio::any_io_executor blocking,
                                                                      platform::Environment env = {});

// Creates `dir` private, opens "install.lock" in it and waits, without a time-out and without
// a log line, for its exclusive lock. Blocking: run it on the blocking pool.
std::expected<platform::Fd, io::Error> lock_install_file(const std::filesystem::path& dir);

}  // namespace ostrel::sync::process_lock
