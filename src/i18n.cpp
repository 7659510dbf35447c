/*
 * Turns message ids into display text. The first call of `t` parses the embedded English catalog
 * and lays the locale's entries over it; later calls reuse that catalog. `lookup` fills in the
 * brand's names, then `t_args` passes the finished text to `fill` for the caller's arguments. A
 * brand name is therefore scanned for placeables again, while an argument's value is copied out
 * and not looked at a second time.
 */
#include "i18n.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "basedirs.hpp"
#include "embedded/en_us_ostrel_ftl.hpp"
#include "identifiers/text.hpp"

namespace ostrel::i18n {

namespace {

namespace fs = std::filesystem;
using identifiers::trim_unicode;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A language tag such as "de", "de-DE" or "zh-Hant-TW": 2 to 8 letters, then "-" parts of 1 to
// 8 letters or digits. The locale names a folder, so nothing else may pass: no separator, no
// absolute path, no ".." (LANG=/etc would otherwise replace the whole overlay path).
bool is_language_tag(std::string_view locale) {
    auto dash = locale.find('-');
    auto language = locale.substr(0, dash);
    if (language.size() < 2 || language.size() > 8) return false;
    for (char c : language)
        if (!is_ascii_letter(c)) return false;
    // Each round drops the text up to and including the dash: "zh-Hant-TW" leaves "Hant-TW", then
    // "TW". A trailing or doubled dash gives an empty part and is refused.
    while (dash != std::string_view::npos) {
        locale.remove_prefix(dash + 1);
        dash = locale.find('-');
        auto part = locale.substr(0, dash);
        if (part.empty() || part.size() > 8) return false;
        for (char c : part)
            if (!is_ascii_letter(c) && !is_ascii_digit(c)) return false;
    }
    return true;
}

std::optional<std::string> locale_from(const platform::Environment& env) {
    auto lang = env.get("LANG");
    if (!lang) return std::nullopt;
    // Without a "." the whole value is kept. "C.UTF-8" becomes "C", which is_language_tag later
    // refuses as too short.
    std::string locale = lang->substr(0, lang->find('.'));
    for (char& c : locale)
        if (c == '_') c = '-';
    return locale;
}

std::optional<std::string> read_utf8(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad() || !identifiers::is_valid_utf8(text)) return std::nullopt;
    return text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a value that itself contains `from` cannot
    // make this loop endless.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::string_view compiled_catalog() {
    // The reference keeps the array type, so sizeof below counts the catalog's bytes; a plain
    // `auto` would decay to a pointer and give the pointer's size.
    const auto& bytes = embedded::en_us_ostrel_ftl;
    return {reinterpret_cast<const char*>(bytes), sizeof bytes};
}

Catalog parse_catalog(std::string_view text) {
    Catalog catalog;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = trim_unicode(text.substr(0, end));
        // A last line without a line feed consumes the rest, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        auto id = trim_unicode(line.substr(0, eq));
        if (id.empty()) continue;
        // The first "=" splits the line, so "a = b = c" has the id "a" and the text "b = c".
        catalog.insert_or_assign(std::string(id), std::string(trim_unicode(line.substr(eq + 1))));
    }
    return catalog;
}

Catalog load_catalog(const platform::Environment& env, const brand::Brand& brand, std::string_view english) {
    Catalog catalog = parse_catalog(english);
    auto locale = locale_from(env);
    if (!locale || *locale == "en-US" || !is_language_tag(*locale)) return catalog;
    auto config = basedirs::config_dir(env, brand);
    if (!config) return catalog;
    auto overlay = read_utf8(*config / "i18n" / *locale / "ostrel.ftl");
    if (!overlay) return catalog;
    for (auto& [id, text] : parse_catalog(*overlay)) catalog.insert_or_assign(id, std::move(text));
    return catalog;
}

std::string lookup(const Catalog& catalog, std::string_view id, const brand::Brand& brand) {
    auto found = catalog.find(id);
    if (found == catalog.end()) return std::string(id);
    std::string text = found->second;
    // The match is exact, spaces included: "{$app}" is left alone here, and `fill` would then
    // treat it as an argument called "app".
    replace_all(text, "{ $app }", brand.display_name);
    replace_all(text, "{ $vendor }", brand.company);
    return text;
}

std::string fill(std::string_view text, std::span<const Arg> args) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '{') {
            auto close = text.find('}', at + 1);
            if (close != std::string_view::npos) {
                auto inner = trim_unicode(text.substr(at + 1, close - at - 1));
                if (inner.starts_with('$')) {
                    auto name = inner.substr(1);
                    for (const auto& arg : args) {
                        if (arg.name == name) {
                            out += arg.value;
                            break;
                        }
                    }
                    at = close + 1;
                    continue;
                }
            }
        }
        // Just the "{" is copied, so a placeable inside other braces is still found: with n = 5,
        // "{a { $n }}" becomes "{a 5}".
        out += text[at++];
    }
    return out;
}

std::string t(std::string_view id) {
    // Initialised once even when threads race here; a later change of LANG has no effect in this
    // process.
    static const Catalog catalog = load_catalog();
    return lookup(catalog, id, brand::current());
}

std::string t_args(std::string_view id, std::initializer_list<Arg> args) {
    return fill(t(id), {args.begin(), args.end()});
}

}  // namespace ostrel::i18n
