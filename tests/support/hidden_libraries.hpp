// Runs a program as it runs on a machine without some shared libraries: in a private mount
// namespace where /dev/null is bound over each library's file, so the dynamic loader finds
// the name and fails to load it, while every other library of the system stays in place.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ostrel::testing {

// Whether this process may make a mount namespace (it runs as root, as CI does).
bool can_hide_libraries();

struct Finished {
    int exit_code = -1;  // -1 when the program did not exit by itself in time
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] a path) with the libraries `sonames` hidden, the variables `env` added
// to this process's environment and standard input from /dev/null; waits at most `timeout`.
Finished run_with_libraries_hidden(const std::vector<std::string>& sonames, const std::vector<std::string>& env,
                                   const std::vector<std::string>& argv,
                                   std::chrono::seconds timeout = std::chrono::seconds(60));

// Runs the current test again in a child process of this test program, with the libraries
// `sonames` hidden and `variable` set to "1" (the test does its part as the child when it sees
// the variable), and expects the child to pass it. Skips the test where libraries cannot be
// hidden.
void expect_passes_with_libraries_hidden(const std::vector<std::string>& sonames, const std::string& variable);

// Runs the current test again alone in a new process of this test program, with `variable` set
// to "1", and expects it to pass: for a test of what happens first in a process (a library
// loaded on first use), which an earlier test of the same process may already have done.
void expect_passes_in_a_fresh_process(const std::string& variable);

}  // namespace ostrel::testing
