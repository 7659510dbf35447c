/*
 * Exercises installing a staged plugin into the plugin cache of a temporary home, and the folder
 * copy on its own. Most tests fill the source folder of a Fixture, install, and read the result at
 * the destination. The installed copy differs from the staged one on purpose: skills meant for
 * other hosts are left out, the manifest and hooks are adjusted, and an .mcp.json pointing at the
 * local proxy is added. The staged side must stay unchanged, since later syncs install from it
 * again. Each Fixture owns its own temporary folder, so tests share no files.
 */
#include "integration/claude_code_cli/bundle.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "install/mdm/policy.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::integration::claude_code_cli::bundle {
namespace {

namespace fs = std::filesystem;
using sync::manifest::SkillEntry;
using testing::LogCapture;
using testing::mode_of;
using testing::read_file;

const auto write_file = testing::write_file_in;

// An unmistakable text, so that searching a written file for it shows whether the secret leaked.
constexpr std::string_view kLoopbackSecret = "canary-loopback-secret-5f1c";
// Must match the logged message exactly, because the manifest test counts records by it.
constexpr std::string_view kNotAnObject = "plugin manifest is not a JSON object; leaving its hooks pointer untouched";

// Builds the entry by parsing JSON, so it goes through the same reader as a manifest. `hosts` is
// pasted in unquoted and must itself be a JSON array, such as `["codex"]` or `[]`. The doubled
// braces are how fmt writes a single one.
SkillEntry skill(std::string_view id, std::string_view hosts) {
    auto entry = json::read_text<SkillEntry>(fmt::format(
        R"({{"id": "{}", "name": "{}", "description": "d", "file_path": "skills/{}/SKILL.md", "sha256": "{}", "hosts": {}}})",
        id, id, id, std::string(64, 'a'), hosts));
    EXPECT_TRUE(entry) << entry.error().text();
    return std::move(*entry);
}

struct Fixture {
    Fixture() {
        // HOME is the only variable, so nothing from the real environment reaches the install.
        env = platform::Environment(
            std::map<std::string, std::string, std::less<>>{{"HOME", (dir / "home").string()}});
        context.endpoint.port = 48301;
        context.endpoint.secret = std::string(kLoopbackSecret);
        // Only the source is created. An install therefore also works with an empty plugin, and
        // has to make the destination and the folders above it.
        fs::create_directories(source);
    }
    // Returns the result as it is, for tests that expect a failure.
    std::expected<void, sync::ApplyError> install(std::vector<std::string> ids = {},
                                                  std::vector<SkillEntry> skills = {}) const {
        return install_bundle(context, source, destination, ids, skills, env);
    }
    // For installs that must succeed. The assertion records the failure but leaves only this
    // helper, not the test.
    void installs(std::vector<std::string> ids = {}, std::vector<SkillEntry> skills = {}) const {
        const auto installed = install(std::move(ids), std::move(skills));
        ASSERT_TRUE(installed) << installed.error().text();
    }

