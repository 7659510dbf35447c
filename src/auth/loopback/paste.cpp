/*
 * Extracts the sign-in code from pasted text, be it a bare code, a command with a --code option or
 * a URL with a query. clean strips what a terminal may have mixed in, then parse_pasted_code tries
 * the option, the query and the single word in that order. A code or error value found in a query
 * is returned as written, without percent-decoding.
 */
#include "auth/loopback/paste.hpp"

#include <optional>
#include <ranges>

#include <fmt/format.h>

#include "identifiers/text.hpp"
#include "overloaded.hpp"

namespace ostrel::auth::loopback {

namespace {

constexpr char kEscape = '\x1b';

// Drops terminal escape sequences (ESC "[" through the final byte in "@".."~"; ESC and the
// character after it otherwise) and control characters other than white space: C0, DEL and
// the C1 range U+0080..U+009F except U+0085 (next line).
std::string clean(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == kEscape) {
            if (i + 1 < text.size() && text[i + 1] == '[') {
                // Steps over the "[" as well, which lies in the final-byte range itself and would
                // end the sequence at once. ESC "[200~abc" leaves "abc"; a sequence with no final
                // byte swallows the rest of the text.
                i += 2;
                while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
            } else if (i + 1 < text.size()) {
                ++i;  // the character after ESC, with its UTF-8 continuation bytes
                while (i + 1 < text.size() && identifiers::is_utf8_continuation(text[i + 1])) ++i;
            }
            continue;
        }
        // UTF-8 writes U+0080..U+009F as 0xC2 and a byte from 0x80 to 0x9F, so both bytes go
        // together. 0xC2 0xA0, the no-break space, is outside the range and stays.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F && next != 0x85) {
                ++i;
                continue;
            }
        }
        // Tab, line feed, vertical tab, form feed and carriage return stay, because without them
        // words on separate lines would run together.
        const bool whitespace = (c >= 0x09 && c <= 0x0D) || c == ' ';
        if ((c < 0x20 || c == 0x7F) && !whitespace) continue;
        out += static_cast<char>(c);
    }
    return out;
}

// The value of the first "--code=VALUE" or "--code VALUE"; none when that option is missing
// or has no value.
std::optional<std::string_view> option_code(const std::vector<std::string_view>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i].starts_with("--code=")) {
            const auto value = words[i].substr(7);
            // An empty value ends the search, even if a later --code has one.
            if (value.empty()) return std::nullopt;
            return value;
        }
        if (words[i] == "--code") {
            if (i + 1 == words.size()) return std::nullopt;
            return words[i + 1];
        }
    }
    return std::nullopt;
}

}  // namespace

std::string PasteError::text() const {
    return std::visit(
        Overloaded{
            [](const NothingPasted&) -> std::string { return "nothing pasted"; },
            [](const CommandWithoutCode&) -> std::string {
                return "that looks like a command but carries no `--code` — paste just the code, or the whole "
                       "command the page displayed";
            },
            [](const NotApproved& e) { return fmt::format("the sign-in was not approved ({})", e.value); },
            [](const UrlWithoutCode&) -> std::string {
                return "that URL carries no `code` parameter — paste the code the page displayed";
            },
        },
        kind);
}

std::expected<std::string, PasteError> parse_pasted_code(std::string_view pasted) {
    // Owns the bytes that the views below point into, so each result is copied into its own string
    // before returning.
    const std::string cleaned = clean(pasted);
    const std::string_view text = identifiers::trim_unicode(cleaned);
    if (text.empty()) return std::unexpected(PasteError{PasteError::NothingPasted{}});

    const auto words = identifiers::split_unicode_whitespace(text);
    // Tried before the query, so that a "?" elsewhere in a command does not make it count as a
    // URL.
    if (const auto code = option_code(words)) return std::string(*code);

    if (const auto mark = text.find('?'); mark != std::string_view::npos) {
        // The first deciding pair wins: "?state=1&code=abc#top" gives "abc", an empty code is
        // passed over, and an "error=" ahead of any usable code means not approved.
        for (const auto part : std::views::split(text.substr(mark + 1), '&')) {
            const std::string_view pair(part.begin(), part.end());
            if (pair.starts_with("code=")) {
                auto value = pair.substr(5);
                // Without a "#", find returns npos and substr keeps the whole value.
                value = value.substr(0, value.find('#'));
                if (!value.empty()) return std::string(value);
            } else if (pair.starts_with("error=")) {
                return std::unexpected(PasteError{PasteError::NotApproved{std::string(pair.substr(6))}});
            }
        }
        return std::unexpected(PasteError{PasteError::UrlWithoutCode{}});
    }

    if (words.size() == 1) return std::string(words[0]);
    // Several words with neither a usable option nor a "?" are taken for a command.
    return std::unexpected(PasteError{PasteError::CommandWithoutCode{}});
}

}  // namespace ostrel::auth::loopback
