// The first line of a text: what the one-line reports show of an error or warning.
#pragma once

#include <string_view>

namespace ostrel::sync {

// The text up to its first line break, or the whole text without one.
inline std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

}  // namespace ostrel::sync
