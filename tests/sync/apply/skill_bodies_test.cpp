/*
 * Exercises body_from_plugin, which takes one skill's body out of a plugin file, and
 * fill_skill_bodies, which does the same for a whole list of skills. The tests write plugin files
 * into a temporary org-plugins folder and sign each skill over the text they expect, so a wrongly
 * cut body already fails the digest check. The last test also reads the captured log, because a
 * withheld skill is dropped from the list and its reason appears only in a warning.
 */
#include "sync/apply/skill_bodies.hpp"

#include <gtest/gtest.h>

#include "digest.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/apply/skill_fixture.hpp"

namespace ostrel::sync::apply::skill_bodies {
namespace {

namespace fs = std::filesystem;
using manifest::SkillEntry;
using testing::signed_skill;

// The last test finds the warnings by this text, so it has to match the logged message.
constexpr std::string_view kWithheld = "skill body could not be taken from its plugin file; skill withheld this run";

class SkillBodies : public ::testing::Test {
protected:
    fs::path plugins() const { return dir / "org-plugins"; }
    // The plugin's folders do not exist beforehand, so this goes through write_file_in, which
    // creates the parents first.
    void plugin_file(std::string_view plugin, std::string_view path, std::string_view text) const {
        testing::write_file_in(plugins() / plugin / path, text);
    }

