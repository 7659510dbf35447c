// The Windows parent console, on Linux: a process has one when it has a controlling terminal
// or a terminal on standard input, output or error.
#pragma once

namespace ostrel::platform {

// True when the process has neither a controlling terminal nor a terminal on fds 0 to 2.
bool no_console();

}  // namespace ostrel::platform
