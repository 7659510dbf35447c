/*
 * Checks reading a plugin's own manifest from its folder, and merging foreign plugins into a
 * user's settings and taking them out again. The reading tests build small folder trees and watch
 * the log, because a bad manifest shows up as an empty result plus one warning. The merging tests
 * work on JSON in memory: apply_foreign_plugins() edits the settings in place and returns a record
 * of what it owns. That record has to be passed to the next call, which otherwise cannot tell the
 * program's entries from the user's.
 */
#include "integration/claude_code_cli/foreign.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::integration::claude_code_cli::foreign {
namespace {

namespace fs = std::filesystem;
using sync::manifest::ManifestExternalMarketplaceSource;
using testing::LogCapture;
using testing::read_file;
using testing::write_file;

constexpr std::string_view kDoesNotParse = "plugin manifest does not parse; its dependencies are not collected";

// The folder is a parameter because a manifest is accepted under two folder names, with and
// without the leading dot.
void write_manifest(const fs::path& root, std::string_view folder, std::string_view text) {
    fs::create_directories(root / folder);
    write_file(root / folder / "plugin.json", text);
}

TEST(FindPluginJson, DotFolderFirstThenThePlainOneOnlyRegularFiles) {
    const testing::TempDir dir;
    const auto both = dir / "both", second = dir / "second", folder = dir / "folder", linked = dir / "linked";
    write_manifest(both, ".claude-plugin", R"({"name": "a"})");
    write_manifest(both, "claude-plugin", R"({"name": "b"})");
    write_manifest(second, "claude-plugin", R"({"name": "b"})");
    // A folder named plugin.json is no manifest, so the search goes on to the second folder.
    fs::create_directories(folder / ".claude-plugin" / "plugin.json");
    write_manifest(folder, "claude-plugin", R"({"name": "b"})");
    fs::create_directories(linked / ".claude-plugin");
    // A link to a regular file counts as a manifest, and the path returned is that of the link,
    // not of its target.
    fs::create_symlink(both / ".claude-plugin" / "plugin.json", linked / ".claude-plugin" / "plugin.json");
    // Here the first folder has a directory in place of the file and there is no second folder to
    // fall back on, so nothing is found.
    fs::create_directories(dir / "none" / ".claude-plugin" / "plugin.json");

    EXPECT_EQ(find_plugin_json(both), both / ".claude-plugin" / "plugin.json");
    EXPECT_EQ(find_plugin_json(second), second / "claude-plugin" / "plugin.json");
    EXPECT_EQ(find_plugin_json(folder), folder / "claude-plugin" / "plugin.json");
    EXPECT_EQ(find_plugin_json(linked), linked / ".claude-plugin" / "plugin.json");
    EXPECT_EQ(find_plugin_json(dir / "none"), std::nullopt);
    EXPECT_EQ(find_plugin_json(dir / "missing"), std::nullopt);
}

// A null is accepted for `author`, `hooks` and `skills` and reads like a missing key. That is not
// so for every key: the cases further down reject a null `description` or `keywords`.
TEST(ReadPluginManifest, NameAloneGivesEmptyDefaults) {
    const testing::TempDir dir;
    write_manifest(dir.path(), ".claude-plugin", R"({"name": "solo", "author": null, "hooks": null, "skills": null})");
    const auto manifest = read_plugin_manifest(dir.path());
    ASSERT_TRUE(manifest);
    PluginManifest expected;
    expected.name = "solo";
    EXPECT_EQ(*manifest, expected);
}

// Unknown keys are passed over, both at the top level and inside `author`, whose `url` leaves no
// trace in the result.
TEST(ReadPluginManifest, ReadsEveryKey) {
    const testing::TempDir dir;
    write_manifest(dir.path(), "claude-plugin", R"({
        "name": "full", "description": "d", "version": "1.2.0",
        "author": {"name": "Ann", "url": "ignored"}, "hooks": "./hooks/hooks.json",
        "keywords": ["k1", "k2"], "installationPreference": "required",
        "skills": ["./skills"], "agents": {"a": 1}, "commands": "./commands", "mcpServers": {},
        "homepage": "h", "repository": "r", "license": "MIT", "category": "c", "unknown": [1],
        "dependencies": ["plain", {"name": "fancy", "marketplace": "public", "version": "^2"}]
    })");
    const auto manifest = read_plugin_manifest(dir.path());
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->description, "d");
    EXPECT_EQ(manifest->version, "1.2.0");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(manifest->author, (ManifestAuthor{"Ann", ""}));
    EXPECT_EQ(manifest->hooks, "./hooks/hooks.json");
    EXPECT_EQ(manifest->keywords, (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(manifest->installation_preference, "required");
    // These four keys are kept as raw JSON, so an array, an object, a string and an empty object
    // all come through unchanged.
    EXPECT_EQ(manifest->skills, json::Value::array({"./skills"}));
    EXPECT_EQ(manifest->agents, (json::Value{{"a", 1}}));
    EXPECT_EQ(manifest->commands, json::Value("./commands"));
    EXPECT_EQ(manifest->mcp_servers, json::Value::object());
    EXPECT_EQ(manifest->license, "MIT");
    EXPECT_EQ(manifest->category, "c");
    using Dependency = sync::manifest::ManifestDependency;
    // A dependency is either a plain name or a detailed object. The detailed members stand in the
    // order name, version, marketplace, which differs from the order in the text above.
    EXPECT_EQ(manifest->dependencies,
              (std::vector<Dependency>{{"plain"}, {Dependency::Detailed{"fancy", "^2", "public"}}}));
}

// Parsing is all or nothing: one bad key, even an optional one, loses the whole manifest. A
// repeated key is an error too and does not silently take the last value.
TEST(ReadPluginManifest, AnyManifestThatDoesNotParseIsNoneWithOneWarning) {
    // An empty `error_part` is found in any text, so for the trailing comma the wording is left
    // open and just the warning itself is required.
    const struct {
        const char* text;
        const char* error_part;
    } cases[] = {
        {R"({"name": "p", "hooks": {"PreToolUse": []}})", "invalid type"},
        {R"({"name": "p", "author": "Ann"})", "invalid type"},
        {R"({"name": "p", "repository": {"url": "x"}})", "invalid type"},
        {R"({"name": "p", "description": null})", "invalid type"},
        {R"({"name": "p", "keywords": null})", "invalid type"},
        {R"({"name": "p", "dependencies": [5]})", "ManifestDependency"},
        {R"({"name": "p", "name": "q"})", "duplicate field `name`"},
        {R"({"description": "no name"})", "missing field `name`"},
        {R"({"name": "p",})", ""},
        {R"(["name"])", "invalid type"},
    };
    for (const auto& c : cases) {
        const testing::TempDir dir;
        write_manifest(dir.path(), ".claude-plugin", c.text);
        // A capture per case, so that the count below covers one read.
        const LogCapture log;
        EXPECT_EQ(read_plugin_manifest(dir.path()), std::nullopt) << c.text;
        const auto warnings = log.with_message(kDoesNotParse);
        ASSERT_EQ(warnings.size(), 1u) << c.text;
        EXPECT_EQ(warnings[0].level, obs::Level::Warn);
        EXPECT_EQ(warnings[0].field("path"), (dir / ".claude-plugin" / "plugin.json").string());
        EXPECT_NE(warnings[0].field("error").value_or("").find(c.error_part), std::string::npos)
            << c.text << ": " << warnings[0].field("error").value_or("");
    }
}

// A folder without a manifest is ordinary, unlike one with a broken manifest, so it must not
// produce a warning.
TEST(ReadPluginManifest, WithoutAManifestIsNoneAndSilent) {
    const testing::TempDir dir;
    const LogCapture log;
    EXPECT_EQ(read_plugin_manifest(dir.path()), std::nullopt);
    EXPECT_TRUE(log.events().empty());
}

TEST(ReadPluginManifest, AnUnreadableManifestIsNoneWithItsWarning) {
    // The test has to start as root, which can switch to another user. Root itself passes over
    // file modes, so the read would succeed if it were not done as that other user.
    OSTREL_REQUIRE_ROOT();
    const testing::TempDir dir;
    write_manifest(dir.path(), ".claude-plugin", R"({"name": "p"})");
    ::chmod((dir / ".claude-plugin" / "plugin.json").c_str(), 0);
    ::chmod(dir.path().c_str(), 0755);
    // The folder was opened to everyone and the file closed, so the failure met here comes from
    // reading the file and not from reaching it.
    testing::run_as_nobody([&] {
        const LogCapture log;
        EXPECT_EQ(read_plugin_manifest(dir.path()), std::nullopt);
        const auto warnings = log.with_message("plugin manifest is unreadable; its dependencies are not collected");
        ASSERT_EQ(warnings.size(), 1u);
        // The first letter is left out so that the match does not depend on its case.
        EXPECT_NE(warnings[0].field("error").value_or("").find("ermission denied"), std::string::npos);
    });
}

// The settings object a user has: own keys and marketplaces beside those the program added
// before (recorded in `previous`).
json::Value user_settings() {
    return json::Value::parse(R"({
        "model": "opus",
        "enabledPlugins": {"mine@public": false, "old-dep@public": true, "kept-dep@public": true,
                           "forced@public": false},
        "extraKnownMarketplaces": {"users-own": {"source": {"source": "github", "repo": "me/own"}},
                                   "old-ext": {"source": {"source": "git", "url": "https://x"}},
                                   "kept-ext": {"source": {"source": "github", "repo": "o/stale"}}}
    })");
}

