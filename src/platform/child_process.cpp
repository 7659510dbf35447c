/*
 * Starts a program with posix_spawn and watches it from one loop that alternates between draining
 * the standard-error pipe and a non-blocking waitpid. run prepares the child's descriptors,
 * signals, arguments and environment, then gives up its own write end of the pipe so that the end
 * of the stream can be seen. The loop ends when the program has been reaped, when waiting fails or
 * when the deadline passes; the last two go through stop, which kills and then reaps.
 */
#include "platform/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/owner_only.hpp"

extern char** environ;

namespace ostrel::platform::child_process {

namespace {

constexpr int kPollMs = 50;
constexpr std::size_t kKeptStderr = 1u << 20;

// Owns both posix_spawn objects, so the early return after a failed spawn still destroys them.
// Copying is deleted because two owners would destroy the same state twice.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Appends what `fd` has to give without waiting; false at the end of the stream.
bool read_available(int fd, std::string& into, std::optional<io::Error>& failure) {
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
            // Cutting only past 2 MiB, back to the last 1 MiB, means that more than 1 MiB of new
            // input arrives between two moves of the tail. Cutting at every read would shift the
            // whole tail each time. run makes the final cut.
            if (into.size() > 2 * kKeptStderr) into.erase(0, into.size() - kKeptStderr);
            continue;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        // The descriptor is non-blocking, so an empty pipe that still has a writer ends the call
        // here, while a read of zero bytes means that no writer is left.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        failure = io::last_os_error();
        return false;
    }
}

// Kills the whole group, then reaps the program.
StopResult stop(pid_t pid) {
    StopResult result;
    // The negative pid addresses the group whose id is the child's pid, as run set it up. ESRCH
    // means that no such group is left, which does not count as a failure. The kill comes before
    // the waitpid because a pid cannot be reused until its process has been reaped.
    if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH) result.kill_error = io::last_os_error();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        result.reap_error = io::last_os_error();
        break;
    }
    return result;
}

}  // namespace

std::string stop_text(const StopResult& stop) {
    if (stop.stopped()) return " and was stopped";
    const auto& error = stop.kill_error ? *stop.kill_error : *stop.reap_error;
    return fmt::format(" and could not be stopped ({}); it may still be running", error.text());
}

std::string Exited::status_text() const {
    if (code) return fmt::format("exit status: {}", *code);
    return fmt::format("signal: {}", signal);
}

std::expected<Ending, io::Error> run(const Command& command) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(io::last_os_error());
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (command.stdout_fd) posix_spawn_file_actions_adddup2(&setup.actions, *command.stdout_fd, 1);
    else
        posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    if (command.discard_stderr) posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    else posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 2);
    if (!command.working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir.c_str());
    // A group of its own, so the deadline can stop everything the program started; signals
    // this process ignores or blocks are the program's defaults again.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t all_signals;
    sigfillset(&all_signals);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
    posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> words;
    words.reserve(command.arguments.size() + 1);
    words.push_back(command.program.string());
    words.insert(words.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `words`, so they are taken only once that vector is
    // complete; growing it later could move the strings and leave argv dangling.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    std::vector<std::string> entries;
    std::vector<char*> envp;
    if (command.environment) {
        entries = *command.environment;
        for (auto& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }

    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                                      command.environment ? envp.data() : environ);
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (spawned != 0) return std::unexpected(io::os_error(spawned));
    // The child has its own copy by now. As long as this process held a write end, reading would
    // never reach the end of the stream.
    write_end = Fd();
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);

    const auto started = std::chrono::steady_clock::now();
    std::string stderr_text;
    std::optional<io::Error> stderr_error;
    // The pipe's only writer is gone once the program had standard error on /dev/null.
    bool reading = !command.discard_stderr;
    for (;;) {
        if (reading) {
            pollfd watched{read_end.get(), POLLIN, 0};
            const int ready = ::poll(&watched, 1, kPollMs);
            if (ready > 0) reading = read_available(read_end.get(), stderr_text, stderr_error);
            else if (ready < 0 && errno != EINTR) {
                stderr_error = io::last_os_error();
                reading = false;
            }
        } else {
            ::poll(nullptr, 0, kPollMs);
        }

        int status = 0;
        // WNOHANG gives 0 while the program runs, and the loop goes on to the deadline check.
        // Waiting comes first, so a program found to have ended in this round is reported as
        // Exited even if the deadline has just passed.
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid) {
            // What the program wrote before it ended; a descendant holding the pipe open is
            // not waited for.
            if (reading) read_available(read_end.get(), stderr_text, stderr_error);
            if (stderr_text.size() > kKeptStderr) stderr_text.erase(0, stderr_text.size() - kKeptStderr);
            Exited exited{.code = std::nullopt,
                          .signal = 0,
                          .stderr_text = std::move(stderr_text),
                          .stderr_error = std::move(stderr_error)};
            if (WIFEXITED(status)) exited.code = WEXITSTATUS(status);
            else if (WIFSIGNALED(status)) exited.signal = WTERMSIG(status);
            return exited;
        }
        if (waited < 0 && errno != EINTR) {
            const auto error = io::last_os_error();
            return WaitFailed{error, stop(pid)};
        }
        if (std::chrono::steady_clock::now() - started >= command.deadline) return DeadlinePassed{stop(pid)};
    }
}

}  // namespace ostrel::platform::child_process
