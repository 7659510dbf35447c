// Texts that a shell reads back as one word.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::shell_quote {

// `text` in POSIX single quotes, each "'" written "'\''": a shell reads it back unchanged,
// blanks, "$", backticks and quotes included.
std::string single_quoted(std::string_view text);

}  // namespace ostrel::shell_quote
