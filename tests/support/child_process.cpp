/*
 * Starts a program with posix_spawn and later collects its wait status. The constructor sets up
 * descriptors, environment and folder, then stores the child's pid. The first successful waitpid
 * in wait() fills status_, and from then on signal() and the destructor leave the pid alone,
 * because the kernel may give a reaped pid to another process. process_alive stands apart from the
 * class and judges a pid by its /proc entry.
 */
#include "support/child_process.hpp"

#include <csignal>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/temp_dir.hpp"

extern char** environ;

namespace ostrel::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stderr_path,
                           const std::string& stdout_path, const std::string& stdin_path,
                           const std::optional<std::vector<std::string>>& environment,
                           const std::string& working_dir) {
    const std::string& path = argv.at(0);
    std::vector<char*> args;
    // These point into the caller's strings, which outlive the spawn call; the const_cast only
    // meets the char* signature.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(),
                                     O_RDONLY, 0);
    if (!stdout_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    }
    if (!stderr_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    }
    // File actions run in the order added, so relative redirect paths are opened from the caller's
    // folder, while a relative argv[0] is looked up after the change, from working_dir.
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    std::vector<char*> vars;
    // An empty list differs from nullopt: it gives the child no variables, while nullopt hands on
    // environ.
    if (environment) {
        for (const auto& var : *environment) vars.push_back(const_cast<char*>(var.c_str()));
        vars.push_back(nullptr);
    }
    const int error =
        posix_spawn(&pid_, path.c_str(), &actions, nullptr, args.data(), environment ? vars.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number and does not report through errno, so destroying the
    // actions first loses nothing.
    if (error != 0) throw std::system_error(error, std::generic_category(), path);
}

ChildProcess::~ChildProcess() {
    if (status_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

void ChildProcess::signal(int signal) const {
    if (!status_) ::kill(pid_, signal);
}

// Polls every 10 ms, since waitpid has no timeout. The child is checked before the clock, so a
// timeout of zero still notices one that has ended. Later calls return the stored status.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return status_;
}

bool process_alive(pid_t pid) {
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name sits in parentheses and may itself hold spaces or ")", so the last ")"
    // marks its end. In "42 (a) b) S 1" that is index 8, and the state letter "S" is at 10.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace ostrel::testing
