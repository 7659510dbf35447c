/*
 * Checks which relative paths are accepted: ordinary names pass, dotted ones included, while
 * empty, absolute, unnormalised, overlong, colon, backslash and NUL forms share one InvalidPath
 * error.
 */
#include "fsutil/relative_path.hpp"

#include <gtest/gtest.h>

namespace ostrel::fsutil {
namespace {

TEST(CheckRelativePath, Accepts) {
    // 2 + 4094 = 4096 bytes is the longest accepted path; the other test refuses 4097.
    const std::string at_limit = "a/" + std::string(4094, 'x');
    for (const std::string& path : {std::string("skills/a/SKILL.md"), std::string("x"), std::string("a/.b/..c/d.."),
                                    std::string("with space/é"), at_limit}) {
        EXPECT_TRUE(check_relative_path(path)) << path.substr(0, 40);
    }
    EXPECT_EQ(at_limit.size(), 4096u);
}

TEST(CheckRelativePath, Refuses) {
    // The NUL case states its length, since the literal alone would end at "a".
    const std::string paths[] = {
        "", "/abs", "a//b", "a/./b", "a/../b", "..", ".", "a/", "./a", "C:x", "a\\b",
        std::string("a\0b", 3), std::string(4097, 'x'),
    };
    for (const auto& path : paths) {
        auto r = check_relative_path(path);
        ASSERT_FALSE(r) << path.substr(0, 40);
        EXPECT_EQ(r.error(), models::ContractError::InvalidPath);
        EXPECT_EQ(models::text(r.error()), "Invalid relative path");
    }
}

}  // namespace
}  // namespace ostrel::fsutil
