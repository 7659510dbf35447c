// Text helpers shared by the identifier rules: Unicode white space, control characters and
// ASCII case-insensitive comparison over UTF-8 text. Bytes that are not valid UTF-8 count
// as ordinary characters (neither white space nor control).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::identifiers {

// A UTF-8 continuation byte (10xxxxxx): never the start of a character.
constexpr bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Well-formed UTF-8: no stray, overlong, surrogate or out-of-range sequence.
bool is_valid_utf8(std::string_view text);

// Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_whitespace(char32_t c);

// C0 and C1 controls: U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c);

// The view without Unicode white space at either end.
std::string_view trim_unicode(std::string_view text);

// The words of the text: the non-empty runs between Unicode white space, in order.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// Empty once Unicode white space is removed at both ends.
bool is_blank(std::string_view text);

// True when any character of the text is Unicode white space or a control character.
bool has_whitespace_or_control(std::string_view text);

// The text with every byte that does not begin a valid UTF-8 character replaced by U+FFFD,
// so that it can be shown and parsed as text.
std::string utf8_lossy(std::string_view text);

// The first `count` characters (Unicode scalar values) of valid UTF-8 text; all of it when
// it has fewer.
std::string_view utf8_prefix(std::string_view text, std::size_t count);
// The letter folded to ASCII lower case; any other byte as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The text with its letters folded to ASCII lower case.
std::string ascii_lower(std::string_view text);

// Equal when letters are folded to ASCII lower case (other bytes compare as they are).
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace ostrel::identifiers
