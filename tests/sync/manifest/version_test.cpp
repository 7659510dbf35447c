/*
 * Tests the manifest version, a timestamp and a hex suffix joined by "-", and the auto-update
 * mode. Parsing splits a version text, checks both parts and keeps the text; comparison then works
 * on the instant and the suffix, while formatting and JSON give the kept text back. Since equality
 * ignores how the time was spelled, texts are compared separately where spelling matters.
 */
#include "sync/manifest/version.hpp"

#include <gtest/gtest.h>

namespace ostrel::sync::manifest {
namespace {

TEST(ManifestVersion, ParsesOrRefusesWithItsMessage) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: parses
    };
    // The split is at the last "-". In the row with offset -05:00 that leaves
    // 2026-03-01T10:00:00-05:00 as the time and deadbeef as the suffix. The bare timestamp splits
    // into 2026-03 and 01T10:00:00Z; neither part is valid, and the message shows that the time is
    // checked first. deadbee has only 7 characters, while deadbeeg has 8 but g is not a hex digit.
    // A date without a time is refused.
    const Case cases[] = {
        {"2026-03-01T10:00:00Z-deadbeef", nullptr},
        {"2026-03-01T10:00:00.123456789Z-0123456789abcdef", nullptr},
        {"2026-03-01T10:00:00Z-DEADBEEF", nullptr},
        {"2026-03-01T10:00:00-05:00-deadbeef", nullptr},
        {"2026-03-01T10:00:00Z-deadbee",
         "manifest version suffix must be hex with at least 8 chars: 2026-03-01T10:00:00Z-deadbee"},
        {"2026-03-01T10:00:00Z-deadbeeg",
         "manifest version suffix must be hex with at least 8 chars: 2026-03-01T10:00:00Z-deadbeeg"},
        {"2026-03-01T10:00:00Z-", "manifest version suffix must be hex with at least 8 chars: 2026-03-01T10:00:00Z-"},
        {"20260301T100000Zdeadbeef", "manifest version missing '-' separator: 20260301T100000Zdeadbeef"},
        {"", "manifest version missing '-' separator: "},
        // The last "-" of a bare timestamp lies inside its date.
        {"2026-03-01T10:00:00Z",
         "manifest version timestamp not RFC3339: 2026-03-01T10:00:00Z: invalid RFC 3339 date-time `2026-03`"},
        {"2026-03-01-deadbeef",
         "manifest version timestamp not RFC3339: 2026-03-01-deadbeef: invalid RFC 3339 date-time `2026-03-01`"},
    };
    for (const auto& c : cases) {
        const auto v = ManifestVersion::parse(c.text);
        if (!c.error) {
            ASSERT_TRUE(v) << c.text << ": " << v.error();
            EXPECT_EQ(v->text(), c.text);
        } else {
            ASSERT_FALSE(v) << c.text;
            EXPECT_EQ(v.error(), c.error);
        }
    }
}

TEST(ManifestVersion, KeepsSuffixAndUtcInstant) {
    const auto v = ManifestVersion::parse("2026-03-01T10:00:00-05:00-c0ffee42").value();
    EXPECT_EQ(v.suffix(), "c0ffee42");
    // 10:00 at five hours behind UTC is 15:00 in UTC. The instant drops the offset, but the text
    // keeps it.
    EXPECT_EQ(rfc3339::format(v.timestamp()), "2026-03-01T15:00:00Z");
    EXPECT_EQ(fmt::format("{}", v), "2026-03-01T10:00:00-05:00-c0ffee42");
}

