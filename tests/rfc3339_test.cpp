/*
 * Parses date-times with any offset and writes them back in UTC, in one form ending in Z and
 * another ending in +00:00. Both forms write a fraction of zero, three, six or nine digits, the
 * shortest that loses nothing.
 */
#include "rfc3339.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel::rfc3339 {
namespace {

TEST(Rfc3339, ReadsAnyOffsetIntoUtc) {
    // The offset is subtracted: 09:30 at +02:00 is 07:30Z, and 23:30 at -01:00 on 28 February
    // becomes 00:30Z on 1 March. Lower-case t and z are accepted.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"2026-03-01T09:30:00+02:00", "2026-03-01T07:30:00Z"},
        {"2026-03-01t07:30:00z", "2026-03-01T07:30:00Z"},
        {"2026-02-28T23:30:00-01:00", "2026-03-01T00:30:00Z"},
        {"2026-03-01T07:30:00.5Z", "2026-03-01T07:30:00.500Z"},
        {"2026-03-01T07:30:00.123456789Z", "2026-03-01T07:30:00.123456789Z"},
        {"2024-02-29T00:00:00.000001Z", "2024-02-29T00:00:00.000001Z"},
        // Past 2262, where a 64-bit count of nanoseconds since 1970 wraps.
        {"2999-06-01T12:00:00+01:00", "2999-06-01T11:00:00Z"},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
        {"0001-01-01T00:00:00.5Z", "0001-01-01T00:00:00.500Z"},
    };
    for (const auto& [text, utc] : cases) {
        const auto time = parse(text);
        ASSERT_TRUE(time) << time.error();
        EXPECT_EQ(format(*time), utc) << text;
    }
    // Each entry breaks one rule, such as a missing offset, a day the month lacks, second 60, or a
    // dot without digits.
    const std::string_view refused[] = {"2026-03-01 07:30:00Z", "2026-03-01T07:30:00", "2026-02-30T00:00:00Z",
                                        "2026-03-01T24:00:00Z", "2026-03-01T07:30:60Z", "2026-03-01T07:30:00.Z",
                                        "2026-03-01T07:30:00+0200", "2026-03-01T07:30:00Zjunk", ""};
    for (const auto text : refused) {
        const auto time = parse(text);
        ASSERT_FALSE(time) << text;
        EXPECT_EQ(time.error(), fmt::format("invalid RFC 3339 date-time `{}`", text));
    }
}

TEST(Rfc3339, NumericOffsetFormKeepsTheFractionRule) {
    // A fraction of .000 vanishes, .00025 needs six digits, and .0000001 is 100 nanoseconds and
    // needs nine.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"2026-03-01T09:30:00+02:00", "2026-03-01T07:30:00+00:00"},
        {"2026-03-01T07:30:00.000Z", "2026-03-01T07:30:00+00:00"},
        {"2026-03-01T07:30:00.25Z", "2026-03-01T07:30:00.250+00:00"},
        {"2026-03-01T07:30:00.00025Z", "2026-03-01T07:30:00.000250+00:00"},
        {"2026-03-01T07:30:00.0000001Z", "2026-03-01T07:30:00.000000100+00:00"},
        {"1999-12-31T23:59:59.999999999-00:30", "2000-01-01T00:29:59.999999999+00:00"},
    };
    for (const auto& [text, written] : cases) {
        const auto time = parse(text);
        ASSERT_TRUE(time) << time.error();
        EXPECT_EQ(format_numeric_offset(*time), written) << text;
        // Reading the written form back must give the same instant, down to the nanosecond.
        EXPECT_EQ(parse(written), time) << written;
    }
}

}  // namespace
}  // namespace ostrel::rfc3339
