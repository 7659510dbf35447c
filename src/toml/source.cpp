/*
 * Cuts valid TOML text into consecutive entries without interpreting values. A cursor moves
 * forward through the text; each round notes where the entry starts, tells its kind from the first
 * character after the indent, and skips to the end of its last line. The skipping helpers know
 * just enough syntax to pass over strings, brackets and comments, and they count on the text being
 * valid, for example on strings being closed. Header and key text is decoded into path segments,
 * while the raw text is kept beside it.
 */
#include "toml/source.hpp"

#include <charconv>
#include <cstdint>

namespace ostrel::toml {

namespace {

// Reads past the end give '\0', so a scan can never run off the text.
struct Cursor {
    std::string_view text;
    std::size_t pos = 0;

    // The '\0' matches none of the characters the scans look for, so their loops need no separate
    // bounds test.
    char peek(std::size_t ahead = 0) const { return pos + ahead < text.size() ? text[pos + ahead] : '\0'; }
    bool at_end() const { return pos >= text.size(); }
    bool starts_with(std::string_view s) const { return text.substr(pos).starts_with(s); }
    bool at_line_end() const { return at_end() || peek() == '\n' || starts_with("\r\n"); }
    void skip_spaces() {
        while (peek() == ' ' || peek() == '\t') ++pos;
    }
    // Past the next line ending, or to the end of the text.
    void skip_line() {
        const auto nl = text.find('\n', pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
};

// Past a string beginning at the cursor (any of the four kinds).
void skip_string(Cursor& c) {
    const char quote = c.peek();
    const std::string_view triple = quote == '"' ? "\"\"\"" : "'''";
    if (c.starts_with(triple)) {
        // In basic strings a backslash takes the next character with it, so an escaped quote
        // cannot end the string; literal strings have no escapes and move one by one.
        c.pos += 3;
        while (!c.at_end() && !c.starts_with(triple)) c.pos += quote == '"' && c.peek() == '\\' ? 2 : 1;
        c.pos += 3;
        // Up to two quotes may sit just inside the closing delimiter.
        for (int i = 0; i < 2 && c.peek() == quote; ++i) ++c.pos;
        return;
    }
    // An empty string also comes here: its third character is not a quote, so the triple test
    // fails and the second quote closes it at once.
    ++c.pos;
    while (!c.at_end() && c.peek() != quote && c.peek() != '\n') c.pos += quote == '"' && c.peek() == '\\' ? 2 : 1;
    ++c.pos;
}

// Past a value beginning at the cursor; a bare value (number, boolean, date) ends before the
// spaces in front of a comment or the line ending.
void skip_value(Cursor& c) {
    const char first = c.peek();
    if (first == '"' || first == '\'') return skip_string(c);
    if (first == '[' || first == '{') {
        // One counter serves both bracket kinds, because valid text pairs them correctly. Strings
        // and comments are passed over whole, since a bracket in them, as in ["]"], must not
        // change the depth.
        int depth = 0;
        while (!c.at_end()) {
            const char ch = c.peek();
            if (ch == '"' || ch == '\'') {
                skip_string(c);
                continue;
            }
            if (ch == '#') {
                while (!c.at_end() && c.peek() != '\n') ++c.pos;
                continue;
            }
            ++c.pos;
            if (ch == '[' || ch == '{') ++depth;
            if ((ch == ']' || ch == '}') && --depth == 0) return;
        }
        return;
    }
    // Runs to the comment or line end and then backs up over spaces, because a date and time may
    // be separated by a space. For "80  # x" the scan stops at "#" and backs up to just after
    // "80".
    const std::size_t begin = c.pos;
    while (!c.at_line_end() && c.peek() != '#') ++c.pos;
    while (c.pos > begin && (c.text[c.pos - 1] == ' ' || c.text[c.pos - 1] == '\t')) --c.pos;
}

// Past a key (up to, not including, the "=" or the closing "]").
void skip_key(Cursor& c, char stop) {
    // Quoted parts are skipped whole, so the "=" in a key such as "a=b" does not end it.
    while (!c.at_line_end() && c.peek() != stop) {
        if (c.peek() == '"' || c.peek() == '\'')
            skip_string(c);
        else
            ++c.pos;
    }
}

// Example: 0xE9 takes the two-byte branch: 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The content of a single-line basic string key (between its quotes) with escapes resolved.
std::string unescape(std::string_view body) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        // A backslash with nothing after it is copied as it is, which keeps the read of the next
        // character in range.
        if (body[i] != '\\' || i + 1 >= body.size()) {
            out += body[i];
            continue;
        }
        const char e = body[++i];
        switch (e) {
            case 'b': out += '\b'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'f': out += '\f'; break;
            case 'r': out += '\r'; break;
            case 'u':
            case 'U': {
                const std::size_t digits = e == 'u' ? 4 : 8;
                std::uint32_t cp = 0;
                const auto hex = body.substr(i + 1, digits);
                std::from_chars(hex.data(), hex.data() + hex.size(), cp, 16);
                append_utf8(out, static_cast<char32_t>(cp));
                // Leaves i on the last hex digit; the loop's own increment then moves past it.
                i += hex.size();
                break;
            }
            default: out += e;  // \" and \\ stand for themselves
        }
    }
    return out;
}

// `start` lies before the indent and the cursor after it. Offsets are taken from `start` because
// the entry's text begins there: for "  a = 1 # x" value_begin is 6 and value_end is 7.
Entry key_value(Cursor& c, std::size_t start) {
    const std::size_t key_begin = c.pos;
    skip_key(c, '=');
    const auto key = c.text.substr(key_begin, c.pos - key_begin);
    ++c.pos;  // "="
    c.skip_spaces();
    const std::size_t value_begin = c.pos;
    skip_value(c);
    const std::size_t value_end = c.pos;
    // The cursor is already past the value, so newlines inside a multi-line value do not end the
    // entry early.
    c.skip_line();  // spaces, a comment, the line ending
    return Entry{Entry::Kind::KeyValue, std::string(c.text.substr(start, c.pos - start)), decode_key(key),
                 value_begin - start, value_end - start};
}

Entry header(Cursor& c, std::size_t start) {
    // Both brackets have to be passed before the key is read; the closing ones go with the rest of
    // the line.
    const bool array = c.starts_with("[[");
    c.pos += array ? 2 : 1;
    const std::size_t key_begin = c.pos;
    skip_key(c, ']');
    const auto key = c.text.substr(key_begin, c.pos - key_begin);
    c.skip_line();  // spaces, a comment, the line ending
    return Entry{array ? Entry::Kind::ArrayTable : Entry::Kind::Table,
                 std::string(c.text.substr(start, c.pos - start)), decode_key(key)};
}

}  // namespace

Path decode_key(std::string_view key) {
    Path path;
    Cursor c{key};
    while (true) {
        c.skip_spaces();
        const std::size_t begin = c.pos;
        if (c.peek() == '"' || c.peek() == '\'') {
            skip_string(c);
            // Removes the two quotes: "b.c" with its quotes is 5 characters long, so 3 are kept.
            // Escapes are resolved only in the double-quoted form.
            const auto body = key.substr(begin + 1, c.pos - begin - 2);
            path.push_back(key[begin] == '"' ? unescape(body) : std::string(body));
        } else {
            while (!c.at_end() && c.peek() != '.' && c.peek() != ' ' && c.peek() != '\t') ++c.pos;
            path.emplace_back(key.substr(begin, c.pos - begin));
        }
        c.skip_spaces();
        // Spaces around a dot are not part of a segment, so they are skipped before looking for
        // the next dot.
        if (c.peek() != '.') return path;
        ++c.pos;
    }
}

std::vector<Entry> split_entries(std::string_view text) {
    std::vector<Entry> entries;
    Cursor c{text};
    while (!c.at_end()) {
        // Taken before the indent is skipped, so that the indent stays in the entry and the joined
        // texts lose nothing.
        const std::size_t start = c.pos;
        c.skip_spaces();
        if (c.at_line_end() || c.peek() == '#') {
            const auto kind = c.peek() == '#' ? Entry::Kind::Comment : Entry::Kind::Blank;
            c.skip_line();
            entries.push_back(Entry{kind, std::string(text.substr(start, c.pos - start)), {}});
        } else if (c.peek() == '[') {
            // A "[" here can only be a header, since arrays spanning lines are consumed whole with
            // their key.
            entries.push_back(header(c, start));
        } else {
            entries.push_back(key_value(c, start));
        }
    }
    return entries;
}

}  // namespace ostrel::toml
