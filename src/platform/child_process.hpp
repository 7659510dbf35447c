// Runs an outside program to its end under a deadline: an argv (never a shell line) started
// in its own process group, standard input on /dev/null, standard output on /dev/null or into a
// file, standard error collected or dropped.
// On the deadline the whole group is killed (what the program started itself included), then
// the program is reaped, so nothing it started outlives the run.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "io/error.hpp"

namespace ostrel::platform::child_process {

struct Command {
    std::filesystem::path program;      // a path; never searched on PATH here
    std::vector<std::string> arguments;  // after the program's own name
    std::filesystem::path working_dir;
    std::chrono::milliseconds deadline{60'000};
    // Standard output goes to this open descriptor when set (it stays the caller's), so output
    // the caller reads at the end never fills a pipe; else to /dev/null.
    std::optional<int> stdout_fd{};
    // Standard error goes to /dev/null instead of being collected.
    bool discard_stderr = false;
    // Exactly these "NAME=value" entries as the program's environment; this process's own
    // environment when none.
    std::optional<std::vector<std::string>> environment{};
};

// How stopping the group went: each step's error, none when it worked.
struct StopResult {
    std::optional<io::Error> kill_error;  // the group could not be signalled
    std::optional<io::Error> reap_error;  // the program could not be waited for
    bool stopped() const { return !kill_error && !reap_error; }
};

// " and was stopped", or " and could not be stopped ({first error}); it may still be running".
std::string stop_text(const StopResult& stop);

struct Exited {
    // The exit code, or none when a signal ended the program.
    std::optional<int> code;
    int signal = 0;
    std::string stderr_text;
    // Set when reading standard error failed part way; stderr_text holds what came before.
    std::optional<io::Error> stderr_error;

    // "exit status: {code}" or "signal: {signal}".
    std::string status_text() const;
};
struct DeadlinePassed {
    StopResult stop;
};
struct WaitFailed {
    io::Error error;
    StopResult stop;
};
using Ending = std::variant<Exited, DeadlinePassed, WaitFailed>;

// Blocking. The program's ending, or the error of starting it. The process is polled every
// 50 ms while standard error is read, so a program filling the pipe never stalls; it is
// overdue once the deadline has passed. Of a long standard error only the last MiB is kept.
std::expected<Ending, io::Error> run(const Command& command);

}  // namespace ostrel::platform::child_process
