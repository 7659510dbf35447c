/*
 * Takes the exclusive file locks that keep syncs and native installs of different processes from
 * overlapping. acquire resolves the lock path, then run_job moves the open and the unbounded wait
 * to the blocking executor, where lock_sync_file does them. Success hands the open descriptor to
 * the caller, who must keep it for as long as the lock is needed. lock_install_file does all its
 * work on the calling thread.
 */
#include "sync/process_lock.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "fsutil/lock_file.hpp"
#include "obs/event.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::sync::process_lock {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::sync::process_lock";

SyncError persistence(std::filesystem::path path, io::Error source) {
    return SyncError{SyncError::Persistence{std::move(path), std::move(source)}};
}

// The try, then, when another process holds the lock, the logged wait.
std::expected<platform::Fd, SyncError> lock_sync_file(const std::filesystem::path& path) {
    auto fd = fsutil::open_lock_file(path);
    if (!fd) return std::unexpected(persistence(path, std::move(fd.error())));
    // Three results are possible: an error, true for a lock taken, false for one held elsewhere.
    // Trying first is what allows the wait to be logged before it blocks.
    auto taken = fsutil::try_lock_exclusive(fd->get());
    if (!taken) return std::unexpected(persistence(path, std::move(taken.error())));
    if (*taken) return std::move(*fd);
    LOG_INFO(kTarget, "another ostrel process is syncing; waiting for it", {"path", path.string()});
    if (auto waited = fsutil::lock_exclusive(fd->get()); !waited)
        return std::unexpected(persistence(path, std::move(waited.error())));
    return std::move(*fd);
}

// The job's result, or what ended it otherwise.
using Job = std::expected<platform::Fd, SyncError>;

// The arguments are taken by value because the body starts only when awaited, when references to
// the caller's variables could already dangle.
boost::asio::awaitable<Job> run_job(boost::asio::any_io_executor blocking, std::filesystem::path path) {
    try {
        // The path is copied, not moved, since the handlers below still name it in their errors.
        auto job = [path] { return lock_sync_file(path); };
        co_return co_await tasks::run_blocking(std::move(blocking), std::move(job));
    } catch (const std::exception& e) {
        co_return Job(std::unexpected(persistence(path, io::other(fmt::format("sync lock job failed: {}", e.what())))));
    } catch (...) {
        // What is not derived from std::exception has no text to quote, but it too must end as a
        // SyncError and not leave the coroutine.
        co_return Job(std::unexpected(persistence(path, io::other("sync lock job failed"))));
    }
}

}  // namespace

std::expected<std::filesystem::path, SyncError> sync_lock_path(const platform::Environment& env) {
    const auto dir = basedirs::metadata_dir(env);
    if (!dir)
        return std::unexpected(
            persistence(std::string(kSyncLockFile), io::other("no ostrel metadata directory is resolvable")));
    if (auto made = fsutil::create_private_dir_all(*dir); !made) return std::unexpected(persistence(*dir, std::move(made.error())));
    return *dir / kSyncLockFile;
}

boost::asio::awaitable<std::expected<platform::Fd, SyncError>> acquire(boost::asio::any_io_executor blocking,
                                                                      platform::Environment env) {
    // Finding and creating the folder happens before the switch to `blocking`, in the awaiting
    // coroutine itself.
    auto path = sync_lock_path(env);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto job = run_job(std::move(blocking), std::move(*path));
    co_return co_await std::move(job);
}

std::expected<platform::Fd, io::Error> lock_install_file(const std::filesystem::path& dir) {
    if (auto made = fsutil::create_private_dir_all(dir); !made) return std::unexpected(std::move(made.error()));
    return fsutil::hold_lock_file(dir / kInstallLockFile);
}

}  // namespace ostrel::sync::process_lock
