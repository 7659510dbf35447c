/*
 * Checks the Base64 decoders and encoders for the standard padded alphabet and the URL-safe
 * unpadded one. The decoders must accept exactly one spelling for each byte string and name the
 * first problem in any other, and the encoders must produce that spelling, so encoding and
 * decoding again gives the same bytes.
 */
#include "base64.hpp"

#include <gtest/gtest.h>

namespace ostrel::base64 {
namespace {

// The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, so this input uses just the two
// symbols in which the alphabets differ.
TEST(DecodeStandard, TakesOnlyCanonicalPaddedText) {
    EXPECT_EQ(decode_standard("").value(), "");
    EXPECT_EQ(decode_standard("Zm8=").value(), "fo");
    EXPECT_EQ(decode_standard("Zm9v").value(), "foo");
    EXPECT_EQ(decode_standard("+/+/").value(), "\xfb\xff\xbf");

    // "Zm9=" fails because 9 is 61, binary 111101, and its last two bits belong to no byte. "Zm8="
    // ends in 60, 111100, and passes. "Zm 8=" has five characters but reports the space, so
    // characters are checked before the length.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"Zm8", "invalid length 3, expected a multiple of 4 characters with \"=\" padding"},
        {"Zm9v-_==", "invalid character `-` at offset 4"},
        {"Zm 8=", "invalid byte 0x20 at offset 2"},
        {"Zm8=Zm8=", "invalid padding"},
        {"Z===", "invalid padding"},
        {"Zm=v", "invalid padding"},
        {"Zm9=", "invalid last symbol `9` at offset 2: its unused bits must be zero"},
        {"Zh==", "invalid last symbol `h` at offset 1: its unused bits must be zero"},
    };
    for (const auto& [text, error] : refused) {
        SCOPED_TRACE(text);
        const auto bytes = decode_standard(text);
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error(), error);
    }
}

TEST(DecodeUrlSafeUnpadded, TakesOnlyCanonicalUnpaddedUrlSafeText) {
    EXPECT_EQ(decode_url_safe_unpadded("").value(), "");
    EXPECT_EQ(decode_url_safe_unpadded("Zm8").value(), "fo");
    EXPECT_EQ(decode_url_safe_unpadded("Zg").value(), "f");
    EXPECT_EQ(decode_url_safe_unpadded("Zm9v").value(), "foo");
    EXPECT_EQ(decode_url_safe_unpadded("-_-_").value(), "\xfb\xff\xbf");

    // Five characters leave one symbol over after a full group of four, and its 6 bits cannot fill
    // a byte.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"Zm8=", "invalid character `=` at offset 3"},
        {"+/+/", "invalid character `+` at offset 0"},
        {"Zm9vY", "invalid length 5: no unpadded Base64 text has this length"},
        {"Zm9", "invalid last symbol `9` at offset 2: its unused bits must be zero"},
        {"Zh", "invalid last symbol `h` at offset 1: its unused bits must be zero"},
    };
    for (const auto& [text, error] : refused) {
        SCOPED_TRACE(text);
        const auto bytes = decode_url_safe_unpadded(text);
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error(), error);
    }
}

TEST(EncodeUrlSafeUnpadded, WritesTheUrlAlphabetWithoutPaddingAndRoundTrips) {
    EXPECT_EQ(encode_url_safe_unpadded(""), "");
    EXPECT_EQ(encode_url_safe_unpadded("f"), "Zg");
    EXPECT_EQ(encode_url_safe_unpadded("fo"), "Zm8");
    EXPECT_EQ(encode_url_safe_unpadded("\xfb\xff\xbf"), "-_-_");
    const std::string bytes(32, '\xff');
    const auto text = encode_url_safe_unpadded(bytes);
    // 32 bytes are ten groups of three plus two bytes: 10 * 4 + 3 = 43 characters, where padding
    // would make it 44.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(decode_url_safe_unpadded(text).value(), bytes);
}

TEST(EncodeStandard, WritesTheStandardAlphabetWithPaddingAndRoundTrips) {
    EXPECT_EQ(encode_standard(""), "");
    EXPECT_EQ(encode_standard("f"), "Zg==");
    EXPECT_EQ(encode_standard("fo"), "Zm8=");
    EXPECT_EQ(encode_standard("\xfb\xff\xbf"), "+/+/");
    // The length is not a multiple of three, so the round trip also covers padding.
    const std::string bytes(32, '\xff');
    EXPECT_EQ(decode_standard(encode_standard(bytes)).value(), bytes);
}

}  // namespace
}  // namespace ostrel::base64
