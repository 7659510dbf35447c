#include "json/host_object.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::json {

const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool remove_key(Value& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto& members = object.get_ref<Value::object_t&>();
    const auto found = members.find(std::string(key));
    if (found == members.end()) return false;
    const auto at = static_cast<std::size_t>(found - members.begin());
    const auto last = members.size() - 1;
    // Rebuilt, as the ordered map's entries have const keys and cannot be moved over.
    Value rebuilt = Value::object();
    for (std::size_t i = 0; i < last; ++i) {
        auto& entry = *(members.begin() + static_cast<std::ptrdiff_t>(i == at ? last : i));
        rebuilt[entry.first] = std::move(entry.second);
    }
    object = std::move(rebuilt);
    return true;
}

bool same_content(const Value& a, const Value& b) { return nlohmann::json(a) == nlohmann::json(b); }

std::string host_file_text(const Value& value) { return value.dump(2) + "\n"; }


namespace {

// Where the parts of a JSON text lie, as offsets into it: enough to copy unchanged parts and
// rebuild changed ones around them.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct Node;

struct Entry {
    Span lead;   // blanks before the key (or element)
    Span key;    // the key text with its quotes; empty for an element
    Span colon;  // from the key's end to the value's start
    std::unique_ptr<Node> value;
    Span after;  // blanks from the value's end to the next "," or the closing bracket
};

struct Node {
    Span whole;
    char kind = 0;  // '{', '[', or 0 for a scalar
    std::vector<Entry> entries;
    Span empty_inside;  // blanks between the brackets of an empty container
};

class Scanner {
public:
    Scanner(std::string_view text, std::size_t at) : text_(text), at_(at) {}

    std::unique_ptr<Node> value() {
        if (++depth_ > kMaxDepth || at_ >= text_.size()) return nullptr;
        auto node = std::make_unique<Node>();
        node->whole.begin = at_;
        const char c = text_[at_];
        if (c == '{' || c == '[') {
            node->kind = c;
            ++at_;
            const char close = c == '{' ? '}' : ']';
            const auto inside = blanks();
            if (peek() == close) {
                node->empty_inside = inside;
            } else {
                auto lead = inside;
                while (true) {
                    Entry entry;
                    entry.lead = lead;
                    if (c == '{') {
                        entry.key.begin = at_;
                        if (!string()) return nullptr;
                        entry.key.end = at_;
                        entry.colon.begin = at_;
                        blanks();
                        if (peek() != ':') return nullptr;
                        ++at_;
                        blanks();
                        entry.colon.end = at_;
                    }
                    entry.value = value();
                    if (!entry.value) return nullptr;
                    entry.after = blanks();
                    node->entries.push_back(std::move(entry));
                    if (peek() == ',') {
                        ++at_;
                        lead = blanks();
                        continue;
                    }
                    if (peek() != close) return nullptr;
                    break;
                }
            }
            ++at_;
        } else if (c == '"') {
            if (!string()) return nullptr;
        } else {
            while (at_ < text_.size() && std::string_view(",]} \t\r\n").find(text_[at_]) == std::string_view::npos) ++at_;
            if (at_ == node->whole.begin) return nullptr;
        }
        node->whole.end = at_;
        --depth_;
        return node;
    }

    Span blanks() {
        const auto begin = at_;
        while (at_ < text_.size() && std::string_view(" \t\r\n").find(text_[at_]) != std::string_view::npos) ++at_;
        return {begin, at_};
    }
    std::size_t at() const { return at_; }

private:
    // Deeper than any host file nests; beyond it the text is rewritten whole.
    static constexpr int kMaxDepth = 256;

    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

    bool string() {
        if (peek() != '"') return false;
        for (++at_; at_ < text_.size(); ++at_) {
            if (text_[at_] == '\\') ++at_;
            else if (text_[at_] == '"') {
                ++at_;
                return true;
            }
        }
        return false;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    int depth_ = 0;
};

class Editor {
public:
    explicit Editor(std::string_view text) : text_(text) {}

    std::string render(const Node& node, const Value& before, const Value& after) const {
        if (same_content(before, after)) return std::string(slice(node.whole));
        if (node.kind == '{' && before.is_object() && after.is_object()) {
            if (auto edited = object(node, before, after)) return *edited;
        } else if (node.kind == '[' && before.is_array() && after.is_array()) {
            return array(node, before, after);
        }
        return printed(after, line_indent(node.whole.begin));
    }

    // Whether an object holds a key twice (or one that does not read as a text): which of the
    // texts the host reads is its business, so such an object is printed anew.
    bool repeated_keys(const Node& node) const {
        std::set<std::string, std::less<>> seen;
        for (const auto& entry : node.entries) {
            auto key = parse(slice(entry.key));
            if (!key || !key->is_string() || !seen.insert(key->get<std::string>()).second) return true;
        }
        return false;
    }

private:
    struct Out {
        std::string key;
        std::string colon;
        std::string value;
    };

    std::string_view slice(Span span) const { return text_.substr(span.begin, span.end - span.begin); }

