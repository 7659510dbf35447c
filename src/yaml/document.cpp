/*
 * Edits a YAML tree in memory and renders it back to text. Callers look up, replace or remove
 * mapping entries by string key; write() then creates an Emitter and write_node walks the tree
 * depth first, sending one event after another. The walk itself reports no errors: the emitter
 * holds them until write() asks for the text. to_text answers simple values directly and uses
 * write() for the others.
 */
#include "yaml/document.hpp"

#include <algorithm>
#include <array>

#include "gui/server_marketplace/frontmatter.hpp"
#include "yaml/emitter.hpp"

namespace ostrel::yaml {

namespace {

// The key's kind counts as well as its text: a key read as the number 1 is not found by find("1").
bool is_key(const Entry& entry, std::string_view key) { return entry.key.is_string() && entry.key.text == key; }

void write_node(Emitter& out, const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null:
            out.null();
            return;
        case Node::Kind::Bool:
        case Node::Kind::Number:
            // As the user wrote it: "yes" stays "yes", "0x1F" stays "0x1F".
            out.scalar(node.text);
            return;
        case Node::Kind::String:
            // A String holding "yes" is written 'yes', as the bare word would come back as a
            // boolean.
            if (gui::server_marketplace::frontmatter::reads_as_non_text(node.text)) out.single_quoted(node.text);
            else out.scalar(node.text);
            return;
        case Node::Kind::Sequence:
            // An empty collection has no items to show in block form, so flow() makes it "[]". It
            // acts on the next collection and must precede begin_seq.
            if (node.items.empty()) out.flow();
            out.begin_seq();
            for (const auto& item : node.items) write_node(out, item);
            out.end_seq();
            return;
        case Node::Kind::Mapping:
            if (node.entries.empty()) out.flow();
            out.begin_map();
            for (const auto& entry : node.entries) {
                out.key();
                // Keys take the same path as values, so a string key "on" is quoted too.
                write_node(out, entry.key);
                out.value();
                write_node(out, entry.value);
            }
            out.end_map();
            return;
        case Node::Kind::Tagged:
            out.tag(node.text);
            // A tag needs a node to follow it; without an item, null takes that place.
            if (!node.items.empty()) write_node(out, node.items.front());
            else out.null();
            return;
    }
}

}  // namespace

Node Node::string(std::string value) { return Node{Kind::String, std::move(value), {}, {}}; }
Node Node::mapping() { return Node{Kind::Mapping, {}, {}, {}}; }
Node Node::sequence() { return Node{Kind::Sequence, {}, {}, {}}; }

bool Node::truth() const {
    static constexpr std::array<std::string_view, 11> yes = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                                             "True", "TRUE", "on",  "On",  "ON"};
    return kind == Kind::Bool && std::ranges::find(yes, std::string_view(text)) != yes.end();
}

Node* Node::find(std::string_view key) {
    auto found = std::ranges::find_if(entries, [&](const Entry& e) { return is_key(e, key); });
    return found == entries.end() ? nullptr : &found->value;
}

const Node* Node::find(std::string_view key) const { return const_cast<Node*>(this)->find(key); }

Node& Node::set(std::string_view key, Node value) {
    // A replaced entry keeps its position and key. The returned reference points into `entries`,
    // so a later append or erase can invalidate it. The node's kind is not changed, so this has to
    // be a mapping for the entry to be written.
    if (auto* existing = find(key)) return *existing = std::move(value);
    entries.push_back(Entry{string(std::string(key)), std::move(value)});
    return entries.back().value;
}

bool Node::erase(std::string_view key) {
    return std::erase_if(entries, [&](const Entry& e) { return is_key(e, key); }) > 0;
}

bool operator==(const Node& a, const Node& b) {
    // Compares the written form: booleans "yes" and "true" are unequal though truth() holds for
    // both, and entry order counts.
    return a.kind == b.kind && a.text == b.text && a.items == b.items && a.entries == b.entries;
}

bool operator==(const Entry& a, const Entry& b) { return a.key == b.key && a.value == b.value; }

std::string_view kind_name(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return "a boolean";
        case Node::Kind::Number: return "a number";
        case Node::Kind::String: return "a string";
        case Node::Kind::Sequence: return "a list";
        case Node::Kind::Mapping: return "a mapping";
        case Node::Kind::Tagged: return "a tagged value";
    }
    return "null";
}

std::string to_text(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return node.truth() ? "true" : "false";
        case Node::Kind::Number:
        case Node::Kind::String: return node.text;
        default: break;
    }
    // A failed write becomes empty text, which the npos test below catches before substr. For an
    // empty list, "[]\n" has first 0 and last 1, so two characters remain.
    auto text = write(node).value_or("");
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::expected<std::string, std::string> write(const Node& node) {
    auto out = Emitter::create();
    if (!out) return std::unexpected(out.error().text());
    write_node(*out, node);
    auto text = out->text();
    if (!text) return std::unexpected(std::move(text).error());
    return *text + "\n";
}

}  // namespace ostrel::yaml
