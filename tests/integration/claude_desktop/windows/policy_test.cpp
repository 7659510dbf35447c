/*
 * Checks which managed policy names count as owned and how the stored policy is read back. The
 * fixture writes entries through a RegistryPolicyStore laid out in a temporary folder, and
 * read_policy_snapshot then reads the same store with the owned names as its filter. The tests pin
 * how the snapshot's display texts, comparison values, source and error are filled when the key is
 * readable, holds nothing owned or cannot be parsed.
 */
#include "integration/claude_desktop/windows/policy.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "brand.hpp"
#include "proxy/secret.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::integration::claude_desktop::windows {
namespace {

namespace store = config::store;

TEST(OwnedPolicyNames, TheUnionIsSortedAndEachNameOnce) {
    const auto names = owned_policy_names();
    EXPECT_EQ(names.size(), 35u);
    EXPECT_TRUE(std::ranges::is_sorted(names));
    EXPECT_EQ(std::ranges::adjacent_find(names), names.end());
    for (const auto name : kBaseOwnedNames) EXPECT_TRUE(std::ranges::binary_search(names, std::string(name))) << name;

    // inferenceModels is already in the list, so passing it changes nothing. aNewSetting is not,
    // so the count goes from 35 to 36, and it must be sorted in, here to the front, for binary
    // searches to keep working.
    const std::vector<ExpectedSetting> owned{{"inferenceModels", "[]", SettingClass::Models}};
    EXPECT_EQ(owned_policy_names(owned), names);
    const std::vector<ExpectedSetting> extra{{"aNewSetting", "1", SettingClass::Plain}};
    const auto with_extra = owned_policy_names(extra);
    EXPECT_EQ(with_extra.size(), 36u);
    EXPECT_EQ(with_extra.front(), "aNewSetting");
}

class PolicySnapshotRead : public ::testing::Test {
protected:
    // ASSERT_TRUE returns from this helper only: a failed write marks the test as failed, but the
    // calling test runs on.
    void put(store::PolicyHive hive, std::vector<store::PolicyEntry> entries) {
        ASSERT_TRUE(policies.write_values(hive, store::PolicyKey::Claude, entries).has_value());
    }

    testing::TempDir dir;
    // Must stay below dir, since members are initialised in declaration order and the layout is
    // built from its path.
    store::RegistryPolicyStore policies{store::StoreLayout{dir / "machine", dir / "user", brand::policy_key()}};
    const std::vector<std::string> names = owned_policy_names();
};

TEST_F(PolicySnapshotRead, TheApiKeyIsShownByLengthAndComparedByFingerprint) {
    const std::string key(43, 'k');
    put(store::PolicyHive::User, {{"inferenceGatewayApiKey", key + " "}, {"inferenceProvider", "gateway"}});
    const auto snapshot = read_policy_snapshot(policies, names);
    EXPECT_EQ(snapshot.source, (dir / "user" / "SOFTWARE" / "Policies" / "Claude").string());
    EXPECT_EQ(snapshot.error, std::nullopt);
    EXPECT_EQ(snapshot.display.at("inferenceGatewayApiKey"), "<present, 43 chars>");
    EXPECT_EQ(snapshot.display.at("inferenceProvider"), "gateway");
    // The trailing blank changes neither the count nor the fingerprint.
    EXPECT_EQ(snapshot.api_key_fingerprint, proxy::secret::fingerprint(key));
    // The comparison value is the fingerprint, so a changed key can be noticed without keeping the
    // key itself. The loop below searches both maps for the raw text.
    EXPECT_EQ(snapshot.values.at("inferenceGatewayApiKey"), proxy::secret::fingerprint(key));
    for (const auto& map : {snapshot.display, snapshot.values})
        for (const auto& [name, value] : map) EXPECT_EQ(value.find(key), std::string::npos) << name;
}

TEST_F(PolicySnapshotRead, AMachineKeyWithoutOwnedValuesHidesTheUsersPolicy) {
    put(store::PolicyHive::User, {{"inferenceProvider", "gateway"}});
    // The machine key exists but holds no owned name. Its existence alone decides, so the user's
    // gateway entry is not used as a fallback, and the empty result is not an error.
    put(store::PolicyHive::Machine, {{"somethingElse", "x"}});
    const auto snapshot = read_policy_snapshot(policies, names);
    EXPECT_EQ(snapshot.source, std::nullopt);
    EXPECT_TRUE(snapshot.display.empty());
    EXPECT_TRUE(snapshot.values.empty());
    EXPECT_EQ(snapshot.error, std::nullopt);
}

TEST_F(PolicySnapshotRead, AStoreThatCannotBeReadBecomesTheError) {
    put(store::PolicyHive::Machine, {{"inferenceProvider", "gateway"}});
    // Replaces the machine key's values with text that is not JSON, so the read itself fails after
    // a valid write.
    testing::write_file(dir / "machine" / "SOFTWARE" / "Policies" / "Claude" / "values.json", "{not json");
    const auto snapshot = read_policy_snapshot(policies, names);
    ASSERT_TRUE(snapshot.error.has_value());
    EXPECT_TRUE(snapshot.error->starts_with("read the Claude Desktop managed policy: ")) << *snapshot.error;
    EXPECT_EQ(snapshot.source, std::nullopt);
    EXPECT_TRUE(snapshot.values.empty());
}

}  // namespace
}  // namespace ostrel::integration::claude_desktop::windows