// The second member names the recorded enables and the third the recorded external marketplaces.
// The remaining members are empty, so there is no earlier user value to restore and taking back
// one of these entries removes it.
const Owned kPrevious{{"org"}, {"old-dep@public", "kept-dep@public"}, {"old-ext", "kept-ext"}, {}, {}, {}};

// Recorded entries that the plan no longer wants go: old-dep@public and old-ext. Those it still
// wants stay or are refreshed, as kept-ext moves from o/stale to o/fresh. forced@public turns from
// false to true although it was the user's, and mine@public, in neither list, is not touched.
TEST(ApplyForeignPlugins, TakesBackOnlyWhatItRecordedAndForcesWhatItWants) {
    auto settings = user_settings();
    const ForeignPlan plan{
        {{"kept-ext", ManifestExternalMarketplaceSource{"github", "o/fresh", std::nullopt, "main"}},
         {"new-ext", ManifestExternalMarketplaceSource{"url", std::nullopt, "https://m.example/market.json", std::nullopt}}},
        {"forced@public", "kept-dep@public", "new-dep@other"}};
    ASSERT_TRUE(apply_foreign_plugins(settings, "/s/settings.json", kPrevious, plan));

    EXPECT_EQ(settings["model"], "opus");
    EXPECT_EQ(settings["enabledPlugins"], json::Value::parse(R"({"mine@public": false, "forced@public": true,
        "kept-dep@public": true, "new-dep@other": true})"));
    // Source fields without a value are left out of the written object and not set to null.
    EXPECT_EQ(settings["extraKnownMarketplaces"], json::Value::parse(R"({
        "users-own": {"source": {"source": "github", "repo": "me/own"}},
        "kept-ext": {"source": {"source": "github", "repo": "o/fresh", "ref": "main"}},
        "new-ext": {"source": {"source": "url", "url": "https://m.example/market.json"}}})"));
}