TEST(ManifestVersion, OrdersByInstantThenSuffixBytes) {
    auto v = [](const char* text) { return ManifestVersion::parse(text).value(); };
    // Written later in the day but earlier in UTC.
    EXPECT_LT(v("2026-03-01T10:00:00+02:00-ffffffff"), v("2026-03-01T09:30:00Z-00000000"));
    // Fractions of a second count: .1 is earlier than .2, although its suffix is the greater one.
    EXPECT_LT(v("2026-03-01T09:30:00.1Z-ffffffff"), v("2026-03-01T09:30:00.2Z-00000000"));
    // Same instant: the suffix decides, a prefix first.
    EXPECT_LT(v("2026-03-01T09:30:00Z-0000000a"), v("2026-03-01T09:30:00Z-0000000b"));
    EXPECT_LT(v("2026-03-01T09:30:00Z-abcdef01"), v("2026-03-01T09:30:00Z-abcdef0123"));
    // 11:30 at +02:00 is 09:30 in UTC, so two different texts compare equal.
    EXPECT_EQ(v("2026-03-01T11:30:00+02:00-abcdef01"), v("2026-03-01T09:30:00Z-abcdef01"));
    // Suffixes are compared as bytes and not as hex numbers, so the case of a letter matters.
    EXPECT_NE(v("2026-03-01T09:30:00Z-ABCDEF01"), v("2026-03-01T09:30:00Z-abcdef01"));
    // Past 2262, where a 64-bit count of nanoseconds since 1970 wraps.
    EXPECT_LT(v("2026-03-01T09:30:00Z-abcdef01"), v("2999-01-01T00:00:00Z-abcdef01"));
    EXPECT_LT(v("2999-01-01T00:00:00Z-abcdef01"), v("9999-12-31T23:59:59.999999999Z-abcdef01"));
}

TEST(ManifestVersion, JsonReadsTheStringAndWritesItBackUnchanged) {
    for (const char* text : {R"("2026-03-01T10:00:00.5+02:00-C0FFEE42")", R"("2026-03-01t10:00:00z-c0ffee42")"}) {
        const auto v = json::read_text<ManifestVersion>(text);
        ASSERT_TRUE(v) << v.error().text();
        // Compared as text because == on versions would miss a change of spelling, such as z
        // turned into Z.
        EXPECT_EQ(json::Value(*v).dump(), text);
        EXPECT_EQ(json::read<ManifestVersion>(json::Value(*v)).value(), *v);
    }
    EXPECT_EQ(json::read_text<ManifestVersion>("20260301").error().text(),
              "invalid type: integer `20260301`, expected a string");
    // The message of ManifestVersion::parse comes through the JSON reader without a prefix.
    EXPECT_EQ(json::read_text<ManifestVersion>(R"("x")").error().text(), "manifest version missing '-' separator: x");
}

TEST(AutoUpdate, ReadsEitherFormAndWritesTheString) {
    struct Case {
        const char* text;
        // Unset when the read must fail; error then holds the expected message.
        std::optional<AutoUpdate> mode;
        const char* error;
    };
    // Besides the plain name, an object with the name as its key and null as its value is
    // accepted. Names are case-sensitive.
    const Case cases[] = {
        {R"("staged")", AutoUpdate::Staged, ""},
        {R"({"staged": null})", AutoUpdate::Staged, ""},
        {R"("disabled")", AutoUpdate::Disabled, ""},
        {R"("Staged")", std::nullopt, "unknown variant `Staged`, expected `disabled` or `staged`"},
        {R"({"off": null})", std::nullopt, "unknown variant `off`, expected `disabled` or `staged`"},
        {R"(true)", std::nullopt, "invalid type: boolean `true`, expected variant identifier"},
    };
    for (const auto& c : cases) {
        const auto r = json::read_text<AutoUpdate>(c.text);
        if (c.mode) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().text();
            EXPECT_EQ(*r, *c.mode);
            // Both input forms are written as the plain string, so the object form does not
            // survive a round trip.
            EXPECT_EQ(json::Value(*r), json::Value(text(*c.mode)));
            EXPECT_EQ(json::read<AutoUpdate>(json::Value(*r)).value(), *c.mode);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

}  // namespace
}  // namespace ostrel::sync::manifest
