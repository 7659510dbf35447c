// A child process whose standard input and output are a pseudo-terminal, for cases that only
// happen at a terminal: the test reads what the child prints and types to it on the master
// side. The terminal neither echoes what is typed nor turns "\n" into "\r\n", so the text read
// is the child's output byte for byte. Standard error goes to a file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace ostrel::testing {

class PtyProcess {
public:
    // Starts the program at path argv[0] with exactly `environment` ("NAME=value" each), in a
    // session of its own whose controlling terminal is the pseudo-terminal. Throws
    // std::system_error when it cannot.
    PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const std::string& stderr_path);
    ~PtyProcess();
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    // Reads until everything printed so far ends with `text`, for at most `timeout`; whether it
    // did. What was read is in output() either way.
    bool read_until(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Types `text` at the terminal.
    void type(std::string_view text) const;
    // Reads what is left once the child has ended and returns its wait status; nullopt when it
    // still runs after `timeout`.
    std::optional<int> finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Everything the child has printed and the test has read.
    const std::string& output() const { return output_; }

private:
    // Reads what is available within `timeout`; false once the terminal has no writer left.
    bool read_some(std::chrono::milliseconds timeout);

    int master_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string output_;
};

}  // namespace ostrel::testing
