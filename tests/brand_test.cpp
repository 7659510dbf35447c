/*
 * Pins three behaviours of the brand code: which record is in force when none was registered and
 * the names derived from it, what check_version logs when a record's version departs from the
 * library's, and how same_minor judges pairs of version strings. The version test copies the
 * default record and changes only its version, so any event it captures comes from that difference
 * alone.
 */
#include "brand.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace ostrel::brand {
namespace {

// Nothing in this test program registers a record, so the default is in force.
TEST(Brand, WithoutRegistrationTheDefaultRecordIsInForce) {
    // Addresses are compared, so a copy with equal contents would not pass.
    EXPECT_EQ(&current(), &default_brand);
    EXPECT_EQ(env_var("CONFIG"), "NB_OSTREL_CONFIG");
    EXPECT_EQ(env_var("LOG_FORMAT"), "NB_OSTREL_LOG_FORMAT");
    EXPECT_EQ(policy_key(), "SOFTWARE\\Policies\\nimbrel");
}

TEST(Brand, VersionCheckAgainstTheLibraryVersion) {
    ASSERT_STREQ(OSTREL_VERSION, "0.74.0");
    const std::string within_minor = "brand version differs from the ostrel library version within the same minor";
    // An empty level stands for no event at all, expected here only for the exact library version.
    struct Case {
        std::string_view version;
        std::optional<obs::Level> level;
    };
    // 0.74.1 and 0.74.0-rc.1 share major and minor with 0.74.0 and log at Debug. 0.74 looks just
    // as close but has no patch part, so it is no semantic version and warns like banana.
    const Case cases[] = {
        {"0.74.0", std::nullopt},
        {"0.74.1", obs::Level::Debug},
        {"0.74.0-rc.1", obs::Level::Debug},
        {"0.75.0", obs::Level::Warn},
        {"1.74.0", obs::Level::Warn},
        {"0.74", obs::Level::Warn},
        {"banana", obs::Level::Warn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        Brand record = default_brand;
        record.version = c.version;
        // A fresh capture for each case keeps earlier events out of the count below.
        testing::LogCapture capture;
        check_version(record);
        auto events = capture.events();
        if (!c.level) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, *c.level);
        EXPECT_EQ(events[0].target, "nimbrel_ostrel::brand");
        if (*c.level == obs::Level::Debug) EXPECT_EQ(events[0].message, within_minor);
        else EXPECT_TRUE(events[0].message.starts_with("brand version differs from the ostrel library version;"));
        EXPECT_EQ(events[0].field("displayed"), std::string(c.version));
        EXPECT_EQ(events[0].field("wire"), "0.74.0");
    }
}

TEST(Brand, SameMinorNeedsTwoSemanticVersions) {
    struct Case {
        std::string_view a, b;
        bool same;
    };
    const Case cases[] = {
        {"0.74.0", "0.74.0", true},
        {"0.74.9", "0.74.0", true},
        {"0.74.1-beta.2+build.007", "0.74.0", true},
        {"0.75.0", "0.74.0", false},
        {"1.74.0", "0.74.0", false},
        {"0.74", "0.74.0", false},
        {"0.74.0.1", "0.74.0", false},
        {"v0.74.0", "0.74.0", false},
        {"0.074.0", "0.74.0", false},      // leading zero
        {"0.74.0-01", "0.74.0", false},    // leading zero in a numeric pre-release
        {"0.74.0-", "0.74.0", false},
        {"0.74.0+", "0.74.0", false},
        {"0.74.0-a..b", "0.74.0", false},
        {"0.74.0", "", false},
        {"99999999999999999999.0.0", "99999999999999999999.0.0", false},  // beyond 64 bits
    };
    // Each pair is tried both ways round, so a malformed version must be refused as either
    // argument.
    for (const auto& c : cases) {
        EXPECT_EQ(same_minor(c.a, c.b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(same_minor(c.b, c.a), c.same) << c.b << " vs " << c.a;
    }
}

}  // namespace
}  // namespace ostrel::brand
