/*
 * Edits TOML text by working on a flat list of source entries instead of a tree. Parsing checks
 * nesting depth, lets toml++ judge validity, then cuts the text into entries. No table structure
 * is stored: helpers work out sections and full key paths from the entry list each time, so their
 * indexes and path lists go stale once entries are inserted or erased. An edit first checks that
 * its path runs through standard tables, then either replaces a value's text or erases what the
 * path held and writes new lines. Reads go through a fresh parse of the rendered text.
 */
#include "toml/document.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "json/strict.hpp"
#include "json/try.hpp"
#include "toml/nesting.hpp"

namespace ostrel::toml {

namespace {

using Kind = Entry::Kind;
using Entries = std::vector<Entry>;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_header(const Entry& e) { return e.kind == Kind::Table || e.kind == Kind::ArrayTable; }

// A path counts as its own prefix, and the empty path is a prefix of every path. The size test has
// to come first because std::equal reads prefix.size() segments from `path`.
bool starts_with(const Path& path, const Path& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool strictly_extends(const Path& path, const Path& prefix) {
    return path.size() > prefix.size() && starts_with(path, prefix);
}

// `count` must not exceed path.size(), or the end iterator would lie past the path.
Path first(const Path& path, std::size_t count) { return Path(path.begin(), path.begin() + count); }

Path concat(const Path& a, const Path& b) {
    Path out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The table each entry sits in: the path of the last header before it (the root: empty).
std::vector<Path> sections(const Entries& entries) {
    std::vector<Path> out;
    Path current;
    for (const auto& e : entries) {
        // A header replaces the section outright, since TOML headers give full paths, not paths
        // relative to the header above.
        if (is_header(e)) current = e.path;
        out.push_back(current);
    }
    return out;
}

// The whole path of each key/value entry; empty for the other entries.
std::vector<Path> key_paths(const Entries& entries) {
    const auto section = sections(entries);
    std::vector<Path> out(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].kind == Kind::KeyValue) out[i] = concat(section[i], entries[i].path);
    return out;
}

enum class Holds { Nothing, Table, Value, TableArray };

// Example: with "[a.b]" and "x.y = 1" below it, {a}, {a, b} and {a, b, x} hold Table, {a, b, x, y}
// holds Value and {c} holds Nothing.
Holds holds(const Entries& entries, const Path& path) {
    const auto keys = key_paths(entries);
    bool table = false;
    bool table_array = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (e.kind == Kind::KeyValue) {
            if (keys[i] == path) return Holds::Value;
            table = table || strictly_extends(keys[i], path);
        } else if (is_header(e)) {
            table_array = table_array || (e.kind == Kind::ArrayTable && e.path == path);
            table = table || starts_with(e.path, path);
        }
    }
    // An array header also sets `table`, because a path starts with itself, so the array has to be
    // tested first.
    if (table_array) return Holds::TableArray;
    return table ? Holds::Table : Holds::Nothing;
}

// How many of the first `count` segments of `path` exist, all of them standard tables.
std::expected<std::size_t, PathError> existing_tables(const Entries& entries, const Path& path, std::size_t count) {
    // Goes outermost first and stops at the first gap. With only "[a]" in the document, path a.b.c
    // and count 2 find a, miss a.b and return 1. Count 0 gives 0, which callers read as "the root,
    // which is there".
    for (std::size_t n = 1; n <= count; ++n) {
        switch (holds(entries, first(path, n))) {
            case Holds::Nothing: return n - 1;
            case Holds::Table: break;
            case Holds::Value:
            case Holds::TableArray: return std::unexpected(PathError{join(path)});
        }
    }
    return count;
}

// Where the header at `h` begins, counting the comment lines directly above it, except the
// comments that open the document.
std::size_t attached_start(const Entries& entries, std::size_t h) {
    // A blank line ends the walk, so only comments touching the header belong to it. For the lines
    // "a = 1", "# x", "[b]" and h = 2 the result is 1; without "a = 1" the comment opens the
    // document and the result is h itself.
    std::size_t j = h;
    while (j > 0 && entries[j - 1].kind == Kind::Comment) --j;
    const bool opening = std::all_of(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(j),
                                     [](const Entry& e) { return e.kind == Kind::Blank; });
    return opening ? h : j;
}

// One past the last entry of the section whose header is at `h`; the comments attached to the
// next header are not part of it.
std::size_t section_end(const Entries& entries, std::size_t h) {
    // Stops at a header of whatever path, so a subtable is a section of its own and is reached
    // through its own header.
    std::size_t i = h + 1;
    while (i < entries.size() && !is_header(entries[i])) ++i;
    return i < entries.size() ? attached_start(entries, i) : i;
}

bool ends_with_newline(const Entry& e) { return e.text.ends_with('\n'); }

}  // namespace

std::string ParseError::text() const { return fmt::format("{} at line {}, column {}", description, line, column); }

std::string PathError::text() const {
    return fmt::format("config key {}: expected a nonempty path through TOML tables", key);
}

std::expected<Document, ParseError> Document::parse(std::string_view text) {
    // Has to run before toml::parse, whose recursion is what the depth limit protects.
    if (const auto deep = find_too_deep(text))
        return std::unexpected(ParseError{json::nesting_error_text(), deep->line, deep->column});
    // The parsed tree is dropped; the call is made for its errors, since split_entries relies on
    // valid TOML.
    try {
        (void)::toml::parse(text);
    } catch (const ::toml::parse_error& e) {
        const auto& at = e.source().begin;
        return std::unexpected(ParseError{std::string(e.description()), at.line, at.column});
    }
    Document doc;
    // The byte order mark is kept aside for render, because split_entries would take its bytes for
    // the start of a key.
    if (text.starts_with(kBom)) {
        doc.bom_ = kBom;
        text.remove_prefix(kBom.size());
    }
    // The first line ending decides what added lines use; existing lines keep their own. The nl >
    // 0 test keeps text[nl - 1] in range when the text begins with a newline.
    const auto nl = text.find('\n');
    if (nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') doc.newline_ = "\r\n";
    doc.entries_ = split_entries(text);
    return doc;
}

std::string Document::render() const {
    std::string out = bom_;
    for (const auto& e : entries_) out += e.text;
    return out;
}

std::unique_ptr<::toml::node> Document::get(const Path& path) const {
    ::toml::table root;
    // Each call renders and parses the whole document, so the result reflects earlier edits and
    // shares nothing with the entries.
    try {
        root = ::toml::parse(render());
    } catch (const ::toml::parse_error&) {
        return nullptr;
    }
    const ::toml::node* node = &root;
    for (const auto& segment : path) {
        const auto* table = node->as_table();
        node = table ? table->get(segment) : nullptr;
        if (!node) return nullptr;
    }
    // toml::node is an abstract base, so visit is needed to reach the concrete type before it can
    // be copied.
    return node->visit([](const auto& n) -> std::unique_ptr<::toml::node> {
        return std::make_unique<std::remove_cvref_t<decltype(n)>>(n);
    });
}

std::expected<void, PathError> Document::set(const Path& path, const Value& value) {
    if (path.empty()) return std::unexpected(PathError{});
    const Path table = first(path, path.size() - 1);
    // Only when the whole parent chain exists can the key have a line to edit in place.
    if (TRY(existing_tables(entries_, path, table.size())) == table.size()) {
        const auto keys = key_paths(entries_);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].kind != Kind::KeyValue || keys[i] != path) continue;
            auto& e = entries_[i];
            const auto text = render_value(value);
            e.text.replace(e.value_begin, e.value_end - e.value_begin, text);
            // The end offset follows the new length, or a second set on the same key would cut at
            // the wrong place.
            e.value_end = e.value_begin + text.size();
            return {};
        }
    }
    // Clears whatever the path held other than a plain value, such as a table, so that the key is
    // not defined twice. Setting a.b in a document holding just "[a.b]" leaves no table a behind,
    // so the recount gives 0 and "[a]" is written anew.
    erase(path);
    // Counted again: the removed table may have been all that implied the tables above it.
    const auto existing = TRY(existing_tables(entries_, path, table.size()));
    if (existing < table.size())
        append_tables(table, existing, path.back(), value);
    else
        insert_into_table(table, path.back(), value);
    return {};
}

