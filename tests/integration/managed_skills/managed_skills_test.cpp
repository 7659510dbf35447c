/*
 * Checks how skills from a manifest become SKILL.md folders in a host's skills directory, and how
 * those folders are later updated or taken away. The first tests cover the pure steps: slugs, id
 * checks, host matching and front matter rendering. The ManagedSkillsWriter tests then run the
 * writer and the remover against a temporary directory. What ties the runs together is the marker
 * file in that directory: it lists the folders the program wrote, and only those may be pruned.
 * Several tests therefore write first, change the disk or the marker, and write or remove again.
 */
#include "integration/managed_skills.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "support/hidden_libraries.hpp"
#include "support/temp_dir.hpp"
#include "yaml/emitter.hpp"

namespace ostrel::integration::managed_skills {
namespace {

namespace fs = std::filesystem;
using models::HostFamily;
using sync::manifest::SkillEntry;
using testing::read_file;
using testing::TempDir;

// Builds an entry whose other fields follow from the id: "alpha" gives the name "Name of alpha"
// and the path skills/alpha/SKILL.md. The digest is that of the id, not of the instructions. The
// empty hosts list means the skill goes to every family until a test narrows it. The id parser has
// to accept ids like "..x", because a later test relies on the writer being the one to refuse
// them.
SkillEntry skill(std::string id, std::string description = "Plain words",
                 std::optional<std::string> instructions = std::string("Do the thing.")) {
    SkillEntry entry{
        .publication = std::nullopt,
        .id = identifiers::SkillId::parse(id).value(),
        .name = identifiers::SkillName::parse("Name of " + id).value(),
        .description = std::move(description),
        .file_path = "skills/" + id + "/SKILL.md",
        .tags = {},
        .sha256 = identifiers::Sha256Digest::parse(sha256_hex(id)).value(),
        .instructions = std::move(instructions),
        .source = std::nullopt,
        .hosts = {},
        .plugins = {},
        .frontmatter = std::nullopt,
    };
    return entry;
}

// A fixture file, its folders created first.
void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, content);
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but
    // carries on.
    ASSERT_EQ(read_file(path), content);
}

// A rendering error is reported as a test failure and becomes an empty string, so the caller's
// comparison can still run without reading a missing value.
std::string md(const SkillsTarget& target, const SkillEntry& entry, std::string_view folder) {
    auto text = render_skill_md(target, entry, folder);
    EXPECT_TRUE(text.has_value()) << text.error().text();
    return text.value_or("");
}

TEST(Slugify, Cases) {
    const std::string seventy = "Abcdefghij Abcdefghij Abcdefghij Abcdefghij Abcdefghij Abcdefgh,Abcdef";
    // Guards the arithmetic of the last case: five groups of eleven characters make 55, "Abcdefgh"
    // brings it to 63, and the comma is the 64th. The cut therefore leaves a trailing hyphen, and
    // dropping it gives a slug of 63.
    ASSERT_EQ(seventy.size(), 70u);
    // A run of characters other than ASCII letters and digits becomes one hyphen, and none is kept
    // at either end. In the accented case the two bytes of the letter and the space after it
    // together give a single hyphen.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"  Hello, World!!", "hello-world"},
        {"!!!", ""},
        {"", ""},
        {"Caf\xc3\xa9 Au_Lait 2", "caf-au-lait-2"},
        {"a--b", "a-b"},
        // Cut at 64 lands right after a separator: the trailing "-" goes.
        {seventy, "abcdefghij-abcdefghij-abcdefghij-abcdefghij-abcdefghij-abcdefgh"},
    };
    for (const auto& c : cases) EXPECT_EQ(slugify(c.in), c.out) << c.in;
    // The opposite of the trimmed case: 30 letters, a separator and 33 letters are exactly 64, so
    // the cut falls after a letter and nothing more is taken off.
    const auto cut = slugify(std::string(30, 'a') + " " + std::string(33, 'b') + " ccc");
    EXPECT_EQ(cut.size(), 64u);
    EXPECT_NE(cut.back(), '-');
}

TEST(SafeSkillId, Cases) {
    // Case and underscores are allowed here although a slug would change them, because without the
    // name rewrite the id itself is used as the folder name.
    for (const auto* id : {"abc", "A-b_9"}) EXPECT_TRUE(is_safe_skill_id(id)) << id;
    for (const auto* id : {"", "..", "../x", "a/b", "a\\b", ".hidden", "a b", "caf\xc3\xa9"})
        EXPECT_FALSE(is_safe_skill_id(id)) << id;
}

