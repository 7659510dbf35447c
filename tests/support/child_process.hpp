// A child process for tests that need real processes: started from an argv, never through
// a shell, and killed and reaped by the destructor if it is still running.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ostrel::testing {

class ChildProcess {
public:
    // Starts the program at path argv[0] with the caller's environment and standard input
    // from `stdin_path` (/dev/null when empty); its standard error goes to `stderr_path` and its
    // standard output to `stdout_path` when those are not empty. With `environment` ("NAME=value"
    // each) the child gets that environment alone; with `working_dir` it starts there. Throws
    // std::system_error when it cannot.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::string& stderr_path = {},
                          const std::string& stdout_path = {}, const std::string& stdin_path = {},
                          const std::optional<std::vector<std::string>>& environment = std::nullopt,
                          const std::string& working_dir = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Sends `signal` unless the child was already reaped.
    void signal(int signal) const;
    // The wait status (as waitpid reports it) once the child has ended, waiting at most
    // `timeout`; nullopt while it still runs.
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Whether `pid` is running, as opposed to gone or a zombie waiting for whoever reaps it.
bool process_alive(pid_t pid);

}  // namespace ostrel::testing
