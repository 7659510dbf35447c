/*
 * Escapes text for XML, systemd unit files and desktop entries. The work goes byte by byte, and
 * bytes of multi-byte UTF-8 characters pass through unchanged. Both systemd functions share
 * `systemd_word` and differ in how they treat "$".
 */
#include "install/apply/quoting.hpp"

#include <fmt/format.h>

namespace ostrel::install::apply {

namespace {

// Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they would count
// as control characters.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool needs_systemd_quotes(std::string_view text) {
    for (const char c : text)
        if (is_control(c) || std::string_view(" \"'\\$`%").find(c) != std::string_view::npos) return true;
    return false;
}

enum class DollarSign { Literal, Doubled };

std::string systemd_word(std::string_view text, DollarSign dollar) {
    if (!needs_systemd_quotes(text)) return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            // systemd expands "%" specifiers in both positions, so this doubling does not depend
            // on `dollar`.
            case '%': out += "%%"; break;
            // systemd expands variables in arguments, where "$$" stands for one "$", but not in
            // the program path. The argument "a $b" becomes "a $$b" in quotes.
            case '$': out += dollar == DollarSign::Doubled ? "$$" : "$"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (is_control(c))
                    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the "&" of an inserted entity is not escaped again.
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string systemd_exec_program(std::string_view path) { return systemd_word(path, DollarSign::Literal); }

std::string systemd_exec_argument(std::string_view text) { return systemd_word(text, DollarSign::Doubled); }

std::string desktop_exec_argument(std::string_view text) {
    constexpr std::string_view reserved = " \t\n\r\v\f\"'\\<>~`$&*?#();|%";
    const bool quoted = text.find_first_of(reserved) != std::string_view::npos;
    // The quoting rule first, then the string escapes over its result.
    std::string word = quoted ? "\"" : "";
    // For a$b this pass gives "a\$b" and the next "a\\$b", quotes included. One backslash ends up
    // as four.
    for (const char c : text) {
        if (c == '%')
            word += "%%";
        else if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\'))
            word += {'\\', c};
        else
            word += c;
    }
    if (quoted) word += '"';
    std::string out;
    out.reserve(word.size());
    // Must run second: it also doubles the backslashes the quoting pass added, which the file's
    // string unescaping removes first.
    for (const char c : word) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace ostrel::install::apply
