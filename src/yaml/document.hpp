// YAML documents read, edited and written back: host apps keep settings in YAML files the user
// edits too, so the program changes its own keys and writes everything else as it found it
// (anchors and aliases come back expanded, comments are not kept).
//
// Plain scalars are read as a YAML 1.1 reader reads them ("yes" is a boolean, "0x1F" a number),
// since that is how the host apps read the file; booleans and numbers keep the text they were
// written with, and strings that would read as anything else are written quoted.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "io/error.hpp"

namespace ostrel::yaml {

struct Entry;

struct Node {
    enum class Kind { Null, Bool, Number, String, Sequence, Mapping, Tagged };

    Kind kind = Kind::Null;
    // Bool and Number: the text as written; String: the value; Tagged: the tag as the reader
    // resolved it ("!local", "tag:yaml.org,2002:int", or a verbatim tag).
    std::string text;
    // Sequence: the items; Tagged: the one tagged value.
    std::vector<Node> items;
    // Mapping: the entries in file order, no key twice.
    std::vector<Entry> entries;

    static Node string(std::string value);
    static Node mapping();
    static Node sequence();

    bool is_mapping() const { return kind == Kind::Mapping; }
    bool is_sequence() const { return kind == Kind::Sequence; }
    bool is_string() const { return kind == Kind::String; }
    // A Bool written "true", "yes", "on", "y" in any of their cases.
    bool truth() const;

    // In a mapping: the value under the string key `key`, if any.
    Node* find(std::string_view key);
    const Node* find(std::string_view key) const;
    // In a mapping: replaces the value under `key` in its place, else appends the entry.
    Node& set(std::string_view key, Node value);
    // In a mapping: removes the entry under `key`; whether there was one.
    bool erase(std::string_view key);
};

struct Entry {
    Node key;
    Node value;
};

bool operator==(const Node& a, const Node& b);
bool operator==(const Entry& a, const Entry& b);

// "null", "a boolean", "a number", "a string", "a list", "a mapping", "a tagged value".
std::string_view kind_name(const Node& node);

// A value as text: null "null", a boolean "true"/"false", a number as written, a string as it
// is, anything else its YAML text with the surrounding white space trimmed.
std::string to_text(const Node& node);

// The first document of `text`; an empty stream is null. Errors: InvalidData with the parser's
// text, for a repeated key in a mapping ("duplicate key `<key>` at line <n>, column <c>"), for
// a second document, an unknown alias, collections nested deeper than 256 levels ("nesting
// deeper than 256 levels at line <n>, column <c>") or a document that expands past a million nodes; Other
// when the YAML library cannot be loaded.
std::expected<Node, io::Error> parse(std::string_view text);

// The document in block style with two-space indentation, ending with a line feed; empty
// collections as "{}" and "[]". Fails with the YAML library's text.
std::expected<std::string, std::string> write(const Node& node);

}  // namespace ostrel::yaml
