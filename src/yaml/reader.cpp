// The YAML library's event parser, loaded like its emitter (see emitter.hpp): the parser calls
// back a handler of ours, which builds the document.
#include <exception>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "gui/server_marketplace/frontmatter.hpp"
#include "json/try.hpp"
#include "yaml/document.hpp"
#include "yaml/emitter.hpp"

namespace ostrel::yaml {

namespace {

// Each pointer takes the object's address as its first argument, the way the Itanium C++ ABI
// passes `this` to a member function.
struct ParserFunctions {
    void (*construct)(void*, std::istream&) = nullptr;
    void (*destroy)(void*) = nullptr;
    bool (*next_document)(void*, YAML::EventHandler&) = nullptr;
};

// The names are mangled symbols: C1 marks the complete-object constructor, D1 the complete-object
// destructor. The signatures in ParserFunctions must match them, since a lookup by name checks no
// types. TRY leaves at the first symbol that fails, with that one's error.
std::expected<void, shared_library::LoadError> fill_parser(const shared_library::Library& library, ParserFunctions& f) {
    f.construct = TRY(library.function<decltype(f.construct)>("_ZN4YAML6ParserC1ERSi"));
    f.destroy = TRY(library.function<decltype(f.destroy)>("_ZN4YAML6ParserD1Ev"));
    f.next_document = TRY(library.function<decltype(f.next_document)>(
        "_ZN4YAML6Parser18HandleNextDocumentERNS_12EventHandlerE"));
    return {};
}

// The static is built on the first call, once even when threads race for it; later calls get the
// same object.
const shared_library::Resident<ParserFunctions>& parser_resident() {
    static const shared_library::Resident<ParserFunctions> library(kLibrary, fill_parser);
    return library;
}

// Aliases copy what they name: a small document can name a huge one ("billion laughs").
constexpr std::size_t kMaxNodes = 1'000'000;
constexpr const char* kTooLarge = "document expands past a million nodes";

// The match is exact: `Yes` and `YES` count, `yEs` does not and goes on to the later checks in
// plain_scalar.
bool is_bool_text(std::string_view text) {
    for (std::string_view word : {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "true", "True", "TRUE",
                                  "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"})
        if (text == word) return true;
    return false;
}

// Booleans are tested first, then other non-text forms; what is left is a string. The source text
// is kept as written in each case, with no conversion to a number or bool.
Node plain_scalar(const std::string& text) {
    if (is_bool_text(text)) return Node{Node::Kind::Bool, text, {}, {}};
    if (gui::server_marketplace::frontmatter::reads_as_non_text(text)) return Node{Node::Kind::Number, text, {}, {}};
    return Node::string(text);
}

bool is_core_tag(const std::string& tag, std::string_view name) { return tag == fmt::format("tag:yaml.org,2002:{}", name); }

// "?" is an untagged plain node, "!" an untagged quoted one.
Node tagged(const std::string& tag, Node value) {
    // The empty tag comes from OnSequenceStart and OnMapStart, which blank out a core `seq` or
    // `map` tag because the node's kind already says it.
    if (tag == "?" || tag == "!" || tag.empty()) return value;
    return Node{Node::Kind::Tagged, tag, {std::move(value)}, {}};
}

std::size_t count_nodes(const Node& node) {
    std::size_t count = 1;
    for (const auto& item : node.items) count += count_nodes(item);
    for (const auto& entry : node.entries) count += count_nodes(entry.key) + count_nodes(entry.value);
    return count;
}

// Builds one document from parser events. Open collections wait on the frames_ stack; a scalar, an
// alias copy or a closed collection goes through complete(), which hands it to the collection on
// top or makes it the root.
class Builder final : public YAML::EventHandler {
public:
    std::optional<Node> root;

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { complete(Node{}, anchor, mark, 1); }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        // An anchor is recorded when its node completes, so an alias inside the collection it
        // names finds nothing here and is refused.
        const auto found = anchors_.find(anchor);
        if (found == anchors_.end()) throw std::runtime_error(fmt::format("unknown alias at line {}", mark.line + 1));
        // Refused before the copy is made.
        if (total_ + found->second.second > kMaxNodes) throw std::runtime_error(kTooLarge);
        // The copy is passed with anchor 0, as an alias defines no anchor of its own.
        complete(found->second.first, 0, mark, found->second.second);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        // Under an explicit tag the tag gives the type and the quotes say nothing: the value is
        // kept in the form that writes it back plain where it can.
        Node node = tag == "!" || is_core_tag(tag, "str") ? Node::string(value) : tagged(tag, plain_scalar(value));
        complete(std::move(node), anchor, mark, 1);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(Node::sequence(), is_core_tag(tag, "seq") ? "" : tag, anchor, mark);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(Node::mapping(), is_core_tag(tag, "map") ? "" : tag, anchor, mark);
    }
    void OnMapEnd() override { close(); }

private:
    // A collection still being filled. In a mapping, `key` holds a finished key until its value
    // arrives. `count` starts at 1 for the collection itself and grows by its children's counts,
    // so `[1, 2]` closes with 3.
    struct Frame {
        Node node;
        std::string tag;
        YAML::anchor_t anchor;
        YAML::Mark mark;
        std::optional<Node> key;
        YAML::Mark key_mark;
        std::size_t count = 1;
    };

