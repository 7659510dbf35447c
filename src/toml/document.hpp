// A TOML document that edits keep as the user wrote it: comments, blank lines, the order of
// keys and tables, and keys the program does not know all survive; an edit changes only the
// lines of the keys it names. Shared by every TOML file the program changes.
//
// Paths name keys outermost first. Every segment before the last must be a standard table:
// one with a [header], one made by dotted keys, or one implied by a deeper header. A value,
// an inline table or an array of tables on the way stops the edit with `PathError`.
//
// set: a missing table on the way is created as an ordinary table with its own header line
//   at the end of the document (setting sync.trust.gateway in an empty document writes
//   "[sync]", a blank line, then "[sync.trust]" and the key), never as an inline table. A
//   last key that holds a value of any kind gets the new value in place, keeping the spaces
//   and the same-line comment around it; otherwise (missing, or holding a table) the key is
//   written as a new line at the end of its table.
// remove: a missing table on the way means there is nothing to remove. The last key goes with
//   whatever it holds: a value line, its dotted sub-keys, its table sections and their
//   subtables, and the comment lines directly above those headers (not the comments that
//   open the document). Blank lines left at the very end are dropped.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "toml/source.hpp"
#include "toml/value.hpp"

namespace ostrel::toml {

// The reader's error with its position, e.g. "Error while parsing ... at line 2, column 5".
struct ParseError {
    std::string description;
    std::size_t line;
    std::size_t column;

    std::string text() const;
};

// A path that is empty or does not run through standard tables.
struct PathError {
    std::string key;  // the whole path joined with "."

    // "config key {key}: expected a nonempty path through TOML tables"
    std::string text() const;
};

class Document {
public:
    // An empty document.
    Document() = default;

    static std::expected<Document, ParseError> parse(std::string_view text);

    // The document as text: the parsed text where nothing was edited.
    std::string render() const;

    // A copy of the item at `path` as a TOML reader sees it (a table for the empty path);
    // null when a segment is missing or runs through something that is not a table.
    std::unique_ptr<::toml::node> get(const Path& path) const;

    std::expected<void, PathError> set(const Path& path, const Value& value);
    std::expected<void, PathError> remove(const Path& path);

private:
    std::string bom_;
    std::string newline_ = "\n";
    std::vector<Entry> entries_;

    void insert(std::size_t at, std::vector<Entry> added);
    void insert_into_table(const Path& table, const std::string& key, const Value& value);
    void append_tables(const Path& table, std::size_t existing, const std::string& key, const Value& value);
    void erase(const Path& path);
    Entry key_line(const Path& relative_key, const Value& value) const;
    Entry header_line(const Path& table) const;
    Entry blank_line() const;
};

}  // namespace ostrel::toml
