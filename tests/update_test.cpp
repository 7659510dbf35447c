/*
 * Checks the decisions behind an update without a gateway or files. compare_release takes the
 * running version and a manifest, parses both versions strictly, and yields an available release,
 * the current version, or an error that says which side could not be read. The semver tests pin
 * down what the strict parser accepts, and the manifest tests what is read from JSON. The tests
 * keep no shared state and can run in any order.
 */
#include "update.hpp"

#include <gtest/gtest.h>

#include "semver.hpp"

namespace ostrel::update {
namespace {

// Digest and size are filler, but they take part when whole results are compared, so the expected
// manifest is built here too.
ReleaseManifest release(std::string version) { return ReleaseManifest{std::move(version), "ab", 1, std::nullopt}; }

TEST(CompareRelease, OffersOnlyANewerRelease) {
    struct Case {
        std::string remote;
        std::string running;
        bool available;
    };
    // Numeric parts compare as numbers, so rc.10 beats rc.9, and they rank below words, so 1 loses
    // to alpha. Build metadata counts here, though Semantic Versioning gives it no precedence: +b2
    // is newer than +b1, and a version without metadata is older than the same one with it.
    const std::vector<Case> cases = {
        {"0.75.0", "0.74.0", true},          {"0.74.0", "0.74.0", false},       {"0.73.9", "0.74.0", false},
        {"0.74.0", "0.74.0-rc.1", true},     {"0.74.0-rc.1", "0.74.0", false},  {"0.74.0-rc.10", "0.74.0-rc.9", true},
        {"0.74.0-rc.1", "0.74.0-beta", true}, {"0.74.0-alpha.1", "0.74.0-alpha", true},
        {"0.74.0+b2", "0.74.0+b1", true},    {"0.74.0", "0.74.0+b1", false},    {"1.0.0", "0.99.99", true},
        {"0.74.0-1", "0.74.0-alpha", false},
    };
    for (const auto& c : cases) {
        const auto check = compare_release(c.running, release(c.remote));
        ASSERT_TRUE(check) << c.remote;
        if (c.available) {
            EXPECT_EQ(check->value, ReleaseCheck{ReleaseCheck::Available{release(c.remote)}}.value) << c.remote;
        } else {
            EXPECT_EQ(check->value, ReleaseCheck{ReleaseCheck::Current{c.running}}.value) << c.remote << " vs " << c.running;
        }
    }
}

TEST(CompareRelease, UnparseableVersions) {
    // Neither version can be read here, and the error names the advertised one, so that side is
    // reported first.
    const auto remote = compare_release("bad", release("v1.0.0"));
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error().text(), "gateway advertised an unparseable version v1.0.0: invalid major number `v1`");
    const auto local = compare_release("1.0", release("1.0.0"));
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().text(), "this build carries an unparseable version 1.0: expected MAJOR.MINOR.PATCH");
}

TEST(Semver, RefusesWhatIsNotStrict) {
    // The last text has 2 to the power of 64 as its major number, one more than a 64-bit unsigned
    // integer holds; it must be refused, not wrapped to 0.
    for (const auto* text : {"", "1", "1.2", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", "1.2.3-a_b",
                             "1.2.3.4", " 1.2.3", "18446744073709551616.0.0"})
        EXPECT_FALSE(semver::parse(text)) << text;
    // Leading zeros are allowed in build metadata, as in +001, but not in a numeric pre-release
    // part, as in -01 above.
    for (const auto* text : {"0.0.0", "1.2.3-0.a-b", "1.2.3+001", "1.2.3-rc.1+build.5"})
        EXPECT_TRUE(semver::parse(text)) << text;
}

// The object form ignores unknown members and reads a null notes_url as absent. The array form
// goes by position. A negative size is refused, not turned into a huge unsigned number.
TEST(ReleaseManifest, ReadsObjectAndArrayForms) {
    const auto object = json::read_text<ReleaseManifest>(
        R"({"version":"1.0.0","sha256":"ab","size":5,"notes_url":null,"extra":true})");
    ASSERT_TRUE(object) << object.error().text();
    EXPECT_EQ(*object, (ReleaseManifest{"1.0.0", "ab", 5, std::nullopt}));
    const auto array = json::read_text<ReleaseManifest>(R"(["1.0.0","ab",5,"https://n.test"])");
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(array->notes_url, "https://n.test");
    EXPECT_FALSE(json::read_text<ReleaseManifest>(R"({"version":"1.0.0","sha256":"ab","size":-1})"));
}

}  // namespace
}  // namespace ostrel::update
