#include "identifiers/text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::identifiers {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {" a b ", "a b"},
        {"\u3000\u00A0a\u2003b\u2003\u205F", "a\u2003b"},
        {"\u0085x\u1680", "x"},
        {"x\u200B", "x\u200B"},           // zero-width space stays
        {"x\xA0", "x\xA0"},               // a lone continuation byte is no white space
        {"x\xE3\x80", "x\xE3\x80"},       // nor a truncated U+3000
        {"\xC2\xA0\xC2", "\xC2"},         // a truncated sequence ends the trim from the right
        {"\xC0\xA0x", "\xC0\xA0x"},       // an overlong encoding of a space is not a space
        {"\u00e9 ", "\u00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.text), c.trimmed) << c.text;
}

TEST(Text, SplitAtUnicodeWhiteSpaceKeepsOtherBytes) {
    struct Case {
        std::string text;
        std::vector<std::string_view> words;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {" \t\r\n ", {}},
        {"GET /callback?code=a HTTP/1.1\r\n", {"GET", "/callback?code=a", "HTTP/1.1"}},
        {"a\u00A0b\u3000 c", {"a", "b", "c"}},
        {"x\xA0y \xC2", {"x\xA0y", "\xC2"}},  // stray bytes are ordinary characters
    };
    for (const auto& c : cases) EXPECT_EQ(split_unicode_whitespace(c.text), c.words) << c.text;
}

TEST(Text, ValidUtf8RefusesEveryMalformedSequence) {
    struct Case {
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"plain \u00e9\u3000\U0001F600", true},
        {"\xFF", false},              // never a lead byte
        {"a\x80", false},             // stray continuation byte
        {"\xE3\x80", false},          // truncated at the end
        {"\xC0\xA0", false},          // overlong space
        {"\xED\xA0\x80", false},      // UTF-16 surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Text, LossyDecodingReplacesWhatIsNotUtf8) {
    EXPECT_EQ(utf8_lossy("plain \u00e9\u3000\U0001F600"), "plain \u00e9\u3000\U0001F600");
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\uFFFD" "b");
    EXPECT_EQ(utf8_lossy("\xC0\xA0"), "\uFFFD\uFFFD");  // overlong
    EXPECT_EQ(utf8_lossy("x\xE3\x80"), "x\uFFFD\uFFFD");  // truncated at the end
}

TEST(Text, PrefixCountsCharactersNotBytes) {
    EXPECT_EQ(utf8_prefix("abc", 2), "ab");
    EXPECT_EQ(utf8_prefix("abc", 5), "abc");
    EXPECT_EQ(utf8_prefix("", 3), "");
    EXPECT_EQ(utf8_prefix("\u00e9\u3000\U0001F600x", 3), "\u00e9\u3000\U0001F600");
    EXPECT_EQ(utf8_prefix("\u00e9\u3000\U0001F600x", 0), "");
}

TEST(Text, AsciiCaseInsensitiveComparison) {
    EXPECT_TRUE(ascii_iequals("UnSeT", "unset"));
    EXPECT_FALSE(ascii_iequals("unset", "unse"));
    EXPECT_FALSE(ascii_iequals("\u00c9", "\u00e9"));  // only ASCII letters fold
}

}  // namespace
}  // namespace ostrel::identifiers
