// Console output. Writes go straight to the descriptors, whole and unbuffered, so output
// and the log writer's copies of warnings on standard error keep their order; a failed
// write (a closed pipe) is ignored, as there is nowhere left to report it.
#pragma once

#include <string_view>

namespace ostrel::stdio {

// `text` unchanged on standard output; `out_line` adds a line end.
void out(std::string_view text);
void out_line(std::string_view text);
// out_line for output that is the command's whole result: false when it could not be written.
bool try_out_line(std::string_view text);

// `text` unchanged on standard error; `err_line` adds a line end.
void err(std::string_view text);
void err_line(std::string_view text);

// The ordinary report of a failure that ends or skips an operation: a WARN event with `text` as
// its message, target "nimbrel_ostrel", which the log writer also copies to standard error.
void warn_to_log(std::string_view text);

}  // namespace ostrel::stdio