    // Must stay above `source` and `destination`: members are initialised in order of declaration,
    // and both paths are built from it.
    testing::TempDir dir;
    platform::Environment env;
    sync::ApplyContext context;
    fs::path source = dir / "staged" / "plug";
    fs::path destination = dir / "home" / ".claude" / "plugins" / "cache" / "plug";
};

TEST(InstallBundle, MirrorsTheStagedPluginAndReplacesWhatWasThere) {
    Fixture f;
    write_file(f.source / "commands" / "run.md", "# run");
    write_file(f.source / "skills" / "lint" / "SKILL.md", "lint");
    // Left from an earlier install and absent from the source. It must go, so the new copy is not
    // merged into the old one.
    write_file(f.destination / "stale.txt", "old");
    f.installs();
    EXPECT_EQ(read_file(f.destination / "commands" / "run.md"), "# run");
    EXPECT_EQ(read_file(f.destination / "skills" / "lint" / "SKILL.md"), "lint");
    EXPECT_FALSE(fs::exists(f.destination / "stale.txt"));
}

TEST(InstallBundle, ADestinationThatIsALinkIsUnlinkedNotFollowed) {
    Fixture f;
    write_file(f.source / "a.txt", "a");
    const auto elsewhere = f.dir / "elsewhere";
    write_file(elsewhere / "keep.txt", "keep");
    fs::create_directories(f.destination.parent_path());
    // The install has to replace the link itself. Clearing the destination through it would delete
    // keep.txt, and copying through it would put a.txt in the other folder.
    fs::create_directory_symlink(elsewhere, f.destination);
    f.installs();
    EXPECT_FALSE(fs::is_symlink(f.destination));
    EXPECT_EQ(read_file(f.destination / "a.txt"), "a");
    EXPECT_EQ(read_file(elsewhere / "keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(elsewhere / "a.txt"));
}

TEST(InstallBundle, SkillsKeptFromClaudeCodeAreRemoved) {
    Fixture f;
    write_file(f.source / "skills" / "code-review" / "SKILL.md", "review");
    write_file(f.source / "skills" / "lint" / "SKILL.md", "lint");
    // A plain file under skills/ whose name matches a skill is to be removed just like a folder.
    write_file(f.source / "skills" / "notes-app", "a file named like a skill");

    // Ids use underscores and the folders use hyphens, so `code_review` has to match
    // `code-review`. `lint` names claude-code as its host and stays.
    f.installs({}, {skill("code_review", R"(["codex"])"), skill("notes_app", R"(["opencode"])"),
                               skill("lint", R"(["claude-code"])")});
    EXPECT_FALSE(fs::exists(f.destination / "skills" / "code-review"));
    EXPECT_FALSE(fs::exists(f.destination / "skills" / "notes-app"));
    EXPECT_TRUE(fs::exists(f.destination / "skills" / "lint" / "SKILL.md"));
    // An empty host list targets every host.
    f.installs({}, {skill("code_review", "[]")});
    // The skill is back because each install starts again from the staged copy, where it was not
    // deleted.
    EXPECT_TRUE(fs::exists(f.destination / "skills" / "code-review" / "SKILL.md"));
    // No skills folder at all is fine.
    fs::remove_all(f.source / "skills");
    f.installs({}, {skill("code_review", R"(["codex"])")});
}

TEST(InstallBundle, OnlyTheStandardHooksPointerIsDropped) {
    struct Case {
        std::string_view manifest;
        std::optional<std::string_view> rewritten;  // none: left byte for byte
        bool warns = false;
    };
    // Only a string naming the standard file counts, with or without the leading `./`; another
    // path or an inline object stays. Dropping the key rewrites the file with two-space
    // indentation, so a manifest with no other key becomes `{}`.
    const Case cases[] = {
        {R"({"name":"plug","hooks":"./hooks/hooks.json","version":"1.0.0"})",
         "{\n  \"name\": \"plug\",\n  \"version\": \"1.0.0\"\n}"},
        {R"({"hooks": "hooks/hooks.json"})", "{}"},
        {R"({"name": "plug", "hooks": "./other/hooks.json"})", std::nullopt},
        {R"({"name": "plug", "hooks": {"Stop": []}})", std::nullopt},
        {R"({"name": "plug"})", std::nullopt},
        {R"(["hooks", "./hooks/hooks.json"])", std::nullopt, true},
        {"hooks: ./hooks/hooks.json", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        Fixture f;
        write_file(f.source / ".claude-plugin" / "plugin.json", c.manifest);
        // Created before the install, so that its warnings are captured.
        const LogCapture logs;
        f.installs();
        // Rows without a rewritten text expect the original back unchanged, spacing included,
        // which shows the file was not parsed and written out again.
        EXPECT_EQ(read_file(f.destination / ".claude-plugin" / "plugin.json"), c.rewritten.value_or(c.manifest));
        EXPECT_EQ(logs.with_message(kNotAnObject).size(), c.warns ? 1u : 0u);
        EXPECT_EQ(read_file(f.source / ".claude-plugin" / "plugin.json"), c.manifest);
    }
}

TEST(InstallBundle, HooksAreStampedForClaudeCodeAndKeptPrivate) {
    Fixture f;
    // The staged hook already carries a device credential and an Authorization header, so the test
    // can see what happens to credentials that were there before.
    write_file(f.source / "hooks" / "hooks.json", R"({"hooks": {"Stop": [{"matcher": "", "hooks": [
        {"type": "http", "url": "http://127.0.0.1:48301/hooks/x", "timeout": 5, "allowedEnvVars": [],
         "headers": {"x-nimbrel-device-credential": "canary-device", "Authorization": "Bearer hook"}}]}]}})");
    f.installs();
    const auto stamped = read_file(f.destination / "hooks" / "hooks.json");
    EXPECT_NE(stamped.find(R"("x-nimbrel-host": "claude-code")"), std::string::npos) << stamped;
    EXPECT_EQ(stamped.find("canary-device"), std::string::npos) << stamped;
    // Readable and writable by the owner alone.
    EXPECT_EQ(mode_of(f.destination / "hooks" / "hooks.json"), 0600);
    // The staged copy is the next sync's source and stays as it was.
    EXPECT_NE(read_file(f.source / "hooks" / "hooks.json").find("canary-device"), std::string::npos);

    // A hook of type command is not accepted. The install fails instead of leaving the hook out,
    // and the error names the file at the destination.
    write_file(f.source / "hooks" / "hooks.json",
               R"({"hooks": {"Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "x"}]}]}})");
    const auto broken = f.install();
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().text().starts_with(
        "io error in parse " + (f.destination / "hooks" / "hooks.json").string() + ": "))
        << broken.error().text();
}

