// The Windows parent console, on Linux: a process has one when it has a controlling terminal
// or a terminal on standard input, output or error.
#pragma once

#include "platform/environment.hpp"

namespace ostrel::platform {

// True when the process has neither a controlling terminal nor a terminal on fds 0 to 2.
bool no_console();

// True when a window can be shown: DISPLAY or WAYLAND_DISPLAY is set. Cron, CI and a
// `docker exec` without a terminal have neither.
bool display_present(const Environment& env = {});

// Makes console output best-effort for the whole process: a write to a pipe nobody reads any
// more fails with EPIPE instead of killing the process (SIGPIPE is caught, not ignored, so
// programs this one starts get the default again), and each of fds 0 to 2 that is closed is
// opened on /dev/null, so that no file opened later takes its place and receives output.
void settle_standard_streams();

}  // namespace ostrel::platform
