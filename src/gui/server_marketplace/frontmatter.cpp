/*
 * Reads the name and description from a Markdown front-matter block, and writes a skill's other
 * keys as YAML. Reading is a line scan, not a YAML parse: parse cuts out the block and unquote
 * strips the values. Writing runs from the JSON overload of render_yaml to the entry overload,
 * which filters and merges, then through write_value, which recurses into nested values. Keys and
 * string values share write_text, so one rule decides their quoting.
 */
#include "gui/server_marketplace/frontmatter.hpp"

#include <algorithm>
#include <regex>

#include "identifiers/text.hpp"
#include "yaml/emitter.hpp"

namespace ostrel::gui::server_marketplace::frontmatter {

namespace {

bool is_reserved(std::string_view key) {
    return std::ranges::find(kReservedKeys, key) != std::end(kReservedKeys);
}

void write_text(yaml::Emitter& out, const std::string& text) {
    if (reads_as_non_text(text)) out.single_quoted(text);
    else out.scalar(text);
}

void write_value(yaml::Emitter& out, const json::Value& value) {
    switch (value.type()) {
        case json::Value::value_t::null:
            out.null();
            return;
        case json::Value::value_t::boolean:
            out.boolean(value.get<bool>());
            return;
        case json::Value::value_t::string:
            write_text(out, value.get_ref<const std::string&>());
            return;
        case json::Value::value_t::array:
            // Flow style is asked for before the sequence opens, and only when it is empty, so
            // lists with items keep the block layout.
            if (value.empty()) out.flow();
            out.begin_seq();
            for (const auto& item : value) write_value(out, item);
            out.end_seq();
            return;
        case json::Value::value_t::object:
            if (value.empty()) out.flow();
            out.begin_map();
            for (const auto& [key, item] : value.items()) {
                out.key();
                write_text(out, key);
                out.value();
                write_value(out, item);
            }
            out.end_map();
            return;
        default:  // numbers, as JSON writes them
            // Bypasses write_text on purpose: the number 3 must stay bare, while the string "3" is
            // quoted.
            out.scalar(value.dump());
            return;
    }
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::string unquote(std::string_view value) {
    // A lone quote is both front and back, so without the size check it would be stripped to
    // nothing. Mismatched quotes stay in place.
    if (value.size() > 1)
        for (const char quote : {'"', '\''})
            if (value.front() == quote && value.back() == quote) return std::string(value.substr(1, value.size() - 2));
    return std::string(value);
}

Parsed parse(const std::optional<std::string_view>& text, Parsed fallback) {
    // Empty text is still text: it fails the "---" test below and gives absent fields, not the
    // fallback.
    if (!text) return fallback;
    std::string_view rest = *text;
    while (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
    if (!rest.starts_with("---")) return {};
    rest.remove_prefix(3);
    const auto first_break = rest.find('\n');
    rest = first_break == std::string_view::npos ? rest : rest.substr(first_break + 1);
    const auto close = rest.find("\n---");
    if (close == std::string_view::npos) return {};
    Parsed out;
    std::string_view header = rest.substr(0, close);
    while (!header.empty()) {
        const auto end = header.find('\n');
        std::string_view line = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = identifiers::trim_unicode(line);
        // 5 and 12 are the prefix lengths. `name: "My Skill"` is cut after the colon, trimmed,
        // then unquoted to My Skill. A bare `name:` sets an empty string, not an absent name.
        if (line.starts_with("name:")) out.name = unquote(identifiers::trim_unicode(line.substr(5)));
        else if (line.starts_with("description:")) out.description = unquote(identifiers::trim_unicode(line.substr(12)));
    }
    return out;
}

bool reads_as_non_text(std::string_view text) {
    // The YAML 1.1 null, boolean, integer and float forms, and the YAML 1.2 ones they miss.
    static const std::regex pattern(
        "~|null|Null|NULL|"
        "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|"
        "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|0o[0-7]+|"
        "[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+|"
        "[-+]?[0-9][0-9_]*\\.[0-9_]*(?:[eE][-+]?[0-9]+)?|\\.[0-9_]+(?:[eE][-+]?[0-9]+)?|"
        "[-+]?[0-9]+[eE][-+]?[0-9]+|"
        "[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
    // The whole text must match: 1.5 and 12:30 count as numbers, while 1.5.2 and 12:75 remain
    // text.
    return std::regex_match(text.begin(), text.end(), pattern);
}

std::expected<std::string, RenderError> render_yaml(const std::optional<std::vector<Entry>>& entries) {
    if (!entries) return std::string();
    // A vector, because a sorted map would reorder the keys and so change the signed text. Entries
    // a=1, b=2, a=3 give a: 3, then b: 2.
    std::vector<Entry> kept;
    for (const auto& [key, value] : *entries) {
        if (is_reserved(key)) continue;
        auto same = std::ranges::find(kept, key, &Entry::first);
        if (same != kept.end()) same->second = value;
        else kept.emplace_back(key, value);
    }
    if (kept.empty()) return std::string();
    auto out = yaml::Emitter::create();
    if (!out) return std::unexpected(RenderError{out.error().text()});
    out->begin_map();
    for (const auto& [key, value] : kept) {
        out->key();
        write_text(*out, key);
        out->value();
        write_value(*out, value);
    }
    out->end_map();
    auto text = out->text();
    // The emitter calls above are not checked one by one; a failure while writing is picked up
    // here.
    if (!text) return std::unexpected(RenderError{std::move(text).error()});
    return *text + "\n";
}

std::expected<std::string, RenderError> render_yaml(const std::optional<json::Value>& frontmatter) {
    // A value that is not an object, such as a list, renders as empty text, not as an error.
    if (!frontmatter || !frontmatter->is_object()) return std::string();
    std::vector<Entry> entries;
    for (const auto& [key, value] : frontmatter->items()) entries.emplace_back(key, value);
    return render_yaml(std::optional<std::vector<Entry>>(std::move(entries)));
}

}  // namespace ostrel::gui::server_marketplace::frontmatter
