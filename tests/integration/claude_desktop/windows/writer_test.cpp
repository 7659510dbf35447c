#include "integration/claude_desktop/windows/writer.hpp"

#include <gtest/gtest.h>

namespace ostrel::integration::claude_desktop::windows::writer {
namespace {

TEST(ParseRegProfile, ReadsEntriesAndSkipsTheRest) {
    struct Case {
        std::string_view text;
        RegValues values;
    };
    const Case cases[] = {
        {"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Claude]\r\n"
         "\"inferenceProvider\"=\"gateway\"\r\n; comment\r\n  \"inferenceModels\"=\"[\\\"m\\\"]\"  \n",
         {{"inferenceProvider", "gateway"}, {"inferenceModels", "[\"m\"]"}}},
        // A later line replaces the value but keeps the first place.
        {"\"a\"=\"1\"\n\"b\"=\"2\"\n\"a\"=\"3\"", {{"a", "3"}, {"b", "2"}}},
        // Escapes are undone; a lone backslash at the end stays.
        {"\"p\"=\"C:\\\\dir\\\\\"\n\"q\"=\"x\\\"\n\"e\"=\"\"", {{"p", "C:\\dir\\"}, {"q", "x\\"}, {"e", ""}}},
        {"Windows Registry Editor Version 5.00\n[HKEY]\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_reg_profile(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
        EXPECT_EQ(*parsed, c.values) << c.text;
    }
}

TEST(ParseRegProfile, NamesTheFirstMalformedLine) {
    const std::pair<std::string_view, std::size_t> cases[] = {
        {"\"a\"=\"1\"\nname=value\n", 2},
        {"\"a\"=\"1\"\n\n\"b\"=dword:1\n", 3},
        {"\"a\"\n", 1},
        {"\"a\"=\"\n", 1},
    };
    for (const auto& [text, line] : cases) {
        auto parsed = parse_reg_profile(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().line, line) << text;
    }
    EXPECT_EQ(parse_reg_profile("  name=value  ").error().message(),
              "staged registry profile line 1 is not a \"name\"=\"value\" entry: name=value");
}

}  // namespace
}  // namespace ostrel::integration::claude_desktop::windows::writer