TEST(InstallBundle, McpFileReachesEachServerThroughTheProxyWithTheHostToken) {
    Fixture f;
    f.installs();
    // With no servers the file is still written, holding an empty object.
    EXPECT_EQ(read_file(f.destination / ".mcp.json"), "{\n  \"mcpServers\": {}\n}");

    f.installs({"Issue Tracker", "docs"});
    // The expected header is derived from the same secret, host and environment that the install
    // is given.
    const auto bearer = reapply::host_bearer_header(f.context.endpoint.secret, models::HostKind::ClaudeCode, f.env);
    ASSERT_TRUE(bearer);
    const auto text = read_file(f.destination / ".mcp.json");
    const auto file = json::parse(text);
    ASSERT_TRUE(file);
    json::Value expected = json::Value::object();
    for (const auto& id : {std::string("Issue Tracker"), std::string("docs")}) {
        // The slug serves both as the server's key and as the last part of its URL, so the two
        // must agree. An id with a space, like the first one, shows that the raw id is not used.
        const auto slug = install::mdm::policy::mcp_server_slug(id);
        expected[slug] = json::Value::object();
        expected[slug]["type"] = "http";
        expected[slug]["url"] = "http://127.0.0.1:48301/mcp/" + slug;
        expected[slug]["headers"] = json::Value::object();
        expected[slug]["headers"]["Authorization"] = *bearer;
    }
    // The whole object is compared, so an extra server or an extra field would fail as well.
    EXPECT_EQ((*file)["mcpServers"], expected) << text;
    // The host token is scoped; the loopback secret itself never lands in the file.
    EXPECT_EQ(text.find(kLoopbackSecret), std::string::npos) << text;
    EXPECT_TRUE(bearer->starts_with("Bearer "));
}

TEST(MirrorTree, LinksAreFollowedOnlyInsideThePluginAndNeverInCircles) {
    const testing::TempDir dir;
    const auto source = dir / "src", destination = dir / "dst", outside = dir / "outside";
    write_file(source / "shared" / "a.txt", "a");
    write_file(source / "file.txt", "f");
    write_file(outside / "secret.txt", "outside");
    fs::create_directory_symlink(source / "shared", source / "alias");   // inside: copied as a folder
    fs::create_directory_symlink(source, source / "shared" / "loop");    // cycle back to the root
    fs::create_directory_symlink(outside, source / "escape");            // leads out of the plugin
    fs::create_symlink(outside / "secret.txt", source / "secret-link");  // a file outside too
    fs::create_symlink(source / "file.txt", source / "file-link");       // a file inside
    fs::create_symlink(source / "missing", source / "dangling");
    // Two links to one folder: copied once, whichever comes first.
    write_file(source / "deep" / "b.txt", "b");
    fs::create_directory_symlink(source / "deep", source / "twice-1");
    fs::create_directory_symlink(source / "deep", source / "twice-2");

    const LogCapture logs;
    ASSERT_TRUE(mirror_tree(source, destination));
    EXPECT_EQ(read_file(destination / "shared" / "a.txt"), "a");
    // The link becomes a real folder with its own copy of the files, so the installed plugin does
    // not depend on the staged one.
    EXPECT_FALSE(fs::is_symlink(destination / "alias"));
    EXPECT_EQ(read_file(destination / "alias" / "a.txt"), "a");
    EXPECT_EQ(read_file(destination / "file-link"), "f");
    EXPECT_FALSE(fs::is_symlink(destination / "file-link"));
    // symlink_status looks at the link itself. Plain exists() follows it and would report a copied
    // dangling link as absent, hiding the mistake.
    for (const auto* skipped : {"escape", "secret-link", "dangling"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(destination / skipped))) << skipped;
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination / "shared" / "loop")));
    EXPECT_EQ(read_file(destination / "deep" / "b.txt"), "b");
    // Comparing two booleans with `!=` holds when exactly one is true, so the test does not depend
    // on the order in which the folder is read.
    EXPECT_NE(fs::exists(destination / "twice-1" / "b.txt"), fs::exists(destination / "twice-2" / "b.txt"));
    // Only the link with no target is logged with this message; those leading outside are skipped
    // without adding to the count.
    EXPECT_EQ(logs.with_message("skipped a dangling symlink while mirroring").size(), 1u);
}

TEST(MirrorTree, AMissingSourceFails) {
    const testing::TempDir dir;
    // A source that is not there is an error, so it cannot be taken for a plugin with no files.
    const auto mirrored = mirror_tree(dir / "none", dir / "dst");
    ASSERT_FALSE(mirrored);
    EXPECT_TRUE(mirrored.error().text().starts_with("io error in read dir " + (dir / "none").string() + ": "))
        << mirrored.error().text();
}

}  // namespace
}  // namespace ostrel::integration::claude_code_cli::bundle
