// One plugin folder read into items: the manifest forms, the size limit, text that is not
// UTF-8 and names that are not text.
#include "gui/server_marketplace/components.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostrel::gui::server_marketplace::components {
namespace {

namespace fs = std::filesystem;

// A manifest problem does not make plugin_item fail: the item is still returned, named after its
// folder, with the message in error.
TEST(PluginItem, ReadsEachManifestFormOrNamesWhyNot) {
    struct Case {
        std::string_view manifest;
        std::optional<std::string> author;
        std::optional<std::string> error;
    };
    // An author may be a string or an object; in an object the name wins and the email is the
    // fallback. An explicit null counts as no author and is no error, while a number or a list is
    // one. A duplicate key is rejected instead of letting the last value win.
    const Case cases[] = {
        {R"({"author": "Ada"})", "Ada", std::nullopt},
        {R"({"author": {"name": "Ada", "email": "ada@example.com"}})", "Ada", std::nullopt},
        {R"({"author": {"email": "ada@example.com"}})", "ada@example.com", std::nullopt},
        {R"({"author": null})", std::nullopt, std::nullopt},
        {R"({"author": 5})", std::nullopt, "data did not match any variant of untagged enum Author"},
        {R"({"author": ["Ada"]})", std::nullopt, "data did not match any variant of untagged enum Author"},
        {R"({"name": "a", "name": "b"})", std::nullopt, "duplicate field `name`"},
        {R"({"version": 2})", std::nullopt, "invalid type: integer `2`, expected a string"},
        {R"(["a"])", std::nullopt, "invalid type: sequence, expected struct PluginManifest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        // A new folder for each case, so no manifest is left over from the previous one.
        const testing::TempDir dir;
        const auto plugin = dir / "p";
        testing::write_file_in(plugin / ".claude-plugin" / "plugin.json", c.manifest);
        const auto item = plugin_item(plugin);
        EXPECT_EQ(item.id, "p");
        EXPECT_EQ(item.name, "p");
        EXPECT_EQ(item.path, plugin.string());
        EXPECT_EQ(item.author, c.author);
        EXPECT_EQ(item.error, c.error);
        // The two go together: extra is null exactly when an error is reported, so a caller never
        // sees data from a rejected manifest.
        EXPECT_EQ(item.extra.is_null(), c.error.has_value());
    }
}

TEST(FirstReadable, TakesTheFirstFileThatExistsUpToTheLimit) {
    const testing::TempDir dir;
    static constexpr std::string_view kCandidates[] = {"a/one.md", "two.md"};
    // No file at all is a success that holds nullopt, which keeps it apart from a read error.
    EXPECT_EQ(first_readable(dir.path(), kCandidates).value(), std::nullopt);

    // Exactly at the limit of 32768 bytes, which is still accepted in full.
    testing::write_file_in(dir / "two.md", std::string(kReadLimit, 'x'));
    EXPECT_EQ(first_readable(dir.path(), kCandidates).value()->size(), kReadLimit);

    // The first candidate wins even when it is empty; one byte over the limit is an error.
    testing::write_file_in(dir / "a" / "one.md", "");
    EXPECT_EQ(first_readable(dir.path(), kCandidates).value(), "");
    // two.md still exists and would be readable, but an oversized first candidate gives an error
    // and no fallback.
    testing::write_file_in(dir / "a" / "one.md", std::string(kReadLimit + 1, 'x'));
    const auto over = first_readable(dir.path(), kCandidates);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), (dir / "a" / "one.md").string() + " exceeds 32768 bytes");

    fs::remove(dir / "a" / "one.md");
    // A folder in place of the file counts as existing, so the read fails instead of moving on to
    // two.md. The message carries the Linux text and number for this error.
    fs::create_directory(dir / "a" / "one.md");
    const auto folder = first_readable(dir.path(), kCandidates);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), "read " + (dir / "a" / "one.md").string() + ": Is a directory (os error 21)");
}

TEST(SkillItems, TextThatIsNotUtf8IsAnErrorAndANameThatIsNotTextIsSkipped) {
    const testing::TempDir dir;
    testing::write_file_in(dir / "skills" / "bad" / "SKILL.md", "---\nname: \xff\n---\n");
    // Linux allows such a byte in a file name. The id is text, so this folder cannot become an
    // item, and it leaves no error either.
    testing::write_file_in(dir / "skills" / "n\xffo" / "SKILL.md", "---\nname: skipped\n---\n");
    testing::write_file_in(dir / "skills" / "good" / "SKILL.md", "no front matter");
    const auto items = skill_items(dir.path());
    ASSERT_TRUE(items) << items.error().text();
    ASSERT_EQ(items->size(), 2u);
    // The checks go by index, so they also rely on the items arriving in this order, bad before
    // good.
    EXPECT_EQ((*items)[0].id, "bad");
    EXPECT_EQ((*items)[0].error,
              "read " + (dir / "skills" / "bad" / "SKILL.md").string() + ": stream did not contain valid UTF-8");
    EXPECT_EQ((*items)[1].id, "good");
    EXPECT_EQ((*items)[1].readme, "no front matter");
    // Without front matter the keys are still there, with null values, and the whole file becomes
    // the readme.
    EXPECT_EQ((*items)[1].extra, json::Value::parse(R"({"id": "good", "name": null, "description": null})"));

    const auto children = plugin_children(dir.path());
    ASSERT_FALSE(children);
    // plugin_children is stricter than skill_items: the error that was attached to one item there
    // fails the whole call here, with the same text.
    EXPECT_EQ(children.error().text(), (*items)[0].error);
}

TEST(HookItems, ABrokenHooksFileGivesNoItemsButFailsTheChildren) {
    const testing::TempDir dir;
    // This is well-formed JSON, so the rejection comes from what the hook entry contains, not from
    // its syntax.
    testing::write_file_in(dir / "hooks" / "hooks.json", R"({"hooks": {"Stop": [{"matcher": "*", "hooks": [{"type": "x"}]}]}})");
    EXPECT_TRUE(hook_items(dir.path()).empty());
    const auto children = plugin_children(dir.path());
    ASSERT_FALSE(children);
    // Only the beginning is fixed; the rest is the parser's own wording.
    EXPECT_TRUE(children.error().text().starts_with("parse " + (dir / "hooks" / "hooks.json").string() + ": "))
        << children.error().text();

    // Replaced by a valid empty map first, so that the next failure can only come from .mcp.json.
    testing::write_file_in(dir / "hooks" / "hooks.json", R"({"hooks": {}})");
    testing::write_file_in(dir / ".mcp.json", R"({"mcpServers": ["docs"]})");
    const auto mcp = plugin_children(dir.path());
    ASSERT_FALSE(mcp);
    EXPECT_EQ(mcp.error().text(), "parse " + (dir / ".mcp.json").string() + ": invalid type: sequence, expected a map");
    // A file without the mcpServers key is accepted and adds no children, unlike one where the key
    // holds the wrong type.
    testing::write_file_in(dir / ".mcp.json", R"({"other": 1})");
    EXPECT_EQ(plugin_children(dir.path()).value(), std::vector<PluginChild>{});
}

}  // namespace
}  // namespace ostrel::gui::server_marketplace::components