    testing::TempDir dir;
};

TEST_F(SkillBodies, TakesTheTextAfterTheFirstFrontMatterSeparator) {
    struct Case {
        std::string_view file;
        std::string_view body;
    };
    const Case cases[] = {
        {"---\nname: x\n---\n\nBody", "Body"},
        // One leading line break more is dropped, and only the first separator counts.
        {"---\nname: x\n---\n\n\nBody\n---\n\nmore", "Body\n---\n\nmore"},
        {"no separator\n---\nhere", "no separator\n---\nhere"},
        {"\nleading break", "leading break"},
        {"", ""},
    };
    // Each case rewrites the same file and signs its own expected body. The third file has neither
    // an opening `---` line nor a blank line after the one it holds, so the whole text stays the
    // body.
    for (const auto& c : cases) {
        plugin_file("p", "skills/s/SKILL.md", c.file);
        const auto skill = signed_skill("s", c.body, std::pair{"p", "skills/s/SKILL.md"});
        const auto body = body_from_plugin(plugins() / "p", skill, "skills/s/SKILL.md");
        ASSERT_TRUE(body) << c.file << ": " << body.error().text();
        EXPECT_EQ(*body, c.body) << c.file;
    }
}

TEST_F(SkillBodies, TheDigestCoversTheRenderedFrontMatterThenTheBody) {
    plugin_file("p", "s.md", "---\nname: s\n---\n\nDo it.\n");
    // The signed text below shows the rendering: the name is left out, the list becomes indented
    // items, and the string "1" is quoted so that YAML does not read it as a number.
    const auto frontmatter = R"({"name": "s", "model": "opus", "tools": ["Read", "Grep"], "effort": "1"})";
    const auto skill =
        signed_skill("s", "model: opus\ntools:\n  - Read\n  - Grep\neffort: '1'\nDo it.\n", std::pair{"p", "s.md"}, frontmatter);
    const auto body = body_from_plugin(plugins() / "p", skill, "s.md");
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(*body, "Do it.\n");

    // Signed over the body alone: the front matter makes the digest differ.
    const auto unsigned_matter = signed_skill("s", "Do it.\n", std::pair{"p", "s.md"}, frontmatter);
    const auto refused = body_from_plugin(plugins() / "p", unsigned_matter, "s.md");
    ASSERT_FALSE(refused);
    const auto computed = sha256_hex("model: opus\ntools:\n  - Read\n  - Grep\neffort: '1'\nDo it.\n");
    EXPECT_EQ(refused.error().text(),
              "digest " + computed + " does not match the signed " + unsigned_matter.sha256.str());
}

TEST_F(SkillBodies, ReasonsABodyCannotBeTaken) {
    // The file and the signature agree, so each refusal below comes from the path alone.
    plugin_file("p", "s.md", "body");
    const auto skill = signed_skill("s", "body", std::pair{"p", "s.md"});
    struct Case {
        std::string_view path;
        std::string reason;
    };
    // The first path leads back to the very same valid file and is still refused: the form of the
    // path counts, not where it ends.
    const Case cases[] = {
        {"../p/s.md", "unsafe source path"},
        {"/etc/passwd", "unsafe source path"},
        {"", "unsafe source path"},
        {"missing.md", "read " + (plugins() / "p" / "missing.md").string()},
    };
    for (const auto& c : cases) {
        const auto body = body_from_plugin(plugins() / "p", skill, c.path);
        ASSERT_FALSE(body) << c.path;
        EXPECT_EQ(body.error().text(), c.reason) << c.path;
    }
    // Unlike missing.md this path exists, but a folder cannot be read as a file, so the reason has
    // the same form.
    fs::create_directories(plugins() / "p" / "folder.md");
    EXPECT_EQ(body_from_plugin(plugins() / "p", skill, "folder.md").error().text(),
              "read " + (plugins() / "p" / "folder.md").string());
}

TEST_F(SkillBodies, FillingKeepsInlineAndSourcelessSkillsAndWithholdsTheRestWithAWarning) {
    plugin_file("p", "good.md", "---\nx: y\n---\n\ngood body");
    plugin_file("p", "bad.md", "tampered");
    testing::write_file_in(dir / "outside.md", "outside");

    // Its source names bad.md, whose text does not match the digest. It would be withheld if the
    // plugin file were consulted despite the inline text.
    auto inline_skill = signed_skill("inline", "inline body", std::pair{"p", "bad.md"});
    inline_skill.instructions = "inline body";
    std::vector<SkillEntry> skills = {
        signed_skill("good", "good body", std::pair{"p", "good.md"}),
        signed_skill("bad", "original", std::pair{"p", "bad.md"}),
        inline_skill,
        signed_skill("sourceless", "x"),
        // Plugin ids that would leave the org-plugins folder, or name no plugin of the manifest.
        signed_skill("escape", "outside", std::pair{"..", "outside.md"}),
        signed_skill("stranger", "good body", std::pair{"q", "good.md"}),
    };
    // The copy under q matches the signed body, so the refusal of "stranger" follows from q being
    // absent from the `{"p"}` list passed below.
    fs::create_directories(plugins() / "q");
    fs::copy_file(plugins() / "p" / "good.md", plugins() / "q" / "good.md");

    const testing::LogCapture log;
    fill_skill_bodies(plugins(), skills, {"p"});

    // The list is shortened in place and keeps its order: of positions 0 to 5, the entries at 0, 2
    // and 3 remain.
    ASSERT_EQ(skills.size(), 3u);
    EXPECT_EQ(skills[0].id.str(), "good");
    EXPECT_EQ(skills[0].instructions, "good body");
    EXPECT_EQ(skills[1].id.str(), "inline");
    EXPECT_EQ(skills[1].instructions, "inline body");
    EXPECT_EQ(skills[2].id.str(), "sourceless");
    EXPECT_EQ(skills[2].instructions, std::nullopt);

    const auto warned = log.with_message(kWithheld);
    ASSERT_EQ(warned.size(), 3u);
    EXPECT_EQ(warned[0].level, obs::Level::Warn);
    EXPECT_EQ(warned[0].target, "ostrel::sync");
    EXPECT_EQ(warned[0].field("skill"), "bad");
    EXPECT_EQ(warned[0].field("plugin_id"), "p");
    EXPECT_EQ(warned[0].field("path"), "bad.md");
    EXPECT_EQ(warned[0].field("reason"),
              "digest " + sha256_hex("tampered") + " does not match the signed " + sha256_hex("original"));
    EXPECT_EQ(warned[1].field("skill"), "escape");
    EXPECT_EQ(warned[1].field("reason"), "unsafe source path");
    EXPECT_EQ(warned[2].field("skill"), "stranger");
    EXPECT_EQ(warned[2].field("reason"), "unsafe source path");
}

}  // namespace
}  // namespace ostrel::sync::apply::skill_bodies
