/*
 * Decodes, classifies, trims, splits and repairs UTF-8 held in plain byte strings. Most scans go
 * through one strict decoder and advance by the length it reports; where it finds no character,
 * each scan chooses its own answer, such as stopping, stepping one byte or writing a replacement.
 * Functions that return views copy nothing, so their results last only as long as the caller's
 * text.
 */
#include "identifiers/text.hpp"
#include "identifiers/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace ostrel::identifiers {

namespace {

struct Decoded {
    char32_t code;
    std::size_t length;
};

// Decodes the UTF-8 sequence starting at `at`; nothing for a malformed, overlong or
// truncated sequence, so that stray bytes never pass for white space.
std::optional<Decoded> decode_at(std::string_view text, std::size_t at) {
    // Plain char may be signed; without the cast a byte such as 0xE2 would turn negative and break
    // the comparisons and shifts below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length = 0;
    char32_t code = 0;
    // The smallest code point that needs this many bytes. C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // Checked before the loop, which reads up to `length` bytes without further bounds tests.
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_utf8_continuation(text[at + i])) return std::nullopt;
        // Each continuation byte adds six low bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return Decoded{code, length};
}

bool whitespace_at(std::string_view text, std::size_t at, std::size_t expected_length) {
    auto d = decode_at(text, at);
    // The length must match the bytes stepped over from the end. In "a", space, stray 0x80, the
    // step back lands on the space with two bytes, but it decodes as one, so the stray byte stays
    // and trimming stops.
    return d && d->length == expected_length && is_unicode_whitespace(d->code);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto d = decode_at(text, at);
        if (!d) return false;
        at += d->length;
    }
    return true;
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto d = decode_at(text, begin);
        if (!d || !is_unicode_whitespace(d->code)) break;
        begin += d->length;
    }
    std::size_t end = text.size();
    // Stopping at `begin` keeps the two trims from crossing; text made up of white space leaves an
    // empty view.
    while (end > begin) {
        // Step back to the lead byte of the last character (at most three continuation bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && is_utf8_continuation(text[start])) --start;
        if (!whitespace_at(text, start, end - start)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto d = decode_at(text, at);
        // A malformed byte counts as one byte of the current word, so the scan still moves on.
        const std::size_t length = d ? d->length : 1;
        if (d && is_unicode_whitespace(d->code)) {
            // Adjacent separators leave `at` equal to `start`, so no empty word is stored.
            if (at > start) words.push_back(text.substr(start, at - start));
            start = at + length;
        }
        at += length;
    }
    // The last word has no separator after it and is added here.
    if (start < text.size()) words.push_back(text.substr(start));
    return words;
}

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

bool has_whitespace_or_control(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto d = decode_at(text, at);
        if (!d) {
            ++at;
            continue;
        }
        if (is_unicode_whitespace(d->code) || is_control(d->code)) return true;
        at += d->length;
    }
    return false;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Only one byte is skipped per failure, so a cut-off E2 82 yields two replacement characters
    // and a valid character right after it is kept.
    for (std::size_t at = 0; at < text.size();) {
        if (const auto d = decode_at(text, at)) {
            out.append(text.substr(at, d->length));
            at += d->length;
        } else {
            out.append("\uFFFD");
            ++at;
        }
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size(); ++end) {
        if (is_utf8_continuation(text[end])) continue;
        // Stops on the lead byte of the character after the last wanted one, so no character is
        // split. For "aéb" and count 2, `end` stops at 3, the offset of "b".
        if (seen++ == count) break;
    }
    return text.substr(0, end);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t at) {
    // decode_at reads its first byte unchecked, so the end of the text has to be caught here.
    if (at >= text.size()) return std::nullopt;
    const auto d = decode_at(text, at);
    if (!d) return std::nullopt;
    return Utf8Char{d->code, d->length};
}

// Expects a Unicode scalar value, since surrogates and larger numbers are not filtered. The lead
// byte takes the top bits and each later byte six more: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace ostrel::identifiers
