/*
 * Parses TOML text into a Document, edits it by path and compares the rendered text, so that a
 * stray change to comments, spacing or line endings shows as a failure. Fixed examples pin where
 * each kind of edit lands, and random edits are compared with the same edit on the tree that the
 * toml++ library reads. An edit is either applied or refused, and a refused one must leave the
 * text as it was.
 */
#include "toml/document.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel::toml {
namespace {

// A parse failure is recorded without ending the test, and an empty Document stands in so that the
// caller has no error to dereference.
Document parsed(std::string_view text) {
    auto doc = Document::parse(text);
    EXPECT_TRUE(doc.has_value()) << text << "\n" << (doc ? "" : doc.error().text());
    return doc ? std::move(*doc) : Document();
}

// The string a TOML reader finds at `path` of `text`; none when nothing or no string is there.
std::optional<std::string> string_at(const std::string& text, const Path& path) {
    const auto item = parsed(text).get(path);
    if (!item || !item->is_string()) return std::nullopt;
    return item->as_string()->get();
}

TEST(TomlDocument, RendersEveryLayoutBackUnchanged) {
    // The texts put markers where they mean nothing: # and ] inside strings or comments, a
    // header-like line in a multi-line string, a brace in an inline table's string. Others have a
    // byte order mark with CRLF, tabs, spaced dots, or no line ending at all.
    const std::string texts[] = {
        "",
        "# only a comment",
        "a = 1",
        "\xEF\xBB\xBF[pat]\r\nfile = 'x' # c\r\n\r\n",
        "  indented = \"v\"   # trailing\n\t[ spaced . table ]  # header comment\nk=1#tight\n",
        "s = \"\"\"\nline \"quoted\" \\\"\"\" still\n[not a header]\n\"\"\"\"\"\nt = '''\n# not a comment\n'''\n",
        "arr = [\n  \"a\", # it's a comment ]\n  [1, 2], { x = \"}\" },\n] # after\nnext = 2\n",
        "inline = { a = 1, b = { c = \"#\" } }\n\"quoted.key\" = 1\n'lit' . bare . \"q\" = 2\n",
        "[[servers]]\nname = \"a\"\n\n[[servers]]\nname = \"b\"\n[servers.opts]\nx = 1979-05-27 07:32:00Z # date\n",
    };
    for (const auto& text : texts) EXPECT_EQ(parsed(text).render(), text);
}

TEST(TomlDocument, InvalidTextIsAParseErrorWithItsPosition) {
    const auto doc = Document::parse("a = 1\na = 2\n");
    ASSERT_FALSE(doc.has_value());
    // Positions count from 1 and name the value of the second a, not its key: in "a = 2" the 2 is
    // the fifth character.
    EXPECT_EQ(doc.error().line, 2u);
    EXPECT_EQ(doc.error().column, 5u);
    EXPECT_TRUE(doc.error().text().ends_with(" at line 2, column 5")) << doc.error().text();
}

// Keys, headers and values nested past the limit are refused before the reader, whose tables
// are built and freed recursively, sees them; quoted dots and strings count nothing.
TEST(TomlDocument, NestingIsBounded) {
    // dotted(3) gives "k.k.k": n segments take 2n - 1 characters.
    const auto dotted = [](std::size_t segments) {
        std::string key = "k";
        for (std::size_t i = 1; i < segments; ++i) key += ".k";
        return key;
    };
    const auto brackets = [](std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
    // The position is that of the character opening level 513. 512 dotted segments fill 1023
    // columns, so the next dot is at 1024, or 1025 after a header's bracket. Under a header of 300
    // levels a key has 212 left, filling 423 columns, which puts the dot at 424. For an array the
    // key a is level 1, so the 512th bracket is refused, at 4 + 512 = 516. A bracket on the line
    // before uses one more level, hence 511.
    const struct {
        std::string text;
        std::size_t line, column;
    } refused[] = {
        {dotted(100'000) + " = 1\n", 1, 1024},
        {"[" + dotted(100'000) + "]\n", 1, 1025},
        {"[" + dotted(300) + "]\n" + dotted(300) + " = 1\n", 2, 424},
        {"a = " + brackets(600) + "\n", 1, 516},
        {"a = [\n" + brackets(600) + "]\n", 2, 511},
        {"a = {" + dotted(600) + " = 1}\n", 1, 1027},
    };
    for (const auto& c : refused) {
        const auto doc = Document::parse(c.text);
        ASSERT_FALSE(doc.has_value()) << c.text.substr(0, 40);
        EXPECT_EQ(doc.error().text(), fmt::format("nesting deeper than 512 levels at line {}, column {}", c.line, c.column));
    }
    // These stay at the limit or below. A key's levels add to its header's, 1 + 511 = 512, but a
    // new header starts again from the root: if headers added up, 256 + 257 would be refused.
    const std::string passed[] = {
        dotted(512) + " = 1\n",
        "\"" + dotted(5000) + "\" = 1\n",
        "a = \"" + std::string(5000, '[') + "\"\n",
        "a = '''\n" + std::string(5000, '{') + "\n'''\n# " + dotted(5000) + "\n",
        "[a]\nb = [{c = 1}, {d.e = [1, [2]]}]\n" + dotted(511) + " = 1\n",
        "[" + dotted(256) + "]\n[" + dotted(256) + ".x]\n",
    };
    for (const auto& text : passed) {
        const auto doc = Document::parse(text);
        ASSERT_TRUE(doc.has_value()) << text.substr(0, 40) << ": " << doc.error().text();
        EXPECT_EQ(doc->render(), text);
    }
}

// The edit is a function so that one table can hold removals as well as sets with values of
// different types.
struct EditCase {
    std::string name;
    std::string before;
    std::function<std::expected<void, PathError>(Document&)> edit;
    std::string after;
};

// Captures by value, since the returned function is called after the path and value given here are
// gone.
std::function<std::expected<void, PathError>(Document&)> set(Path path, Value value) {
    return [=](Document& doc) { return doc.set(path, value); };
}

std::function<std::expected<void, PathError>(Document&)> remove(Path path) {
    return [=](Document& doc) { return doc.remove(path); };
}

// Pins where an edit lands: a new key goes right after the last key of its table, a missing table
// gets a header at the end of the text, a table that exists only through dotted keys gets another
// dotted key, and one implied by a deeper header gets its own header in front of that one.
TEST(TomlDocument, EditsChangeOnlyTheNamedKeys) {
    // A comment directly above a header goes with that table, and one at the end of a line stays
    // when only the value changes: removing session takes "# Browser sessions" away, removing pat
    // leaves it, and setting gateway_url keeps "# work gateway".
    const std::string layout =
        "# Sign-in\n"
        "gateway_url = \"https://old.example\"   # work gateway\n"
        "\n"
        "[pat]\n"
        "file = \"~/pat\"\n"
        "extra = 1 # kept unless pat goes\n"
        "\n"
        "# Browser sessions\n"
        "[session]\n"
        "enabled = true\n"
        "\n"
        "[drive]\n"
        "enabled = false\n";
    // Root keys have to stand before the first header, or they would belong to that table; so
    // setting pat to a string drops [pat] and [pat.deep] and writes the key after a = 1. Setting
    // pat.file removes [pat.file], which also implied pat, so a [pat] header is written for the
    // new key. Removing something missing succeeds and changes nothing.
    const EditCase cases[] = {
        {"replace value keeping its comment", layout, set({"gateway_url"}, "https://new.example"),
         "# Sign-in\ngateway_url = \"https://new.example\"   # work gateway\n\n[pat]\nfile = \"~/pat\"\n"
         "extra = 1 # kept unless pat goes\n\n# Browser sessions\n[session]\nenabled = true\n\n[drive]\nenabled = "
         "false\n"},
        {"new key at the end of its table", layout, set({"session", "generation"}, "g"),
         "# Sign-in\ngateway_url = \"https://old.example\"   # work gateway\n\n[pat]\nfile = \"~/pat\"\n"
         "extra = 1 # kept unless pat goes\n\n# Browser sessions\n[session]\nenabled = true\ngeneration = \"g\"\n\n"
         "[drive]\nenabled = false\n"},
        {"new root key after the root keys", layout, set({"openai"}, true),
         "# Sign-in\ngateway_url = \"https://old.example\"   # work gateway\nopenai = true\n\n[pat]\nfile = "
         "\"~/pat\"\nextra = 1 # kept unless pat goes\n\n# Browser sessions\n[session]\nenabled = true\n\n[drive]\n"
         "enabled = false\n"},
        {"remove key", layout, remove({"pat", "extra"}),
         "# Sign-in\ngateway_url = \"https://old.example\"   # work gateway\n\n[pat]\nfile = \"~/pat\"\n\n"
         "# Browser sessions\n[session]\nenabled = true\n\n[drive]\nenabled = false\n"},
        {"remove table with the comment above its header", layout, remove({"session"}),
         "# Sign-in\ngateway_url = \"https://old.example\"   # work gateway\n\n[pat]\nfile = \"~/pat\"\n"
         "extra = 1 # kept unless pat goes\n\n[drive]\nenabled = false\n"},
        {"remove table keeps the comment of the next one", layout, remove({"pat"}),
         "# Sign-in\ngateway_url = \"https://old.example\"   # work gateway\n\n# Browser sessions\n[session]\n"
         "enabled = true\n\n[drive]\nenabled = false\n"},
        {"remove the last table leaves no blank line at the end", layout, remove({"drive"}),
         "# Sign-in\ngateway_url = \"https://old.example\"   # work gateway\n\n[pat]\nfile = \"~/pat\"\n"
         "extra = 1 # kept unless pat goes\n\n# Browser sessions\n[session]\nenabled = true\n"},
        {"remove a missing table", layout, remove({"claude"}), layout},
        {"remove a key of a missing table", layout, remove({"claude", "models"}), layout},
        {"set a key that holds a table", "a = 1\n\n[pat]\nfile = \"x\"\n[pat.deep]\ny = 2\n", set({"pat"}, "s"),
         "a = 1\npat = \"s\"\n"},
        {"replace a number by a string", "gateway_url = 5 # odd\n", set({"gateway_url"}, "https://gw.example"),
         "gateway_url = \"https://gw.example\" # odd\n"},
        {"replace a multi-line array", "models = [\n  \"a\", # first\n  \"b\",\n] # trailing\nx = 1\n",
         set({"models"}, std::vector<std::string>{"c"}), "models = [\"c\"] # trailing\nx = 1\n"},
        {"replace a quoted key's value", "\"gateway_url\" = 'x'\n", set({"gateway_url"}, "y"),
         "\"gateway_url\" = \"y\"\n"},
        {"new tables get headers, not inline tables", "", set({"sync", "trust", "gateway"}, "https://gw.example"),
         "[sync]\n\n[sync.trust]\ngateway = \"https://gw.example\"\n"},
        {"only the missing table gets a header", "[sync]\nother = 1\n\n[claude]\nmodels = []\n",
         set({"sync", "trust", "key"}, "k"),
         "[sync]\nother = 1\n\n[claude]\nmodels = []\n\n[sync.trust]\nkey = \"k\"\n"},
        {"table made by dotted keys gets a dotted key", "sync.trust.key = \"k\" # pinned\nz = 1\n",
         set({"sync", "trust", "gateway"}, "g"),
         "sync.trust.key = \"k\" # pinned\nsync.trust.gateway = \"g\"\nz = 1\n"},
        {"table implied by a deeper header gets its header in front", "a = 1\n\n# extras\n[sync.trust.extra]\nx = 1\n",
         set({"sync", "trust", "key"}, "k"),
         "a = 1\n\n[sync.trust]\nkey = \"k\"\n\n# extras\n[sync.trust.extra]\nx = 1\n"},
        {"emptied table that implied its parent", "[pat.file]\nx = 1\n", set({"pat", "file"}, "f"),
         "[pat]\nfile = \"f\"\n"},
        {"root key after the opening comment, before the tables", "# My settings\n\n[pat]\nfile = \"x\"\n",
         set({"gateway_url"}, "g"), "# My settings\n\ngateway_url = \"g\"\n\n[pat]\nfile = \"x\"\n"},
        {"header with spaces and a comment", "[ pat ] # token\n", set({"pat", "file"}, "f"),
         "[ pat ] # token\nfile = \"f\"\n"},
        {"last line without a line ending", "a = 1", set({"b"}, 2), "a = 1\nb = 2\n"},
        {"new lines follow the file's line endings", "[pat]\r\nfile = \"x\"\r\n", set({"sync", "trust", "key"}, "k"),
         "[pat]\r\nfile = \"x\"\r\n\r\n[sync]\r\n\r\n[sync.trust]\r\nkey = \"k\"\r\n"},
        {"keys that need quotes", "", set({"my table", "a.b"}, "v"), "[\"my table\"]\n\"a.b\" = \"v\"\n"},
        {"values are escaped", "", set({"s"}, "q\"b\\n\nt\tc\x01"), "s = \"q\\\"b\\\\n\\nt\\tc\\u0001\"\n"},
        {"array of strings", "", set({"models"}, std::vector<std::string>{"a", "b \"c\""}),
         "models = [\"a\", \"b \\\"c\\\"\"]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = parsed(c.before);
        ASSERT_TRUE(c.edit(doc).has_value());
        EXPECT_EQ(doc.render(), c.after);
        // If the comparison above holds, this checks that the expected text itself is valid TOML.
        EXPECT_TRUE(Document::parse(doc.render()).has_value()) << "the edited text no longer parses";
    }
}

TEST(TomlDocument, AReaderSeesTheValuesWritten) {
    Document doc;
    // TOML allows neither control character unescaped in a string. The space after \x07 matters to
    // C++: a hex escape takes in every hex digit that follows, so \x07del would swallow the d and
    // the e.
    const std::string awkward = "quote \" backslash \\ newline \n tab \t bell \x07 del \x7f é";
    ASSERT_TRUE(doc.set({"a b", "c.d"}, awkward).has_value());
    ASSERT_TRUE(doc.set({"n"}, -42).has_value());
    ASSERT_TRUE(doc.set({"list"}, std::vector<std::string>{"x", awkward}).has_value());

    EXPECT_EQ(string_at(doc.render(), {"a b", "c.d"}), awkward);
    const auto n = parsed(doc.render()).get({"n"});
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->value<std::int64_t>(), -42);
    // Read from the edited Document itself, not from parsed output: get() has to see an edit at
    // once.
    const auto list = doc.get({"list"});
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->as_array(), nullptr);
    EXPECT_EQ(list->as_array()->at(1).value<std::string>(), awkward);
}

// Here sync or trust exists but is an inline table, a number or an array of tables. Both set and
// remove refuse to pass through it, unlike a merely missing table, which set creates and remove
// takes as nothing to do.
TEST(TomlDocument, PathsThroughAnythingButStandardTablesAreRefused) {
    const struct {
        std::string before;
        Path path;
    } cases[] = {
        {"sync = { trust = { key = \"a\" } }\n", {"sync", "trust", "key"}},
        {"sync = 1\n", {"sync", "trust", "key"}},
        {"[sync]\ntrust = { gateway = \"g\" }\n", {"sync", "trust", "key"}},
        {"[[sync]]\nx = 1\n", {"sync", "trust", "key"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        auto doc = parsed(c.before);
        const auto set = doc.set(c.path, "b");
        ASSERT_FALSE(set.has_value());
        EXPECT_EQ(set.error().text(), "config key sync.trust.key: expected a nonempty path through TOML tables");
        const auto removed = doc.remove(c.path);
        ASSERT_FALSE(removed.has_value());
        EXPECT_EQ(removed.error().key, "sync.trust.key");
        EXPECT_EQ(doc.render(), c.before);
    }
}

TEST(TomlDocument, AnEmptyPathIsRefused) {
    Document doc;
    EXPECT_EQ(doc.set({}, "x").error().text(), "config key : expected a nonempty path through TOML tables");
    EXPECT_EQ(doc.remove({}).error().key, "");
}

// Reading is wider than editing: get() goes through inline tables and takes an empty path as the
// root, both of which set() refuses. A path that goes on past a string, such as a.b, gives null
// like a missing key.
TEST(TomlDocument, GetFollowsTheReadersView) {
    const std::string text = "a = \"x\"\nsync = { trust = { key = \"k\" } }\n[t.u]\nv = [1, 2]\n";
    EXPECT_EQ(string_at(text, {"a"}), "x");
    EXPECT_EQ(string_at(text, {"sync", "trust", "key"}), "k");
    const auto doc = parsed(text);
    const auto array = doc.get({"t", "u", "v"});
    ASSERT_NE(array, nullptr);
    ASSERT_TRUE(array->is_array());
    EXPECT_EQ(array->as_array()->size(), 2u);
    EXPECT_EQ(doc.get({"a", "b"}), nullptr);
    EXPECT_EQ(doc.get({"missing"}), nullptr);
    const auto root = doc.get({});
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->is_table());
}

// What a reader sees, with tables that hold nothing (not inline ones) left out: removing the
// last key of a table that was only implied may take the table with it.
void drop_empty_tables(::toml::table& table) {
    for (auto it = table.begin(); it != table.end();) {
        auto* sub = it->second.as_table();
        if (sub && !sub->is_inline()) {
            // Children go first, so that a table holding only empty tables is itself empty by the
            // time it is checked: for [a.b.c] with no keys, c goes, then b, then a.
            drop_empty_tables(*sub);
            if (sub->empty()) {
                it = table.erase(it);
                continue;
            }
        }
        ++it;
    }
}

// The same edit on the reader's tree, for comparison.
void edit_tree(::toml::table& root, const Path& path, const std::optional<std::string>& value) {
    ::toml::table* table = &root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        auto* node = table->get(path[i]);
        // Removing below a missing table has nothing to do, while a set creates the tables on the
        // way, as Document does.
        if (!node && !value) return;
        if (!node) node = &table->insert_or_assign(path[i], ::toml::table{}).first->second;
        // Relies on the Document having accepted the edit first: a path through a number, string
        // or array would make this null.
        table = node->as_table();
    }
    if (value)
        table->insert_or_assign(path.back(), *value);
    else
        table->erase(path.back());
}

// Random edits on varied layouts: every accepted edit leaves text that a reader sees exactly
// as the same edit of the tree it read before; every refused one changes nothing.
TEST(TomlDocument, EditsMatchTheSameEditOfTheReadersTree) {
    const std::string layouts[] = {
        "# c\n\ngateway_url = \"x\" # c\n\n[pat]\nfile = \"y\"\n\n# s\n[session]\nenabled = true\n",
        "a.b.c = 1\na.d = 2\n[a.e]\nf = 3\n[x.y.z]\nq = 1\n",
        "model = \"m\"\n[model_providers.ostrel]\nname = \"o\"\n[mcp_servers.\"my.server\"]\nargs = [\n \"a\",\n]\n",
        "",
        "[a]\n[a.b]\n[a.b.c]\nd = 1\n",
        "t = { a = 1 }\n[[arr]]\nx = 1\n[[arr]]\nx = 2\n[s]\nk = 1",
    };
    // All but the last occur in the layouts, so that random paths often hit something; "my.server"
    // and "new key" also need quotes when written.
    const std::string keys[] = {"a", "b", "c", "d", "e", "x", "y", "pat", "file", "session", "model_providers",
                                "ostrel", "mcp_servers", "my.server", "args", "t", "arr", "s", "k", "new key"};
    // The seed is fixed and the engine's sequence is set by the C++ standard; with % in place of a
    // library-defined distribution, each run draws the same edits.
    std::mt19937 random(7);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    for (int round = 0; round < 300; ++round) {
        auto doc = parsed(layouts[pick(std::size(layouts))]);
        for (int step = 0; step < 6; ++step) {
            Path path;
            for (std::size_t n = 1 + pick(3); n > 0; --n) path.push_back(keys[pick(std::size(keys))]);
            const auto value = pick(3) == 0 ? std::nullopt : std::optional(fmt::format("v{}", step));
            const auto before = doc.render();
            const auto edited = value ? doc.set(path, *value) : doc.remove(path);
            SCOPED_TRACE(fmt::format("{}\n{} {}", before, value ? "set" : "remove", join(path)));
            if (!edited) {
                EXPECT_EQ(doc.render(), before);
                continue;
            }
            // The expected tree starts from the text before this step, so each step is judged
            // alone although up to six edits pile up in one Document.
            auto expected = ::toml::parse(before);
            edit_tree(expected, path, value);
            auto actual = ::toml::parse(doc.render());
            drop_empty_tables(expected);
            drop_empty_tables(actual);
            ASSERT_TRUE(actual == expected) << doc.render();
        }
    }
}

}  // namespace
}  // namespace ostrel::toml
