// Starting a program that outlives the call and is never waited for: a desktop app opened on
// the user's behalf. It runs in a session of its own, with standard input, output and error on
// /dev/null and no descriptor of ours, and is reaped by the system, not by this process.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "io/error.hpp"
#include "platform/environment.hpp"

namespace ostrel::platform {

// Runs `argv` (an argument list, never a shell line): the first element is the program, a
// path when it holds a "/", else looked up on `env`'s PATH (NotFound "{name} not found on
// PATH"). Returns once the program has been executed; a failed start is that OS error, "start
// {program}: {cause}". Nothing waits for the program itself.
std::expected<void, io::Error> start_detached(const std::vector<std::string>& argv, const Environment& env = {});

}  // namespace ostrel::platform
