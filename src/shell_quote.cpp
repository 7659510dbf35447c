/*
 * Wraps text in single quotes, closing and reopening them around each quote inside: it's becomes
 * 'it'\''s'.
 */
#include "shell_quote.hpp"

namespace ostrel::shell_quote {

std::string single_quoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted.push_back(c);
    }
    quoted += "'";
    return quoted;
}

}  // namespace ostrel::shell_quote