    // Below the JSON readers' limit: the YAML library's own recursion guard stops a few hundred
    // levels down with a misleading text ("bad file"), so this one must answer first.
    static constexpr std::size_t kMaxNesting = 256;

    void open(Node node, const std::string& tag, YAML::anchor_t anchor, const YAML::Mark& mark) {
        // Tested before the push: 256 collections may be open at once and the 257th is refused.
        // Marks count from zero, hence the + 1 in the messages.
        if (frames_.size() >= kMaxNesting)
            throw std::runtime_error(fmt::format("nesting deeper than {} levels at line {}, column {}", kMaxNesting,
                                                 mark.line + 1, mark.column + 1));
        frames_.push_back(Frame{std::move(node), tag, anchor, mark, std::nullopt, {}, 1});
    }

    void close() {
        auto frame = std::move(frames_.back());
        // The frame must be off the stack before complete() runs, because complete() adds the node
        // to whatever frame is on top.
        frames_.pop_back();
        complete(tagged(frame.tag, std::move(frame.node)), frame.anchor, frame.mark, frame.count);
    }

    void complete(Node node, YAML::anchor_t anchor, const YAML::Mark& mark, std::size_t count) {
        total_ += count;
        if (total_ > kMaxNodes) throw std::runtime_error(kTooLarge);
        // The anchor keeps its own copy, taken before `node` is moved into the tree below. Anchor
        // 0 means the node has none.
        if (anchor != 0) anchors_[anchor] = {node, count};
        if (frames_.empty()) {
            root = std::move(node);
            return;
        }
        auto& parent = frames_.back();
        parent.count += count;
        // A mapping receives keys and values through the same call, in turn: with no key pending
        // the node is a key, otherwise it is that key's value. A key may itself be a collection.
        if (parent.node.is_sequence()) {
            parent.node.items.push_back(std::move(node));
        } else if (!parent.key) {
            parent.key = std::move(node);
            parent.key_mark = mark;
        } else {
            // Keys are compared once the value is there, so `{a: 1, a: 2}` fails when the 2
            // completes; key_mark still points the message at the second `a`.
            for (const auto& entry : parent.node.entries)
                if (entry.key == *parent.key)
                    throw std::runtime_error(fmt::format("duplicate key `{}` at line {}, column {}", to_text(entry.key),
                                                         parent.key_mark.line + 1, parent.key_mark.column + 1));
            parent.node.entries.push_back(Entry{std::move(*parent.key), std::move(node)});
            // Moving out of an optional leaves it engaged. Without the reset the next key would be
            // taken for a value.
            parent.key.reset();
        }
    }

    std::vector<Frame> frames_;
    // The count is stored beside the node so that OnAlias can test the limit without walking the
    // tree.
    std::map<YAML::anchor_t, std::pair<Node, std::size_t>> anchors_;
    std::size_t total_ = 0;
};

}  // namespace

std::expected<Node, io::Error> parse(std::string_view text) {
    const auto& library = parser_resident();
    if (!library.table()) return std::unexpected(io::other(library.status().error().text()));
    const auto& f = *library.table();

    std::istringstream in{std::string(text)};
    // Raw storage of the size and alignment the headers give, because the constructor is called
    // through a pointer. Nothing destroys the object by itself; the guard below does.
    alignas(YAML::Parser) std::byte parser[sizeof(YAML::Parser)];
    f.construct(parser, in);
    // Runs the destructor on every way out, exceptions included. It is declared after `in`, so the
    // parser goes before the stream it reads.
    struct Destroy {
        const ParserFunctions& f;
        void* parser;
        ~Destroy() { f.destroy(parser); }
    } destroy{f, parser};

    // The library reports bad YAML by throwing; it stops here.
    try {
        Builder builder;
        // No document at all, as with empty text, is a null node and not an error.
        if (!f.next_document(parser, builder)) return Node{};
        // A second document is parsed into a builder that is thrown away, just to learn whether
        // there is one. Bad YAML in it ends in the catch below instead.
        Builder rest;
        if (f.next_document(parser, rest))
            return std::unexpected(io::error(io::ErrorKind::InvalidData, "more than one YAML document"));
        return builder.root ? std::move(*builder.root) : Node{};
    } catch (const std::exception& e) {
        return std::unexpected(io::error(io::ErrorKind::InvalidData, e.what()));
    }
}

}  // namespace ostrel::yaml
