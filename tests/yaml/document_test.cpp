/*
 * Tests YAML reading and writing largely as a pair: text is parsed, the node is written out, and
 * the result is compared or parsed again. parsed() and written() serve input that should succeed,
 * while the tests of limits and refusals call parse() directly to inspect its result. Single
 * values, mapping edits and quoting are covered in between.
 */
#include "yaml/document.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel::yaml {
namespace {

// On a parse error the test is marked failed but goes on with a default Node, so callers need no
// check of their own.
Node parsed(std::string_view text) {
    auto node = parse(text);
    EXPECT_TRUE(node.has_value()) << text << ": " << (node ? "" : node.error().text());
    return node.value_or(Node{});
}

std::string written(const Node& node) {
    auto text = write(node);
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
    return text.value_or("");
}

TEST(YamlDocument, WritesBackWhatItRead) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        // Plain scalars keep the form they were written in; quoted ones that would read as
        // something else stay quoted.
        {"a: 1\nb: yes\nc: 'yes'\nd: ~\ne: 0x1F\nf: \"1e3\"\ng: text\n",
         "a: 1\nb: yes\nc: 'yes'\nd: null\ne: 0x1F\nf: '1e3'\ng: text\n"},
        {"# a comment\nlist:\n  - a\n  - {k: v}\nempty: {}\nnone: []\n",
         "list:\n  - a\n  - k: v\nempty: {}\nnone: []\n"},
        {"t: !custom value\nn: !!int 3\ns: !!str 5\n", "t: !custom value\nn: !!int 3\ns: '5'\n"},
        // Aliases come back expanded.
        {"a: &x {k: v}\nb: *x\n", "a:\n  k: v\nb:\n  k: v\n"},
        {"multi: \"line one\\nline two\"\n", "multi: \"line one\\nline two\"\n"},
        {"", "null\n"},
    };
    for (const auto& c : cases) {
        const auto node = parsed(c.in);
        EXPECT_EQ(written(node), c.out) << c.in;
        // Comments and flow style may be lost in writing, but the written text must parse to an
        // equal node. For example `!!str 5` comes out as '5' and is still a string.
        EXPECT_EQ(parsed(written(node)), node) << c.in;
    }
}

TEST(YamlDocument, KindsAndTexts) {
    const struct {
        std::string_view value;
        std::string_view kind;
        std::string_view text;
    } cases[] = {
        {"~", "null", "null"},
        {"", "null", "null"},
        {"yes", "a boolean", "true"},
        {"Off", "a boolean", "false"},
        {"TRUE", "a boolean", "true"},
        {"1e3", "a number", "1e3"},
        {"-12", "a number", "-12"},
        {"'1e3'", "a string", "1e3"},
        {"  spaced words ", "a string", "spaced words"},
        {"[a, b]", "a list", "- a\n- b"},
        {"{k: v}", "a mapping", "k: v"},
        {"!tag x", "a tagged value", "!tag x"},
    };
    for (const auto& c : cases) {
        // The value follows "v: ", so an empty one reads as null and blanks around plain text are
        // dropped. Booleans are normalised, Off to false, while numbers keep their spelling, as
        // 1e3 does.
        const auto root = parsed("v: " + std::string(c.value) + "\n");
        const auto* value = root.find("v");
        ASSERT_NE(value, nullptr) << c.value;
        EXPECT_EQ(kind_name(*value), c.kind) << c.value;
        EXPECT_EQ(to_text(*value), c.text) << c.value;
    }
}

TEST(YamlDocument, StringsThatReadAsOtherValuesAreQuoted) {
    for (const auto* text : {"yes", "off", "~", "null", "1e3", "0x1F", "12", "true", "", "a: b", "- x", "#c"}) {
        auto root = Node::mapping();
        root.set("k", Node::string(text));
        // The same text also serves as a key, since an unquoted key such as yes or 12 would come
        // back as another type. Entries keep their insertion order, which the indexes below rely
        // on.
        root.set(text, Node::string("key"));
        const auto back = parsed(written(root));
        ASSERT_TRUE(back.is_mapping()) << text;
        ASSERT_EQ(back.entries.size(), 2u) << text;
        EXPECT_EQ(back.entries[0].value, Node::string(text)) << written(root);
        EXPECT_EQ(back.entries[1].key, Node::string(text)) << written(root);
    }
}

TEST(YamlDocument, MappingEdits) {
    auto root = parsed("a: 1\nb: 2\n");
    // Setting an existing key replaces its value in place, so `a` stays first, while a new key
    // goes to the end.
    root.set("a", Node::string("x"));
    root.set("c", Node::mapping());
    EXPECT_TRUE(root.erase("b"));
    EXPECT_FALSE(root.erase("b"));
    EXPECT_EQ(written(root), "a: x\nc: {}\n");
    // Only a string key is found by its text.
    EXPECT_EQ(parsed("1: one\n").find("1"), nullptr);
}

// `depth` block mappings, each one key deeper than the last.
std::string deep_block(std::size_t depth) {
    std::string text;
    // Line i is indented by i blanks, so each key becomes the value of the one above; a depth of 3
    // nests three mappings over three lines.
    for (std::size_t i = 0; i < depth; ++i) text += std::string(i, ' ') + "k:\n";
    return text;
}

TEST(YamlDocument, NestingUpToTheLimitReads) {
    // Exactly 256 levels must still parse; the 257 brackets in the next test are the first count
    // refused.
    const auto node = parse(std::string(256, '[') + std::string(256, ']'));
    ASSERT_TRUE(node.has_value()) << node.error().text();
    EXPECT_TRUE(node->is_sequence());
}

TEST(YamlDocument, RefusesWhatCannotBeRewrittenFaithfully) {
    // Eleven nodes, each level ten aliases of the last: the sixth level passes a million.
    std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    // Each level costs one node plus ten copies of the last: 11, 111, 1111, 11111, 111111, and
    // 1111111 at `f`, all from six short lines.
    for (char level = 'b'; level <= 'f'; ++level) {
        const char last = static_cast<char>(level - 1);
        laughs += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", level, last);
    }
    const struct {
        std::string in;
        std::string_view says;
    } cases[] = {
        {"a: 1\nb:\n  c: 2\na: 3\n", "duplicate key `a` at line 4, column 1"},
        {"m:\n  {k: 1, k: 2}\n", "duplicate key `k`"},
        {"a: 1\n---\nb: 2\n", "more than one YAML document"},
        {"a: [1, 2\n", "error at line"},
        {"a: *nowhere\n", "error at line"},
        {laughs, "document expands past a million nodes"},
        {std::string(100'000, '['), "nesting deeper than 256 levels at line 1, column "},
        {std::string(257, '[') + std::string(257, ']'), "nesting deeper than 256 levels"},
        {deep_block(600), "nesting deeper than 256 levels at line 257"},
    };
    for (const auto& c : cases) {
        const auto node = parse(c.in);
        ASSERT_FALSE(node.has_value()) << c.in;
        EXPECT_EQ(node.error().kind, io::ErrorKind::InvalidData) << c.in;
        EXPECT_NE(node.error().text().find(c.says), std::string::npos) << node.error().text();
    }
}

}  // namespace
}  // namespace ostrel::yaml