// An empty list means every family, while a list with only unknown names matches none. Unknown
// names must not be dropped before the emptiness check, or such a skill would spread to all hosts.
// The entry "opencode-cli" names a host, and it counts for the whole OpenCode family.
TEST(TargetsFamily, HostsListDecides) {
    auto entry = skill("s");
    EXPECT_TRUE(targets_family(entry, HostFamily::Hermes));
    entry.hosts = {"opencode-cli", "not-a-host"};
    EXPECT_TRUE(targets_family(entry, HostFamily::OpenCode));
    EXPECT_FALSE(targets_family(entry, HostFamily::Hermes));
    entry.hosts = {"not-a-host"};
    EXPECT_FALSE(targets_family(entry, HostFamily::Claude));
}

TEST(RenderSkillMd, GeneratedFrontMatter) {
    const SkillsTarget off{"/unused", HostFamily::Hermes, false};
    auto entry = skill("s", "Plain words", "Body");
    // The extra front matter may add keys but not replace the generated ones: its name is dropped,
    // and license follows the description.
    entry.frontmatter = json::Value::parse(R"({"license": "MIT", "name": "dropped"})");
    EXPECT_EQ(md(off, entry, "s"), "---\nname: Name of s\ndescription: Plain words\nlicense: MIT\n---\n\nBody\n");
    entry.instructions.reset();
    entry.frontmatter.reset();
    // Without instructions the text ends at the blank line after the front matter, with no further
    // newline for the missing body.
    EXPECT_EQ(md(off, entry, "s"), "---\nname: Name of s\ndescription: Plain words\n---\n\n");
}

