// The source text of a TOML document cut into entries that keep every byte: blank lines,
// comment lines, table headers and key/value pairs (a value spanning lines, such as a
// multi-line string or array, stays one entry). Joining the entries' texts gives the input back.
//
// The text must already be valid TOML (the document parses it with the full reader first);
// the cutting only finds where each piece begins and ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "toml/value.hpp"

namespace ostrel::toml {

struct Entry {
    enum class Kind { Blank, Comment, Table, ArrayTable, KeyValue };

    Kind kind;
    std::string text;  // the raw text with its line ending (none on a last line without one)
    Path path;         // Table, ArrayTable: the header's path; KeyValue: the key's segments
    // KeyValue: where the value's text lies in `text`; before it the indent, key and "=", after
    // it the spaces and the same-line comment.
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
};

std::vector<Entry> split_entries(std::string_view text);

// The segments of a key as written ("a . \"b.c\"" is {"a", "b.c"}).
Path decode_key(std::string_view key);

}  // namespace ostrel::toml
