// Console reports.
#pragma once

#include <string_view>

namespace ostrel::stdio {

// The ordinary report of a failure that ends or skips an operation: a WARN event with `text` as
// its message, target "nimbrel_ostrel", which the log writer also copies to standard error.
void warn_to_log(std::string_view text);

}  // namespace ostrel::stdio