// A value is written plain only if YAML would read it back as the same string. "yes" is quoted
// since YAML 1.1 takes it for a boolean, and the empty text since a bare key would mean null. A
// newline is written as an escape inside the quotes, so "name: injected" stays part of the
// description and does not become a second key.
TEST(RenderSkillMd, DescriptionAndNameQuoting) {
    const SkillsTarget off{"/unused", HostFamily::Hermes, false};
    const struct {
        std::string description;
        std::string written;
    } cases[] = {
        {"Plain words", "Plain words"},
        {"Use for: reviews", R"("Use for: reviews")"},
        {"- starts with a hyphen", R"("- starts with a hyphen")"},
        {"# heading", R"("# heading")"},
        {R"(say "hi": now)", R"("say \"hi\": now")"},
        // Texts the plain or the old quoted form would not carry through unchanged.
        {"two\nlines", R"("two\nlines")"},
        {"tab\there", R"("tab\there")"},
        {R"(a: back\slash)", R"("a: back\\slash")"},
        {" edge blank", R"(" edge blank")"},
        {"yes", R"("yes")"},
        {"[list", R"("[list")"},
        {"", R"("")"},
        {"evil\nname: injected", R"("evil\nname: injected")"},
    };
    for (const auto& c : cases) {
        auto entry = skill("s", c.description, "B");
        EXPECT_EQ(md(off, entry, "s"), "---\nname: Name of s\ndescription: " + c.written + "\n---\n\nB\n")
            << c.description;
    }
    // The name goes through the same quoting: a colon followed by a space would otherwise start a
    // mapping.
    auto entry = skill("s");
    entry.name = identifiers::SkillName::parse("Review: strict").value();
    EXPECT_TRUE(md(off, entry, "s").starts_with("---\nname: \"Review: strict\"\ndescription:"));
}

TEST(RenderSkillMd, KeptFrontMatterAndNameRewrite) {
    const SkillsTarget off{"/unused", HostFamily::Hermes, false};
    const SkillsTarget on{"/unused", HostFamily::OpenCode, true};
    // The text starts with an empty line before the opening marker and is still taken as having
    // front matter. It holds two name lines, one of them indented, to show what the rewrite
    // removes.
    const std::string own = "\n---\nname: Old\ndescription: d\n  name: nested old\nx: 1\n---\nBody";
    const auto entry = skill("My_Skill", "unused", own);
    // Without the rewrite the author's text is kept as it is, leading newline included, and only
    // gains a final newline. The entry's own description is not used.
    EXPECT_EQ(md(off, entry, "My_Skill"), own + "\n");
    // With the rewrite the folder name becomes the first key and both old name lines go, the
    // indented one too. The leading empty line is dropped, and a blank line follows the new name.
    EXPECT_EQ(md(on, entry, "my-skill"), "---\nname: my-skill\n\ndescription: d\nx: 1\n---\nBody\n");
    // Without front matter of its own the generated one carries the folder name.
    EXPECT_EQ(md(on, skill("My_Skill", "d", "B"), "my-skill"), "---\nname: my-skill\ndescription: d\n---\n\nB\n");
    // An opening "---" with no closing one is no front matter.
    EXPECT_EQ(md(off, skill("s", "d", "---\nno end"), "s"), "---\nname: Name of s\ndescription: d\n---\n\n---\nno end\n");
}

// Recomputes the marker's version independently of the writer. The zero byte after each part keeps
// pairs apart: folder "ab" with text "c" would otherwise hash like "a" with "bc". The pairs must
// be given in folder order, and the result is the first 16 hex digits of the digest.
std::string version_of(const std::vector<std::pair<std::string, std::string>>& written) {
    std::string bytes;
    for (const auto& [folder, text] : written) {
        bytes += folder;
        bytes += '\0';
        bytes += text;
        bytes += '\0';
    }
    return sha256_hex(bytes).substr(0, 16);
}

class ManagedSkillsWriter : public ::testing::Test {
protected:
    TempDir temp;
    // The directory is named but not created, so a test can tell from its absence that the writer
    // touched nothing. It is built from temp, which must stay declared before it.
    SkillsTarget target{temp / "skills", HostFamily::Hermes, false};

    ManagedState marker() {
        auto state = read_marker(target.dir);
        EXPECT_TRUE(state.has_value()) << state.error().text();
        return state.value_or(ManagedState{});
    }
};

TEST_F(ManagedSkillsWriter, WritesInFolderOrderAndRecordsMarker) {
    auto other = skill("codex-only");
    other.hosts = {"codex"};
    // The input is deliberately out of order and includes a skill for another host. Files, version
    // and marker ids must come out sorted by folder and without that skill.
    const std::vector<SkillEntry> skills = {skill("zeta", "z", "Z"), other, skill("alpha", "a", "A")};
    ASSERT_TRUE(write_managed_skills(target, skills, {"Main"}).has_value());

    const auto alpha = read_file(target.dir / "alpha" / "SKILL.md");
    const auto zeta = read_file(target.dir / "zeta" / "SKILL.md");
    EXPECT_EQ(alpha, "---\nname: Name of alpha\ndescription: a\n---\n\nA\n");
    EXPECT_FALSE(fs::exists(target.dir / "codex-only"));
    EXPECT_EQ(marker(), (ManagedState{version_of({{"alpha", alpha}, {"zeta", zeta}}), {"alpha", "zeta"}, {"Main"}}));
    const auto json = json::Value::parse(read_file(target.dir / kMarkerName));
    // This compares the text, so the order of the keys counts as well as their values.
    EXPECT_EQ(json.dump(), R"({"version":")" + marker().version + R"(","ids":["alpha","zeta"],"marketplaces":["Main"]})");
}

TEST_F(ManagedSkillsWriter, UnchangedManifestRewritesOnlyTheMarker) {
    const std::vector<SkillEntry> skills = {skill("alpha")};
    ASSERT_TRUE(write_managed_skills(target, skills, {}).has_value());
    const auto file = target.dir / "alpha" / "SKILL.md";
    // Setting the times back an hour makes a rewrite visible even where file times are coarse.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(file, old_time);
    fs::last_write_time(target.dir / kMarkerName, old_time);
    const auto before = read_file(target.dir / kMarkerName);

    ASSERT_TRUE(write_managed_skills(target, skills, {}).has_value());
    EXPECT_EQ(fs::last_write_time(file), old_time);
    // The marker is written again although its bytes are the same, so its time tells when the last
    // sync ran.
    EXPECT_NE(fs::last_write_time(target.dir / kMarkerName), old_time);
    EXPECT_EQ(read_file(target.dir / kMarkerName), before);

    // A SKILL.md the user edited is put back.
    write_file(file, "edited");
    ASSERT_TRUE(write_managed_skills(target, skills, {}).has_value());
    EXPECT_NE(read_file(file), "edited");
}

TEST_F(ManagedSkillsWriter, PrunesOnlyWhatItWrote) {
    ASSERT_TRUE(write_managed_skills(target, std::vector{skill("alpha"), skill("beta")}, {}).has_value());
    // This folder is not in the marker, which is the only thing that sets it apart from a managed
    // one.
    write_file(target.dir / "mine" / "SKILL.md", "user skill");
    write_file(target.dir / "alpha" / "notes.txt", "inside a managed folder");

    ASSERT_TRUE(write_managed_skills(target, std::vector{skill("beta")}, {}).has_value());
    // The program's SKILL.md goes; the user's file in that folder, and so the folder, stay.
    EXPECT_FALSE(fs::exists(target.dir / "alpha" / "SKILL.md"));
    EXPECT_EQ(read_file(target.dir / "alpha" / "notes.txt"), "inside a managed folder");
    EXPECT_TRUE(fs::exists(target.dir / "beta" / "SKILL.md"));
    EXPECT_EQ(read_file(target.dir / "mine" / "SKILL.md"), "user skill");
    // alpha leaves the marker although its folder is still there, so from now on that folder
    // counts as the user's.
    EXPECT_EQ(marker().ids, std::vector<std::string>{"beta"});

    // A folder left empty goes.
    ASSERT_TRUE(remove_managed_skills(target.dir).has_value());
    EXPECT_FALSE(fs::exists(target.dir / "beta"));
    EXPECT_TRUE(fs::exists(target.dir / "alpha" / "notes.txt"));
}

TEST_F(ManagedSkillsWriter, AUsersFolderOfTheSameNameIsNeverAdopted) {
    write_file(target.dir / "deploy" / "SKILL.md", "the user's own deploy skill");
    write_file(target.dir / "deploy" / "run.sh", "#!/bin/sh\n");
    fs::create_directories(temp / "elsewhere");
    // The link stands for a folder kept somewhere else. Writing through it would put a SKILL.md
    // into the linked directory, which is why that directory is checked to be empty afterwards.
    fs::create_directory_symlink(temp / "elsewhere", target.dir / "linked");

    // The folders exist but no marker lists them, so they are skipped and reported by path and
    // display name. The run still succeeds and writes the third skill.
    const auto skipped = write_managed_skills(target, std::vector{skill("deploy"), skill("linked"), skill("fresh")}, {});
    ASSERT_TRUE(skipped.has_value()) << skipped.error().text();
    EXPECT_EQ(*skipped, (std::vector<SkippedSkill>{{target.dir / "deploy", "Name of deploy"},
                                                    {target.dir / "linked", "Name of linked"}}));
    EXPECT_EQ(read_file(target.dir / "deploy" / "SKILL.md"), "the user's own deploy skill");
    EXPECT_TRUE(fs::is_empty(temp / "elsewhere"));
    EXPECT_EQ(marker().ids, std::vector<std::string>{"fresh"});

    // Neither a later run without those skills nor removal touches the user's folders.
    ASSERT_TRUE(write_managed_skills(target, std::vector{skill("fresh")}, {}).has_value());
    ASSERT_TRUE(remove_managed_skills(target.dir).has_value());
    EXPECT_EQ(read_file(target.dir / "deploy" / "SKILL.md"), "the user's own deploy skill");
    EXPECT_EQ(read_file(target.dir / "deploy" / "run.sh"), "#!/bin/sh\n");
    EXPECT_TRUE(fs::is_symlink(target.dir / "linked"));
    EXPECT_FALSE(fs::exists(target.dir / "fresh"));
}

TEST_F(ManagedSkillsWriter, UnsafeMarkerIdsAreNeverRemoved) {
    write_file(temp / "outside" / "keep.txt", "keep");
    write_file(target.dir / ".hidden" / "keep.txt", "keep");
    // Ids read from the marker become paths to delete, so each has to pass the id check first.
    // "../outside" would lead out of the skills directory; "old" is a plain name and is pruned as
    // usual.
    write_file(target.dir / kMarkerName, R"({"version": "", "ids": ["../outside", ".hidden", "..", "old"]})");
    write_file(target.dir / "old" / "SKILL.md", "old");

    ASSERT_TRUE(write_managed_skills(target, std::vector{skill("alpha")}, {}).has_value());
    EXPECT_TRUE(fs::exists(temp / "outside" / "keep.txt"));
    EXPECT_TRUE(fs::exists(target.dir / ".hidden" / "keep.txt"));
    EXPECT_FALSE(fs::exists(target.dir / "old"));

    write_file(target.dir / kMarkerName, R"({"version": "", "ids": ["../outside", "alpha"]})");
    ASSERT_TRUE(remove_managed_skills(target.dir).has_value());
    EXPECT_TRUE(fs::exists(temp / "outside" / "keep.txt"));
    EXPECT_FALSE(fs::exists(target.dir / "alpha"));
    // An unsafe id is passed over but does not keep the marker alive: it goes once the safe
    // entries are removed.
    EXPECT_FALSE(fs::exists(target.dir / kMarkerName));
}

TEST_F(ManagedSkillsWriter, PlanningFailuresWriteNothing) {
    // The valid skill comes first on purpose. That not even the directory exists afterwards shows
    // the whole list is checked before the first write.
    const auto unsafe = write_managed_skills(target, std::vector{skill("alpha"), skill("..x")}, {});
    ASSERT_FALSE(unsafe.has_value());
    EXPECT_EQ(unsafe.error().text(), "unsafe skill id in manifest: ..x");
    EXPECT_FALSE(fs::exists(target.dir));

    // With the rewrite, folders are slugs, and My_Skill and my-skill both become my-skill. Writing
    // them would let one silently replace the other.
    const SkillsTarget on{target.dir, HostFamily::OpenCode, true};
    const auto collision = write_managed_skills(on, std::vector{skill("My_Skill"), skill("my-skill")}, {});
    ASSERT_FALSE(collision.has_value());
    EXPECT_EQ(collision.error().text(), "skills My_Skill and my-skill both map to the folder my-skill; rename one");
    EXPECT_FALSE(fs::exists(target.dir));
    // Without the rewrite the same ids are distinct folders.
    EXPECT_TRUE(write_managed_skills(target, std::vector{skill("My_Skill"), skill("my-skill")}, {}).has_value());
}

TEST_F(ManagedSkillsWriter, CorruptMarkerStopsBeforeRemovingAnything) {
    ASSERT_TRUE(write_managed_skills(target, std::vector{skill("alpha")}, {}).has_value());
    const auto marker_path = target.dir / kMarkerName;
    // Three ways to be corrupt: a repeated key, text that is not JSON, and a missing version. In
    // the first, a parser that keeps the last value would see no ids and forget that alpha is
    // managed.
    for (const auto* corrupt : {R"({"version": "", "ids": ["alpha"], "ids": []})", "not json", R"({"ids": ["alpha"]})"}) {
        write_file(marker_path, corrupt);
        // The empty skill list would normally prune alpha, so the file surviving shows that the
        // marker is read before anything is removed.
        const auto written = write_managed_skills(target, std::vector<SkillEntry>{}, {});
        ASSERT_FALSE(written.has_value()) << corrupt;
        EXPECT_TRUE(written.error().text().starts_with(
            "serialize " + marker_path.string() + " is corrupt; refusing to treat a corrupt sidecar as empty: "))
            << written.error().text();
        const auto removed = remove_managed_skills(target.dir);
        ASSERT_FALSE(removed.has_value()) << corrupt;
        EXPECT_EQ(removed.error().text(), written.error().text());
        EXPECT_TRUE(fs::exists(target.dir / "alpha" / "SKILL.md"));
        // The corrupt marker is left byte for byte, neither repaired nor replaced by an empty one.
        EXPECT_EQ(read_file(marker_path), corrupt);
    }
}

constexpr auto kYamlHidden = "OSTREL_TEST_SKILLS_YAML_HIDDEN";

TEST_F(ManagedSkillsWriter, FrontMatterFailureNamesTheSkillAndWritesNothing) {
    // The test has two roles. With the variable set it makes the real checks; without it, it hands
    // the variable's name to the helper, which is to run them with the YAML library hidden.
    if (std::getenv(kYamlHidden)) {
        auto entry = skill("alpha");
        entry.frontmatter = json::Value::parse(R"({"license": "MIT"})");
        // The plain skill comes first and has no extra front matter. The error names alpha, so
        // only the entry with extra keys needed the library, and the plain one was not written
        // either.
        const auto written = write_managed_skills(target, std::vector{skill("plain"), entry}, {});
        ASSERT_FALSE(written.has_value());
        EXPECT_TRUE(written.error().text().starts_with("render frontmatter for skill alpha: cannot load "))
            << written.error().text();
        EXPECT_FALSE(fs::exists(target.dir));
        return;
    }
    testing::expect_passes_with_libraries_hidden({std::string(yaml::kLibrary)}, kYamlHidden);
}

TEST_F(ManagedSkillsWriter, RemoveWithoutMarkerTouchesNothing) {
    write_file(target.dir / "mine" / "SKILL.md", "user skill");
    ASSERT_TRUE(remove_managed_skills(target.dir).has_value());
    EXPECT_TRUE(fs::exists(target.dir / "mine" / "SKILL.md"));
    // A directory that does not exist is no error, so removal can be repeated.
    EXPECT_TRUE(remove_managed_skills(temp / "absent").has_value());
}

}  // namespace
}  // namespace ostrel::integration::managed_skills
