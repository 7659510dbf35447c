/*
 * Starts the given executable as a detached process and leaves a marker file for it. relaunch
 * writes the marker first, then spawns with the current environment; trouble with the marker is
 * logged and does not stop the spawn. restart_handoff_path derives the marker's place from the
 * instance lock path, so a process that calls it with the same environment and brand arrives at
 * the same file.
 */
#include "update/restart.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "obs/event.hpp"
#include "stdio.hpp"
#include "update.hpp"

extern char** environ;

namespace ostrel::update {

namespace fs = std::filesystem;

namespace {

constexpr auto kRestartTarget = "nimbrel_ostrel::update";

// Leaves the marker the relaunched process waits on; a failure is only warned about.
void write_handoff_marker(const platform::Environment& env, const brand::Brand& brand) {
    const auto marker = restart_handoff_path(env, brand);
    if (!marker) {
        stdio::warn_to_log(fmt::format("restart handoff: {}", marker.error().text()));
        return;
    }
    if (marker->has_parent_path()) {
        std::error_code ec;
        // create_directories reports no error for a folder that already exists, so only a real
        // failure ends here.
        if (fs::create_directories(marker->parent_path(), ec); ec) {
            stdio::warn_to_log(fmt::format("restart handoff dir {}: {}", marker->parent_path().string(),
                                           io::os_error(ec.value()).text()));
            return;
        }
    }
    // The content is the decimal id of the process handing over, not of the new one, which has not
    // been spawned yet.
    if (auto written = fsutil::write_private_file(*marker, fmt::format("{}", ::getpid())); !written)
        stdio::warn_to_log(fmt::format("restart handoff {}: {}", marker->string(), written.error().text()));
}

}  // namespace

std::expected<fs::path, platform::RuntimeDirError> restart_handoff_path(const platform::Environment& env,
                                                                          const brand::Brand& brand) {
    auto path = basedirs::instance_lock_path(env, brand);
    // Only the last extension is replaced; an error from the lock path is passed on as it is.
    if (path) path->replace_extension("handoff");
    return path;
}

std::expected<void, UpdateError> relaunch(const fs::path& executable, const platform::Environment& env,
                                         const brand::Brand& brand) {
    // This comes before the spawn so that the new process cannot start ahead of the marker.
    write_handoff_marker(env, brand);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Detached: a session of its own, no terminal, nothing inherited on the standard streams.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    // `program` must outlive the spawn call because argv points into its buffer. argv holds the
    // program path alone, so this process's command-line arguments are not carried over.
    const std::string program = executable.string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself and is not checked through errno. The child is
    // not waited for, so success says only that it was started.
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return std::unexpected(UpdateError{UpdateError::Relaunch{io::os_error(error)}});
    LOG_INFO(kRestartTarget, "update: relaunched", {"pid", static_cast<std::int64_t>(pid)}, {"path", program});
    return {};
}

}  // namespace ostrel::update
