#include "stdio.hpp"

#include "obs/event.hpp"

namespace ostrel::stdio {

void warn_to_log(std::string_view text) { LOG_WARN("nimbrel_ostrel", text); }

}  // namespace ostrel::stdio
