/*
 * Pins the 64-bit conversation fingerprint to a known value, checks that differently framed fields
 * hash apart, and fixes the text form of the context key.
 */
#include "identifiers/fingerprint.hpp"

#include <array>
#include <optional>

#include <gtest/gtest.h>

namespace ostrel::identifiers {
namespace {

TEST(Fingerprint, ConversationKeyOfAKnownOpening) {
    const auto expected = 0x2bf9d139099a431eULL;
    EXPECT_EQ(conversation_fingerprint(std::nullopt, "user", "hello"), expected);
    // An absent first argument and an empty one give the same key.
    EXPECT_EQ(conversation_fingerprint(std::string_view(""), "user", "hello"), expected);
    EXPECT_EQ(format_context_key(conversation_fingerprint(std::nullopt, "user", "hello")), "ctx_2bf9d139099a431e");

    EXPECT_NE(conversation_fingerprint(std::string_view("be brief"), "user", "hello"), expected);
    EXPECT_NE(conversation_fingerprint(std::nullopt, "assistant", "hello"), expected);
    // One trailing space changes the key, so the text is not trimmed before hashing.
    EXPECT_NE(conversation_fingerprint(std::nullopt, "user", "hello "), expected);
}

TEST(Fingerprint, FramingSeparatesNamesValuesAndFields) {
    // With no fields the result is the FNV-1a 64-bit offset basis, unchanged.
    EXPECT_EQ(fnv1a_fields({}), 0xcbf29ce484222325ULL);

    const std::array<Field, 1> ab_c = {Field{"ab", "c"}};
    const std::array<Field, 1> a_bc = {Field{"a", "bc"}};
    const std::array<Field, 2> split = {Field{"a", "b"}, Field{"c", "d"}};
    // The literal is split so that `\xff` does not take in the hex digit `c`, and the length 5
    // keeps the bytes around the NUL. Unescaped 0xff and 0x00 separators would make this equal to
    // `split`.
    const std::array<Field, 1> joined = {Field{"a", std::string_view("b\xff" "c\0d", 5)}};
    const std::array<Field, 2> swapped = {Field{"c", "d"}, Field{"a", "b"}};
    EXPECT_NE(fnv1a_fields(ab_c), fnv1a_fields(a_bc));
    EXPECT_NE(fnv1a_fields(split), fnv1a_fields(joined));
    EXPECT_NE(fnv1a_fields(split), fnv1a_fields(swapped));
}

TEST(Fingerprint, ContextKeyIsSixteenZeroPaddedHexDigits) {
    EXPECT_EQ(format_context_key(0), "ctx_0000000000000000");
    EXPECT_EQ(format_context_key(0xab), "ctx_00000000000000ab");
    EXPECT_EQ(format_context_key(0xFFFFFFFFFFFFFFFFULL), "ctx_ffffffffffffffff");
}

}  // namespace
}  // namespace ostrel::identifiers
