// Whole writes to a file descriptor; async-signal-safe, so the crash path may use them.
#pragma once

#include <string_view>

namespace ostrel::obs {

// Writes all of `text`, retrying after interruptions and short writes; false (errno set)
// when a write fails.
bool write_all(int fd, std::string_view text);

// Writes `text` to standard error with one write where it fits; errors are ignored, as
// standard error is the last place a failure can be reported.
void write_stderr(std::string_view text);

}  // namespace ostrel::obs
