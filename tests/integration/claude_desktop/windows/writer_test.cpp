/*
 * Tests the text form of a registry profile in both directions and the endpoint read from its
 * values. parse_reg_profile turns the text into ordered name and value pairs or reports the first
 * bad line, and render_reg_profile writes pairs for the machine or user hive so that parsing gives
 * them back. staged_profile_endpoint then takes the port and key out of such pairs, or returns a
 * text saying what is absent.
 */
#include "integration/claude_desktop/windows/writer.hpp"

#include <gtest/gtest.h>

namespace ostrel::integration::claude_desktop::windows::writer {
namespace {

TEST(ParseRegProfile, ReadsEntriesAndSkipsTheRest) {
    struct Case {
        std::string_view text;
        RegValues values;
    };
    // Blanks around a line are trimmed, and the editor header, bracketed key lines, comments and
    // empty lines yield no entry. Text with none but those lines is therefore a valid, empty
    // profile.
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
    // The message quotes the line after trimming, without the blanks on either side.
    EXPECT_EQ(parse_reg_profile("  name=value  ").error().message(),
              "staged registry profile line 1 is not a \"name\"=\"value\" entry: name=value");
}

}  // namespace
}  // namespace ostrel::integration::claude_desktop::windows::writer

namespace ostrel::integration::claude_desktop::windows::writer {
namespace {

TEST(RenderRegProfile, WritesTheEditorFormatAndReadsBack) {
    // Each backslash and each quote gets a backslash in front, so the two characters \" inside q
    // are written as the four characters \\\" and parsing halves them again.
    const RegValues values{{"inferenceProvider", "gateway"}, {"p", "C:\\dir\\"}, {"q", "say \"hi\" \\\"x\\\""}};
    const auto machine = render_reg_profile(true, values);
    ASSERT_TRUE(machine) << machine.error();
    EXPECT_EQ(*machine,
              "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Claude]\r\n"
              "\"inferenceProvider\"=\"gateway\"\r\n\"p\"=\"C:\\\\dir\\\\\"\r\n"
              "\"q\"=\"say \\\"hi\\\" \\\\\\\"x\\\\\\\"\"\r\n");
    EXPECT_EQ(parse_reg_profile(*machine), values);
    // With no values the header and the key line are still written, and this parses back to an
    // empty set.
    const auto user = render_reg_profile(false, {});
    ASSERT_TRUE(user);
    EXPECT_EQ(*user, "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\SOFTWARE\\Policies\\Claude]\r\n");
    EXPECT_EQ(parse_reg_profile(*user), RegValues{});
}

TEST(RenderRegProfile, ALineBreakOrNulIsRefusedBothWays) {
    using namespace std::string_literals;
    // An entry is one line, so a line break in a name or value could not be read back. The s
    // suffix keeps the text after the NUL; without it the string would end at x and be accepted.
    // The last case has the break in the name, which is why the check on the message stops at the
    // letter a.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"a", "x\r\n\"evil\"=\"1"}, {"a", "x\ny"}, {"a", "x\0y"s}, {"a\rb", "x"}}) {
        const auto rendered = render_reg_profile(false, RegValues{{name, value}});
        ASSERT_FALSE(rendered) << value;
        EXPECT_TRUE(rendered.error().starts_with("registry profile value a")) << rendered.error();
        EXPECT_TRUE(rendered.error().ends_with("holds a line break or NUL")) << rendered.error();
    }
    // A lone carriage return does not end a line here: the second line stays whole, is matched as
    // entry b and is then refused for its content, while the \r\n endings are accepted.
    const auto parsed = parse_reg_profile("\"a\"=\"1\"\r\n\"b\"=\"x\ry\"\r\n");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().line, 2u);
    EXPECT_EQ(parsed.error().message(), "staged registry profile value b holds a line break or NUL");
    EXPECT_EQ(parse_reg_profile("\"b\"=\"x\0y\""s).error().message(),
              "staged registry profile value b holds a line break or NUL");
}

TEST(StagedProfileEndpoint, NeedsTheBaseUrlWithAPortAndTheKey) {
    const RegValues good{{"inferenceGatewayBaseUrl", "http://127.0.0.1:48217"}, {"inferenceGatewayApiKey", "tok"}};
    EXPECT_EQ(staged_profile_endpoint(good), (StagedEndpoint{"tok", 48217}));
    // The base URL is checked before the key: the 99999 and "not a url" cases lack a key too, yet
    // report the port. A missing port is not filled in with the http default, and 99999 is above
    // the highest port, 65535. The last URL passes with its trailing slash, so only there does the
    // missing key show.
    const std::pair<RegValues, std::string> cases[] = {
        {{{"inferenceGatewayApiKey", "tok"}}, "staged profile has no inferenceGatewayBaseUrl"},
        {{{"inferenceGatewayBaseUrl", "http://127.0.0.1"}, {"inferenceGatewayApiKey", "tok"}},
         "staged profile base url has no port: http://127.0.0.1"},
        {{{"inferenceGatewayBaseUrl", "http://127.0.0.1:99999"}}, "staged profile base url has no port: http://127.0.0.1:99999"},
        {{{"inferenceGatewayBaseUrl", "not a url"}}, "staged profile base url has no port: not a url"},
        {{{"inferenceGatewayBaseUrl", "http://127.0.0.1:8080/"}}, "staged profile has no inferenceGatewayApiKey"},
    };
    for (const auto& [values, error] : cases) EXPECT_EQ(staged_profile_endpoint(values).error(), error);
}

}  // namespace
}  // namespace ostrel::integration::claude_desktop::windows::writer
