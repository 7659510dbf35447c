// The pass-through front matter as the skill digests see it. The expected texts are written by
// hand from the layout in frontmatter.hpp: a change of layout changes every signed skill digest,
// so it must show up here.
#include "gui/server_marketplace/frontmatter.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/hidden_libraries.hpp"
#include "yaml/emitter.hpp"

namespace ostrel::gui::server_marketplace::frontmatter {
namespace {

std::expected<std::string, RenderError> render_object(std::string_view json_text) {
    return render_yaml(std::optional<json::Value>(json::Value::parse(json_text)));
}

TEST(RenderYaml, LaysOutEveryKindOfValue) {
    struct Case {
        std::string_view json;
        std::string_view yaml;
    };
    const Case cases[] = {
        {R"({"tools": "Read, Grep"})", "tools: Read, Grep\n"},
        {R"({"model": "opus", "effort": 3, "ratio": 1.5, "on": true, "off": false, "none": null})",
         "model: opus\neffort: 3\nratio: 1.5\n'on': true\n'off': false\nnone: null\n"},
        // Texts a YAML 1.1 reader would take for something else keep their quotes.
        {R"({"a": "yes", "b": "1.5", "c": "~", "d": "null", "e": "0x1F", "f": "1_000", "g": "True", "h": "-3"})",
         "a: 'yes'\nb: '1.5'\nc: '~'\nd: 'null'\ne: '0x1F'\nf: '1_000'\ng: 'True'\nh: '-3'\n"},
        // Texts that only look close stay plain.
        {R"({"version": "1.2.3", "word": "yesterday", "id": "v2"})", "version: 1.2.3\nword: yesterday\nid: v2\n"},
        // Plain text cannot hold these.
        {R"({"a": "x: y", "b": "", "c": "two\nlines", "d": "# not a comment"})",
         "a: \"x: y\"\nb: \"\"\nc: \"two\\nlines\"\nd: \"# not a comment\"\n"},
        {R"({"list": ["a", "b"], "empty": []})", "list:\n  - a\n  - b\nempty: []\n"},
        {R"({"nested": {"k": "v", "deep": {"x": 1}}, "none": {}})", "nested:\n  k: v\n  deep:\n    x: 1\nnone: {}\n"},
        {R"({"items": [{"k": "v", "j": "w"}, ["x"]]})", "items:\n  - k: v\n    j: w\n  -\n    - x\n"},
    };
    for (const auto& c : cases) {
        const auto rendered = render_object(c.json);
        ASSERT_TRUE(rendered) << c.json << ": " << rendered.error().text();
        EXPECT_EQ(*rendered, c.yaml) << c.json;
    }
}

TEST(RenderYaml, DropsTheKeysTheSkillWritersSetAndKeepsTheFirstPlaceOfARepeatedKey) {
    const auto rendered = render_object(
        R"({"name": "n", "title": "t", "description": "d", "model": "opus", "tags": ["x"], "category": "c",)"
        R"( "display_category": "dc", "hosts": ["codex"], "tools": "Read"})");
    ASSERT_TRUE(rendered);
    EXPECT_EQ(*rendered, "model: opus\ntools: Read\n");

    const std::vector<Entry> entries = {{"a", 1}, {"b", 2}, {"a", "later"}, {"name", "dropped"}};
    const auto repeated = render_yaml(std::optional(entries));
    ASSERT_TRUE(repeated);
    EXPECT_EQ(*repeated, "a: later\nb: 2\n");
}

TEST(RenderYaml, NothingToRenderIsTheEmptyText) {
    EXPECT_EQ(render_yaml(std::optional<json::Value>()).value(), "");
    EXPECT_EQ(render_yaml(std::optional<std::vector<Entry>>()).value(), "");
    EXPECT_EQ(render_object("{}").value(), "");
    EXPECT_EQ(render_object(R"({"name": "only", "hosts": []})").value(), "");
}

TEST(FrontmatterParse, ReadsTheNameAndDescriptionOfTheFirstBlock) {
    struct Case {
        std::string_view text;
        Parsed parsed;
    };
    const Case cases[] = {
        {"---\nname: \"Quoted Name\"\ndescription: 'single'\n---\nbody", {"Quoted Name", "single"}},
        // One double quote is no pair of quotes; quotes that do not match stay too.
        {"---\nname: \"\ndescription: \"mixed'\n---\n", {"\"", "\"mixed'"}},
        {"---\nname: ''\n---\n", {"", std::nullopt}},
        // Leading byte-order marks, carriage returns, indentation; the later line wins.
        {"\xEF\xBB\xBF\xEF\xBB\xBF---\r\n  name:  first \r\nname: second\r\nother: x\r\n---\r\n",
         {"second", std::nullopt}},
        // Nothing is unescaped, and a colon later in the value stays.
        {"---\ndescription: \"a \\\"b\\\": c\"\n---", {std::nullopt, "a \\\"b\\\": c"}},
        // The first "\n---" closes, even inside what looks like a value.
        {"---\nname: a\n----\nname: b\n---\n", {"a", std::nullopt}},
        // A block that never closes, text before the opening, no opening at all.
        {"---\nname: open\n", {}},
        {"\n---\nname: late\n---\n", {}},
        {"name: bare\n", {}},
        {"", {}},
    };
    const Parsed fallback{"fallback", "fallback description"};
    for (const auto& c : cases) EXPECT_EQ(parse(c.text, fallback), c.parsed) << c.text;
    EXPECT_EQ(parse(std::nullopt, fallback), fallback);
}

TEST(FrontmatterUnquote, RemovesOnlyOneMatchingPair) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\"a\"", "a"}, {"'a'", "a"}, {"\"\"", ""}, {"\"", "\""}, {"'", "'"},
        {"\"a'", "\"a'"}, {"\"\"a\"\"", "\"a\""}, {"a\"", "a\""}, {"", ""},
    };
    for (const auto& [value, unquoted] : cases) EXPECT_EQ(unquote(value), unquoted) << value;
}

constexpr auto kYamlHidden = "OSTREL_TEST_YAML_CPP_HIDDEN";

TEST(RenderYaml, WithoutTheLibraryRenderingFailsNamingIt) {
    if (std::getenv(kYamlHidden)) {
        // Nothing to render needs no library.
        EXPECT_EQ(render_object(R"({"name": "n"})").value(), "");
        const auto rendered = render_object(R"({"model": "opus"})");
        ASSERT_FALSE(rendered);
        EXPECT_TRUE(rendered.error().text().starts_with("cannot load libyaml-cpp.so.0.7: ")) << rendered.error().text();
        return;
    }
    testing::expect_passes_with_libraries_hidden({std::string(yaml::kLibrary)}, kYamlHidden);
}

constexpr auto kYamlFresh = "OSTREL_TEST_YAML_FRESH";

TEST(RenderYaml, LoadsTheLibraryOnlyWhenThereIsSomethingToWrite) {
    // An earlier test of this process may have loaded the library: checked in a process of its own.
    if (!std::getenv(kYamlFresh)) return testing::expect_passes_in_a_fresh_process(kYamlFresh);
    ASSERT_FALSE(yaml::is_loaded());
    EXPECT_EQ(render_object(R"({"description": "d"})").value(), "");
    EXPECT_FALSE(yaml::is_loaded());
    EXPECT_EQ(render_object(R"({"model": "opus"})").value(), "model: opus\n");
    EXPECT_TRUE(yaml::is_loaded());
}

}  // namespace
}  // namespace ostrel::gui::server_marketplace::frontmatter
