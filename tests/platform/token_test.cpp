/*
 * Checks how a uid and its group names become an elevation type, first on a table of made-up
 * users, then on the running process as root and as nobody.
 */
#include "platform/token.hpp"

#include <gtest/gtest.h>

#include "support/unprivileged.hpp"

namespace ostrel::platform {
namespace {

TEST(ElevationType, RootIsFullAnAdministratorsGroupIsLimitedAnyoneElseDefault) {
    struct Case {
        uid_t uid;
        std::vector<std::string> groups;
        ElevationType want;
    };
    // Uid 0 is Full even with no groups. Group names match whole and with case, so adm, sudoers
    // and Sudo all leave a user at Default.
    const Case cases[] = {
        {0, {"root"}, ElevationType::Full},
        {0, {}, ElevationType::Full},
        {1000, {"users", "sudo"}, ElevationType::Limited},
        {1000, {"wheel"}, ElevationType::Limited},
        {1000, {"admin"}, ElevationType::Limited},
        {1000, {"users", "adm", "sudoers", "Sudo"}, ElevationType::Default},
        {65534, {}, ElevationType::Default},
    };
    for (const auto& c : cases) EXPECT_EQ(elevation_type_of(c.uid, c.groups), c.want) << c.uid;
}

TEST(ElevationType, ThisProcessAsRootAndAsAPlainUser) {
    OSTREL_REQUIRE_ROOT();
    EXPECT_EQ(elevation_type(), ElevationType::Full);
    testing::run_as_nobody([] { EXPECT_EQ(elevation_type(), ElevationType::Default); });
}

}  // namespace
}  // namespace ostrel::platform
