/*
 * Checks how PATH is split into folders: order and relative entries are kept, and empty entries
 * are dropped, not read as the current folder.
 */
#include "platform/path_search.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(SearchPath, SplitsOnColonsAndLeavesOutEmptyEntries) {
    struct Case {
        std::string path;
        std::vector<std::filesystem::path> want;
    };
    const Case cases[] = {
        {"/usr/bin", {"/usr/bin"}},
        {"/a:/b c:rel/d", {"/a", "/b c", "rel/d"}},
        {":/a::/b:", {"/a", "/b"}},
        {"", {}},
        {":::", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(search_path(Environment({{"PATH", c.path}})), c.want) << c.path;
    // An unset PATH gives an empty list, just as an empty one does.
    EXPECT_TRUE(search_path(Environment(std::map<std::string, std::string, std::less<>>{})).empty());
}

}  // namespace
}  // namespace ostrel::platform