// kept-dep@public and kept-ext go as well, since the record alone decides what may be removed.
// forced@public is not recorded and keeps its false.
TEST(ApplyForeignPlugins, AnEmptyPlanRemovesEverythingRecordedAndNothingElse) {
    auto settings = user_settings();
    ASSERT_TRUE(apply_foreign_plugins(settings, "/s/settings.json", kPrevious, {}));
    EXPECT_EQ(settings["enabledPlugins"], json::Value::parse(R"({"mine@public": false, "forced@public": false})"));
    EXPECT_EQ(settings["extraKnownMarketplaces"],
              json::Value::parse(R"({"users-own": {"source": {"source": "github", "repo": "me/own"}}})"));

    // No settings at all: both entries appear, empty.
    json::Value empty = json::Value::object();
    ASSERT_TRUE(apply_foreign_plugins(empty, "/s/settings.json", {}, {}));
    EXPECT_EQ(empty, json::Value::parse(R"({"enabledPlugins": {}, "extraKnownMarketplaces": {}})"));
}

TEST(ApplyForeignPlugins, TakingBackPutsTheUsersOwnValuesBackUnlessTheyChangedSince) {
    auto settings = user_settings();
    const ForeignPlan plan{{{"users-own", ManifestExternalMarketplaceSource{"github", "o/org", std::nullopt, std::nullopt}}},
                           {"mine@public", "new@public"}};
    // With an empty record everything already in the settings counts as the user's, so values that
    // get overwritten must be saved.
    const auto first = apply_foreign_plugins(settings, "/s/settings.json", {}, plan);
    ASSERT_TRUE(first);
    EXPECT_EQ(settings["enabledPlugins"]["mine@public"], true);
    // mine@public was false and is saved. new@public did not exist before, so it has no value to
    // put back and is not in the map.
    EXPECT_EQ(first->replaced_enables, (std::map<std::string, json::Value>{{"mine@public", json::Value(false)}}));
    // A later pass with the same plan keeps what the first one replaced, not its own value.
    const auto second = apply_foreign_plugins(settings, "/s/settings.json", *first, plan);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);

    // Two copies are taken back with the same record: one as the program left it, one where the
    // user has since switched new@public off.
    auto switched_off = settings;
    switched_off["enabledPlugins"]["new@public"] = false;
    for (auto* state : {&settings, &switched_off}) ASSERT_TRUE(apply_foreign_plugins(*state, "/s/settings.json", *second, {}));
    // The whole object is compared, so this also covers users-own, whose repository goes from
    // o/org back to me/own.
    EXPECT_EQ(settings, user_settings());
    // The user turned an enable off after it was written: theirs, it stays.
    EXPECT_EQ(switched_off["enabledPlugins"]["new@public"], false);
}