std::expected<void, PathError> Document::remove(const Path& path) {
    if (path.empty()) return std::unexpected(PathError{});
    if (TRY(existing_tables(entries_, path, path.size() - 1)) == path.size() - 1) erase(path);
    return {};
}

Entry Document::key_line(const Path& relative_key, const Value& value) const {
    const auto key = render_path(relative_key);
    const auto rendered = render_value(value);
    const auto text = fmt::format("{} = {}{}", key, rendered, newline_);
    // The 3 is the length of " = ". For key port and value 80 the text is "port = 80", with
    // value_begin 7 and value_end 9.
    return Entry{Kind::KeyValue, text, relative_key, key.size() + 3, key.size() + 3 + rendered.size()};
}

Entry Document::header_line(const Path& table) const {
    return Entry{Kind::Table, fmt::format("[{}]{}", render_path(table), newline_), table};
}

Entry Document::blank_line() const { return Entry{Kind::Blank, newline_, {}}; }

void Document::insert(std::size_t at, std::vector<Entry> added) {
    // A last line without a line ending would otherwise run together with the first added entry.
    // Appending at the end of the text leaves that entry's value offsets valid.
    if (at > 0 && !ends_with_newline(entries_[at - 1])) entries_[at - 1].text += newline_;
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(added.begin()),
                    std::make_move_iterator(added.end()));
}