    // The blanks that open the line `at` is on.
    std::string line_indent(std::size_t at) const {
        const auto line = text_.rfind('\n', at == 0 ? 0 : at - 1);
        const auto start = line == std::string_view::npos ? 0 : line + 1;
        std::string indent;
        for (auto i = start; i < at && (text_[i] == ' ' || text_[i] == '\t'); ++i) indent += text_[i];
        return indent;
    }

    // `value` pretty-printed with every line after the first indented by `indent`; on one line
    // where the container around it is written on one line (`indent` none).
    static std::string printed(const Value& value, const std::optional<std::string>& indent) {
        if (!indent) return value.dump();
        const auto text = value.dump(2);
        std::string out;
        for (const char c : text) {
            out += c;
            if (c == '\n') out += *indent;
        }
        return out;
    }

    // The blanks before a new entry of a container: those of its last entry, else a new line one
    // step deeper than the container's own line. The only entry of a one-line object has none
    // after its "{": a new one then follows the spacing after its colon.
    std::string fresh_lead(const Node& node) const {
        if (node.entries.empty()) return "\n" + line_indent(node.whole.begin) + "  ";
        const auto& last = node.entries.back();
        if (node.entries.size() == 1 && node.kind == '{' && last.lead.begin == last.lead.end &&
            slice(last.colon).ends_with(' '))
            return " ";
        return std::string(slice(last.lead));
    }

    // The container with `entries` in place of its own, each entry with the blanks the container
    // had at that position (a new one past them those of its last entry); an emptied one keeps its
    // brackets together.
    std::string joined(const Node& node, const std::vector<Out>& entries) const {
        std::string out(1, node.kind);
        const std::string lead = fresh_lead(node);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& entry = entries[i];
            out += i < node.entries.size() ? slice(node.entries[i].lead) : std::string_view(lead);
            out += entry.key;
            out += entry.colon;
            out += entry.value;
            if (i + 1 < entries.size()) {
                if (i + 1 < node.entries.size()) out += slice(node.entries[i].after);
                out += ',';
            }
        }
        if (!entries.empty()) out += node.entries.empty() ? "\n" + line_indent(node.whole.begin) : std::string(slice(node.entries.back().after));
        out += node.kind == '{' ? '}' : ']';
        return out;
    }

    // The blanks after `lead`'s last line end: the indentation of a new entry; none for a
    // container written on one line.
    static std::optional<std::string> indent_of(const std::string& lead) {
        const auto line = lead.rfind('\n');
        if (line == std::string::npos) return std::nullopt;
        return lead.substr(line + 1);
    }

    std::optional<std::string> object(const Node& node, const Value& before, const Value& after) const {
        if (repeated_keys(node)) return std::nullopt;
        std::map<std::string, const Entry*, std::less<>> original;
        std::vector<std::pair<std::string, const Entry*>> order;
        for (const auto& entry : node.entries) {
            auto name = parse(slice(entry.key))->get<std::string>();
            original.emplace(name, &entry);
            order.emplace_back(std::move(name), &entry);
        }
        const auto indent = indent_of(fresh_lead(node));
        const std::string colon = node.entries.empty() ? ": " : std::string(slice(node.entries.back().colon));
        std::vector<Out> out;
        for (const auto& [name, entry] : order) {
            const auto now = after.find(name);
            if (now == after.end()) continue;
            out.push_back({std::string(slice(entry->key)), std::string(slice(entry->colon)),
                           render(*entry->value, before.at(name), *now)});
        }
        for (const auto& [name, value] : after.items()) {
            if (original.contains(name)) continue;
            out.push_back({Value(name).dump(), colon, printed(value, indent)});
        }
        return joined(node, out);
    }

    std::string array(const Node& node, const Value& before, const Value& after) const {
        const auto indent = indent_of(fresh_lead(node));
        std::vector<Out> out;
        for (std::size_t i = 0; i < after.size(); ++i) {
            if (i < node.entries.size()) {
                const auto& entry = node.entries[i];
                out.push_back({{}, {}, render(*entry.value, before[i], after[i])});
            } else {
                out.push_back({{}, {}, printed(after[i], indent)});
            }
        }
        return joined(node, out);
    }

    std::string_view text_;
};

}  // namespace

std::string host_file_edit(std::string_view original, const Value& value, std::string_view fresh) {
    const std::size_t bom = original.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    Scanner scanner(original, bom);
    scanner.blanks();
    const auto root = scanner.value();
    if (!root) return std::string(fresh);
    const auto rest = scanner.blanks();
    const auto before =
        parse(original.substr(root->whole.begin, root->whole.end - root->whole.begin), kLastWinsEverywhere);
    if (rest.end != original.size() || !before) return std::string(fresh);
    const Editor editor(original);
    // A root printed anew whole is the fresh text.
    if (root->kind == '{' && !same_content(*before, value) && editor.repeated_keys(*root)) return std::string(fresh);
    std::string out(original.substr(0, root->whole.begin));
    out += editor.render(*root, *before, value);
    out += original.substr(root->whole.end);
    return out;
}

}  // namespace ostrel::json
