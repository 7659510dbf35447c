/*
 * Checks that secrets are shortened before they are shown: redact keeps the first 8 and last 4
 * bytes of a text longer than 16 bytes and hides shorter ones whole, and BearerToken's formatting
 * gives the same shortened form.
 */
#include "ids.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel::ids {
namespace {

TEST(Redact, KeepsOnlyTheEndsOfLongTexts) {
    struct Case {
        std::string text;
        std::string redacted;
    };
    // In the last case byte 8 falls inside the first é, so the head shrinks to 7 bytes; the last 4
    // bytes begin inside the second é, so the tail shrinks to "abc".
    const std::vector<Case> cases = {
        {"", "***"},
        {"short", "***"},
        {"0123456789abcdef", "***"},  // 16 bytes
        {"abcdefghijklmnopq", "abcdefgh...nopq"},
        {"sk-live-0123456789abcdefghijXYZW", "sk-live-...XYZW"},
        // Cuts inside a two-byte character move outward, hiding the whole character.
        {"abcdefg\u00e9xyzwvu\u00e9abc", "abcdefg...abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.redacted) << c.text;
}

TEST(BearerToken, FormattingNeverShowsTheWholeToken) {
    const std::string secret = "eyJhbGciOiJIUzI1NiJ9.payload.signature";
    const BearerToken token(secret);
    EXPECT_EQ(token.str(), secret);
    EXPECT_EQ(fmt::format("{}", token), "BearerToken(eyJhbGci...ture)");
    EXPECT_EQ(fmt::format("{:?}", token), "BearerToken(eyJhbGci...ture)");
    EXPECT_EQ(fmt::format("{:?}", BearerToken("tiny")), "BearerToken(***)");
}

}  // namespace
}  // namespace ostrel::ids