void Document::insert_into_table(const Path& table, const std::string& key, const Value& value) {
    const auto section = sections(entries_);
    const auto keys = key_paths(entries_);
    const auto first_header = std::ranges::find_if(entries_, is_header) - entries_.begin();

    std::optional<std::size_t> header;
    std::optional<std::size_t> last_key;  // the last key line of the table, with its section's length
    std::size_t key_section = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto& e = entries_[i];
        if (e.kind == Kind::Table && e.path == table) header = i;
        // Key lines of this table: in its own section, or dotted keys in a section above it
        // (a deeper section holds a subtable's keys).
        if (e.kind == Kind::KeyValue && strictly_extends(keys[i], table) && section[i].size() <= table.size()) {
            // Later matches overwrite earlier ones, so the new key lands after the table's last
            // key line.
            last_key = i;
            key_section = section[i].size();
        }
    }
    // The new key is written relative to the section it joins. For table {a, b} and a line "b.x =
    // 1" under "[a]", key_section is 1 and the new key is written as b.key; under "[a.b]" it is 2
    // and just the key remains.
    Path relative(table.begin() + static_cast<std::ptrdiff_t>(key_section), table.end());
    relative.push_back(key);

    if (last_key) return insert(*last_key + 1, {key_line(relative, value)});
    if (header) return insert(*header + 1, {key_line({key}, value)});
    if (table.empty()) {
        // A root without keys: after the document's opening comments, before the first table.
        const auto at = static_cast<std::size_t>(first_header) < entries_.size()
                            ? attached_start(entries_, static_cast<std::size_t>(first_header))
                            : entries_.size();
        // The key must precede the first header, or it would belong to that header's table.
        if (at < entries_.size()) return insert(at, {key_line({key}, value), blank_line()});
        return insert(at, {key_line({key}, value)});
    }
    // A table implied only by deeper headers: its own header goes in front of the first of them.
    const auto implies = [&](const Entry& e) { return is_header(e) && strictly_extends(e.path, table); };
    // The caller has found the table to exist, and neither a key line nor its own header did that,
    // so a deeper header must be there. The loop bound only keeps the index in range.
    std::size_t deeper = 0;
    while (deeper + 1 < entries_.size() && !implies(entries_[deeper])) ++deeper;
    // Going in front of the attached comments keeps them next to the header they describe.
    const auto at = attached_start(entries_, deeper);
    std::vector<Entry> added;
    if (at > 0 && entries_[at - 1].kind != Kind::Blank) added.push_back(blank_line());
    added.push_back(header_line(table));
    added.push_back(key_line({key}, value));
    added.push_back(blank_line());
    insert(at, std::move(added));
}

// Needs existing < table.size(): with no header added, the key would fall into whichever section
// ends the document.
void Document::append_tables(const Path& table, std::size_t existing, const std::string& key, const Value& value) {
    std::vector<Entry> added;
    for (std::size_t n = existing + 1; n <= table.size(); ++n) {
        // Looked up again on each round: the line before the new header is the last added entry,
        // or at first the document's last one. An empty document gives null and gets no leading
        // blank line.
        const Entry* last = !added.empty() ? &added.back() : !entries_.empty() ? &entries_.back() : nullptr;
        if (last && last->kind != Kind::Blank) added.push_back(blank_line());
        added.push_back(header_line(first(table, n)));
    }
    added.push_back(key_line({key}, value));
    insert(entries_.size(), std::move(added));
}

void Document::erase(const Path& path) {
    // Marks first and moves afterwards, because the paths and section bounds are worked out from
    // an unchanged entry list. Subtables are caught by their own headers, and marking an entry
    // twice does no harm.
    const auto keys = key_paths(entries_);
    std::vector<bool> gone(entries_.size(), false);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto& e = entries_[i];
        if (e.kind == Kind::KeyValue && starts_with(keys[i], path)) gone[i] = true;
        if (is_header(e) && starts_with(e.path, path))
            std::fill(gone.begin() + static_cast<std::ptrdiff_t>(attached_start(entries_, i)),
                      gone.begin() + static_cast<std::ptrdiff_t>(section_end(entries_, i)), true);
    }
    // Trailing blank lines are dropped only if the removal reached the end; otherwise the user's
    // own stay.
    const bool end_removed = !gone.empty() && gone.back();
    Entries kept;
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (!gone[i]) kept.push_back(std::move(entries_[i]));
    entries_ = std::move(kept);
    // Blank lines that separated the removed lines from what came before would now end the file.
    if (end_removed)
        while (!entries_.empty() && entries_.back().kind == Kind::Blank) entries_.pop_back();
}

}  // namespace ostrel::toml