// A value of an unexpected type belongs to someone else, so the update stops and does not replace
// it. In the second case `enabledPlugins` has the right shape, which shows that
// `extraKnownMarketplaces` gets its own check.
TEST(ApplyForeignPlugins, AForeignShapeStopsTheUpdate) {
    const struct {
        const char* settings;
        const char* error;
    } cases[] = {
        {R"({"enabledPlugins": ["a@b"]})",
         "/s/settings.json: `enabledPlugins` is an array, expected an object; not rewriting a foreign value"},
        {R"({"enabledPlugins": {}, "extraKnownMarketplaces": "x"})",
         "/s/settings.json: `extraKnownMarketplaces` is a string, expected an object; not rewriting a foreign value"},
    };
    for (const auto& c : cases) {
        auto settings = json::Value::parse(c.settings);
        const auto applied = apply_foreign_plugins(settings, "/s/settings.json", kPrevious, {{}, {"dep@public"}});
        ASSERT_FALSE(applied) << c.settings;
        EXPECT_EQ(applied.error().name(), "ForeignShape");
        EXPECT_EQ(applied.error().text(), c.error);
    }
    // A refused update leaves the caller's object as it was.
    auto settings = json::Value::parse(R"({"enabledPlugins": 7})");
    ASSERT_FALSE(apply_foreign_plugins(settings, "/s/settings.json", {}, {{}, {"dep@public"}}));
    EXPECT_EQ(settings, json::Value::parse(R"({"enabledPlugins": 7})"));
}

TEST(ApplyForeignPlugins, ASourceThatDoesNotPrintIsASerializeError) {
    json::Value settings = json::Value::object();
    // The bytes ff fe are not valid UTF-8, so the string cannot be printed as JSON.
    const ForeignPlan plan{{{"bad", ManifestExternalMarketplaceSource{"github", "\xff\xfe", std::nullopt, std::nullopt}}},
                           {}};
    const auto applied = apply_foreign_plugins(settings, "/s/settings.json", {}, plan);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().name(), "Serialize");
    // Just the start is compared: it names the marketplace at fault, and what follows is the
    // detail of the failure.
    EXPECT_TRUE(applied.error().text().starts_with("serialize external marketplace bad: ")) << applied.error().text();
}

}  // namespace
}  // namespace ostrel::integration::claude_code_cli::foreign
