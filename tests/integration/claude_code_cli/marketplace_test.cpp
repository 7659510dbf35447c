/*
 * Exercises the marketplace functions on real files in temporary folders and checks what is left
 * on disk, which errors come back and which keys survive. A typical test builds a temporary home,
 * writes a catalogue, settings or sidecar file by hand, makes one call and reads the file back.
 * Where a function must leave a file alone, the raw text is compared instead of the parsed JSON,
 * so that a rewrite with equal content would also show. The tests share only constants and small
 * builders, so they can run in any order.
 */
#include "integration/claude_code_cli/marketplace.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "brand.hpp"
#include "integration/claude_code_cli.hpp"
#include "json/host_object.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::integration::claude_code_cli::marketplace {
namespace {

namespace fs = std::filesystem;
using sync::manifest::ManifestExternalMarketplaceSource;
using sync::manifest::ManifestExternalPluginSource;
using testing::LogCapture;
using testing::read_file;
using testing::write_file;
using Strings = std::vector<std::string>;

// An environment without HOME or CLAUDE_CONFIG_DIR: Claude Code's folder has no location.
const platform::Environment kNoHome{std::map<std::string, std::string, std::less<>>{}};

// The functions take the time of issue as an argument, so a fixed value lets the written
// timestamps be compared exactly.
constexpr std::string_view kIssued = "2026-03-01T07:30:00+00:00";

// Comparing parsed values keeps a test independent of whitespace in the file. Tests that must
// prove a file was not rewritten use `read_file` instead.
json::Value read_json(const fs::path& path) { return json::Value::parse(read_file(path)); }

// Creates `root` as well if it is missing, so a plugin folder comes into being together with its
// manifest.
void write_manifest_file(const fs::path& root, std::string_view text) {
    fs::create_directories(root / ".claude-plugin");
    write_file(root / ".claude-plugin" / "plugin.json", text);
}

// A temporary HOME, with Claude Code's folder there or (with `config_dir`) where
// CLAUDE_CONFIG_DIR says.
struct Home {
    // Only the folders exist after construction. The settings and catalogue files are absent until
    // a test writes them, which is how the missing-file cases are set up.
    explicit Home(bool config_dir = false) {
        std::map<std::string, std::string, std::less<>> vars{{"HOME", (dir / "home").string()}};
        // HOME stays set in this mode, so a passing test also shows that CLAUDE_CONFIG_DIR wins
        // over it.
        if (config_dir) vars["CLAUDE_CONFIG_DIR"] = (dir / "elsewhere" / "claude").string();
        env = platform::Environment(std::move(vars));
        // Worked out here by hand and not through `plugins_dir`, so that the expected paths do not
        // depend on the code under test.
        claude = config_dir ? dir / "elsewhere" / "claude" : dir / "home" / ".claude";
        plugins = claude / "plugins";
        fs::create_directories(plugins);
    }
    fs::path settings() const { return claude / "settings.json"; }

    testing::TempDir dir;
    platform::Environment env;
    fs::path claude;
    fs::path plugins;
};

// The id is taken unchecked, which lets tests pass one such as "../escape". Fields not set here
// keep their defaults.
MarketplacePlan plan(std::string id, std::vector<ManifestExternalPlugin> external = {}) {
    MarketplacePlan plan;
    plan.id = std::move(id);
    plan.name = "Org tools";
    plan.external_plugins = std::move(external);
    return plan;
}

// The empty optionals must leave no key in the JSON, while the plain `false` must appear as
// "strict": false. The render test below checks both.
ManifestExternalPlugin external_plugin(std::string name) {
    return ManifestExternalPlugin{std::move(name),
                                  ManifestExternalPluginSource{"github", "o/r", std::nullopt, std::nullopt, "v1", std::nullopt},
                                  "outside", std::nullopt, false, std::nullopt};
}

TEST(PluginPaths, FollowTheConfigFolder) {
    const Home home, moved(true);
    EXPECT_EQ(plugins_dir(home.env), home.dir / "home" / ".claude" / "plugins");
    EXPECT_EQ(plugins_dir(moved.env), moved.dir / "elsewhere" / "claude" / "plugins");
    // Without a home the answer is none, not a path relative to the working directory.
    EXPECT_EQ(plugins_dir(kNoHome), std::nullopt);

    // From here on the functions only join names, so "/p" need not exist.
    const fs::path plugins = "/p";
    EXPECT_EQ(marketplace_dir(plugins, "org"), "/p/marketplaces/org");
    EXPECT_EQ(marketplace_cache_dir(plugins, "org"), "/p/cache/org");
    // The last component is the fixed word "current", not the plugin's version, so the install
    // path stays the same across updates.
    EXPECT_EQ(plugin_cache_dir(plugins, "org", "lint"), "/p/cache/org/lint/current");
    EXPECT_EQ(marketplace_file(plugins, "org"), "/p/marketplaces/org/.claude-plugin/marketplace.json");
    EXPECT_EQ(plugin_key("lint", "org"), "lint@org");
}

// An id is used as a folder name under both `marketplaces` and `cache`, so it has to be exactly
// one path component. Dots are refused only when they are the whole name: ".org" and "a..b" pass,
// "." and ".." do not.
TEST(MarketplaceIds, OnlySingleComponentsAreSafe) {
    for (const std::string_view id : {"org", "org-tools_2", ".org", "a..b", "…"}) EXPECT_TRUE(is_safe_marketplace_id(id)) << id;
    // The explicit length 3 keeps the NUL inside the view. Built from the bare literal, the view
    // would end at the NUL and test the acceptable id "a".
    const std::string_view unsafe[] = {"", ".", "..", "a/b", "../x", "a\\b", std::string_view("a\0b", 3)};
    for (const auto id : unsafe)
        EXPECT_FALSE(is_safe_marketplace_id(id)) << id;
}

TEST(RenderMarketplaceJson, EntriesInOrderThenTheExternalPluginsAsGiven) {
    const auto& brand = brand::current();
    // "b" is given before "a" so that sorted output would fail the comparison. The empty
    // description of "a" must still be printed as an empty string.
    auto value = render_marketplace_json("org", "Org tools", "42", {{"b", "second", "1.0"}, {"a", "", "2.0"}}, {});
    // Appending works on the rendered value in place, so the external plugin lands behind the
    // marketplace's own two.
    ASSERT_TRUE(append_external_plugins(value, {external_plugin("ext")}));
    const json::Value expected = {
        {"$schema", kMarketplaceSchema},
        {"name", "org"},
        {"description", "Org tools"},
        {"owner", {{"name", brand.company}, {"email", brand.contact_email}}},
        {"metadata", {{"version", "42"}, {"pluginRoot", "./plugins"}}},
        {"plugins",
         json::Value::array({
             {{"name", "b"}, {"source", "./plugins/b"}, {"description", "second"}, {"version", "1.0"}},
             {{"name", "a"}, {"source", "./plugins/a"}, {"description", ""}, {"version", "2.0"}},
             json::Value::parse(R"({"name": "ext", "source": {"source": "github", "repo": "o/r", "ref": "v1"},
                                    "description": "outside", "strict": false})"),
         })},
    };
    EXPECT_EQ(value, expected) << value.dump(2);

    const auto allowing = render_marketplace_json("org", "Org tools", "42", {}, {"public", "partner"});
    // The allowances come last, after "plugins".
    EXPECT_EQ(std::prev(allowing.end()).key(), "allowCrossMarketplaceDependenciesOn");
    // `back()` reads the allowances because the check above has shown that their key is the last
    // one.
    EXPECT_EQ(allowing.back(), json::Value::array({"public", "partner"}));
    // `value` was rendered with an empty allowance list, which must give no key at all and not an
    // empty array.
    EXPECT_FALSE(value.contains("allowCrossMarketplaceDependenciesOn"));
}

TEST(RenderMarketplaceJson, AnExternalPluginThatDoesNotPrintIsNamed) {
    auto value = render_marketplace_json("org", "Org tools", "42", {}, {});
    // The byte \xc3 opens a two-byte UTF-8 sequence that never finishes, so the name cannot be
    // serialized. A good plugin stands before it to show that the error names the one that failed,
    // not the first in the list.
    const auto appended = append_external_plugins(value, {external_plugin("ok"), external_plugin("bad\xc3")});
    ASSERT_FALSE(appended);
    EXPECT_TRUE(appended.error().text().starts_with("serialize pass-through plugin bad\xc3: ")) << appended.error().text();
}

TEST(KnownMarketplaces, SetsItsEntryAndKeepsTheOthers) {
    const Home home;
    const auto path = home.plugins / "known_marketplaces.json";
    // "extra" stands for data this program does not know and must carry over. "stale" shows that
    // the entry for "org" is replaced whole and not merged.
    write_file(path, R"({"public": {"source": {"source": "github", "repo": "x/y"}, "extra": [1, 2]},
                        "org": {"stale": true}})");
    ASSERT_TRUE(update_known_marketplaces(home.plugins, plan("org"), kIssued));
    // The same folder is expected twice, as the path of the directory source and as the install
    // location.
    const auto folder = (home.plugins / "marketplaces" / "org").string();
    EXPECT_EQ(read_json(path), json::Value::parse(R"({"public": {"source": {"source": "github", "repo": "x/y"},
        "extra": [1, 2]}, "org": {"source": {"source": "directory", "path": ")" + folder +
                                                  R"("}, "installLocation": ")" + folder +
                                                  R"(", "lastUpdated": "2026-03-01T07:30:00+00:00"}})"));
}

// Each call gets the bad name through a different argument, and the two checks at the end cover
// them all: one early write by any call would leave a file behind.
TEST(CatalogueUpdates, RefuseAnUnsafeIdBeforeWritingAnything) {
    const Home home;
    auto bad = plan("../escape");
    const auto known = update_known_marketplaces(home.plugins, bad, kIssued);
    ASSERT_FALSE(known);
    EXPECT_EQ(known.error().text(), "unsafe path in manifest: ../escape");
    const auto installed = update_installed_plugins(home.plugins, bad, {}, {}, "1", kIssued);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().name(), "UnsafePath");
    // The marketplace id is fine here and "ok" comes before the bad plugin, so the whole list has
    // to be checked before the first entry is written.
    const auto plugin = update_installed_plugins(home.plugins, plan("org"), {}, {"ok", "../../x"}, "1", kIssued);
    ASSERT_FALSE(plugin);
    EXPECT_EQ(plugin.error().text(), "unsafe plugin id in manifest: ../../x");
    const auto settings = update_settings({{"a/b", {"p"}}}, {}, {}, {}, home.env);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().name(), "UnsafePath");
    // Joined as a folder name, ".." would make `marketplaces/..` mean the catalogue folder itself,
    // and the removal would take everything in it.
    const auto removed = remove_marketplace(home.plugins / "marketplaces" / "x", "..");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().name(), "UnsafePath");
    EXPECT_TRUE(testing::names_in(home.plugins).empty());
    EXPECT_FALSE(fs::exists(home.settings()));
}

TEST(InstalledPlugins, OneUserEntryPerPluginAndStaleKeysOfThisMarketplaceGo) {
    const Home home;
    const auto path = home.plugins / "installed_plugins.json";
    // Each key is one case. "gone@org" is in neither list below and goes; "ext@org" is in the
    // first list only and keeps its value; "mine@public" belongs to another marketplace; "a@org"
    // holds a string and is replaced by a proper entry.
    write_file(path, R"({"version": 1, "plugins": {"gone@org": [], "ext@org": ["kept"], "mine@public": [{"scope": "user"}],
                         "a@org": "replaced"}})");
    // The first list says which keys of this marketplace may stay, the second which plugins get a
    // fresh entry. "ext" is only in the first, so it is neither removed nor written.
    ASSERT_TRUE(update_installed_plugins(home.plugins, plan("org"), {"a", "b", "ext"}, {"a", "b"}, "42", kIssued));
    // Builds the expected entry for one plugin; both timestamps are the issue time passed to the
    // call.
    const auto entry = [&](std::string_view plugin) {
        return json::Value::array({{{"scope", "user"},
                                    {"installPath", (home.plugins / "cache" / "org" / plugin / "current").string()},
                                    {"version", "42"},
                                    {"installedAt", kIssued},
                                    {"lastUpdated", kIssued}}});
    };
    const auto file = read_json(path);
    // The version already in the file is kept, even though a new file starts at 2, as the last
    // check of this test shows.
    EXPECT_EQ(file["version"], 1);
    EXPECT_TRUE(json::same_content(file["plugins"], json::Value{{"ext@org", {"kept"}},
                                                                 {"mine@public", {{{"scope", "user"}}}},
                                                                 {"a@org", entry("a")},
                                                                 {"b@org", entry("b")}}))
        << file.dump(2);

    // With no file to start from, the update creates one with version 2 and just the new entry.
    fs::remove(path);
    ASSERT_TRUE(update_installed_plugins(home.plugins, plan("org"), {"a"}, {"a"}, "42", kIssued));
    EXPECT_EQ(read_json(path), (json::Value{{"version", 2}, {"plugins", {{"a@org", entry("a")}}}}));
}

TEST(InstalledPlugins, AForeignPluginsValueLeavesTheFileAlone) {
    const Home home;
    const auto path = home.plugins / "installed_plugins.json";
    // The root is a valid object, so the refusal has to come from looking at the type of `plugins`
    // itself.
    write_file(path, R"({"plugins": 5})");
    const auto updated = update_installed_plugins(home.plugins, plan("org"), {"a"}, {"a"}, "42", kIssued);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().text(),
              path.string() + ": `plugins` is a number, expected an object; not rewriting a foreign value");
    EXPECT_EQ(read_file(path), R"({"plugins": 5})");
}

TEST(RemoveStalePluginKeys, OnlyThisMarketplacesKeysOutsideTheKeepList) {
    // A key belongs to the marketplace after its last "@". So "b@org@other" is a plugin of
    // "other", "org@x" merely has a plugin called "org", and "a@org2" only begins like a match.
    const Strings others = {"x@other", "org@x", "a@org2", "b@org@other"};
    // By the same rule "b@x@org" is plugin "b@x" of "org", and the keep list has to name it that
    // way. A kept name without a key, such as "unused", has no effect.
    const struct {
        Strings keep;
        Strings removed;
    } cases[] = {
        {{}, {"a@org", "c@org", "b@x@org"}},
        {{"a", "b@x"}, {"c@org"}},
        {{"a", "c", "b@x", "unused"}, {}},
    };
    for (const auto& c : cases) {
        auto object = json::Value::object();
        for (const auto* key : {"a@org", "x@other", "c@org", "org@x", "b@x@org", "a@org2", "b@org@other"})
            object[key] = false;
        // The result tells whether anything was erased. The third case keeps all three "org" keys,
        // so it must be false.
        EXPECT_EQ(remove_stale_plugin_keys(object, "org", c.keep), !c.removed.empty());
        for (const auto& key : c.removed) EXPECT_FALSE(object.contains(key)) << key;
        for (const auto& key : others) EXPECT_TRUE(object.contains(key)) << key;
        // The count catches a removal that no list mentions: of 7 keys, the three cases leave 4, 6
        // and 7.
        EXPECT_EQ(object.size(), 7u - c.removed.size());
    }
}

TEST(UpdateSettings, OwnKeysFollowThePlanAndNothingElseMoves) {
    // Runs once per location of the config folder, so both the settings file and the directory
    // source must follow CLAUDE_CONFIG_DIR.
    for (const bool config_dir : {false, true}) {
        const Home home(config_dir);
        // "a@org" must turn true because it is in the plan. "stale@org" and "x@dropped" must go,
        // the one for lack of a plugin in the plan, the other with its marketplace. "y@orgs"
        // guards against matching "org" by prefix.
        write_file(home.settings(), R"({"apiKeyHelper": "h",
            "enabledPlugins": {"a@org": false, "stale@org": false, "mine@public": false, "x@dropped": true,
                               "dep@public": true, "y@orgs": true},
            "extraKnownMarketplaces": {"dropped": {"source": {"source": "directory", "path": "/old"}},
                                       "users": {"source": {"source": "github", "repo": "me/m"}}}})");
        ::chmod(home.settings().c_str(), 0644);
        // This is the record of the previous run. "dep@public" is in it and no longer asked for,
        // so it is taken back; "mine@public" is from the same marketplace but not recorded, so it
        // counts as the user's and stays false.
        const Owned previous{{"org", "dropped"}, {"dep@public"}, {}, {}, {}, {}};
        // Foreign entries are added beside the program's own: a source for "ext" and the enabled
        // key "tool@ext".
        const ForeignPlan foreign{{{"ext", ManifestExternalMarketplaceSource{"github", "o/ext", std::nullopt, std::nullopt}}},
                                  {"tool@ext"}};
        ASSERT_TRUE(update_settings({{"org", {"a", "b"}}}, {"dropped"}, previous, foreign, home.env));

        const auto settings = read_json(home.settings());
        EXPECT_EQ(settings["apiKeyHelper"], "h");
        EXPECT_TRUE(json::same_content(settings["enabledPlugins"],
                                       json::Value::parse(R"({"a@org": true, "b@org": true, "mine@public": false,
                                           "y@orgs": true, "tool@ext": true})")))
            << settings.dump(2);
        const auto folder = (home.plugins / "marketplaces" / "org").string();
        EXPECT_TRUE(json::same_content(
            settings["extraKnownMarketplaces"],
            json::Value::parse(R"({"users": {"source": {"source": "github", "repo": "me/m"}},
                "ext": {"source": {"source": "github", "repo": "o/ext"}},
                "org": {"source": {"source": "directory", "path": ")" + folder + R"("}}})")))
            << settings.dump(2);
        // It holds no secret: the user's mode stays.
        EXPECT_EQ(testing::mode_of(home.settings()), 0644u);
    }
}

TEST(UpdateSettings, AFileThatGainsNothingIsNotRewritten) {
    const Home home;
    // The uneven spacing would not survive being parsed and printed again, so equal text proves
    // that the file was not written.
    const std::string text = "{\"model\":  \"opus\" , \"enabledPlugins\": {\"mine@public\": true}}";
    write_file(home.settings(), text);
    // "org" has no plugins here, yet its marketplace still needs a source entry, and that alone is
    // a change.
    ASSERT_TRUE(update_settings({{"org", {}}}, {}, {}, {}, home.env));
    // The directory source is new, so this one is written...
    EXPECT_NE(read_file(home.settings()), text);

    write_file(home.settings(), text);
    // ...but nothing installed and nothing to take back leaves it byte for byte.
    ASSERT_TRUE(update_settings({}, {"gone"}, {}, {}, home.env));
    EXPECT_EQ(read_file(home.settings()), text);

    // No settings file and nothing to add: none is created.
    fs::remove(home.settings());
    ASSERT_TRUE(update_settings({}, {}, {}, {}, home.env));
    EXPECT_FALSE(fs::exists(home.settings()));

    // No home at all: nothing to do.
    EXPECT_TRUE(update_settings({{"org", {"a"}}}, {}, {}, {}, kNoHome));
}

TEST(UpdateSettings, ReadsAByteOrderMarkAndRefusesAnArray) {
    const Home home;
    // The three leading bytes are the UTF-8 byte order mark, which some editors put in front. The
    // key behind it must still be found and changed from false to true.
    write_file(home.settings(), "\xEF\xBB\xBF{\"enabledPlugins\": {\"a@org\": false}}");
    ASSERT_TRUE(update_settings({{"org", {"a"}}}, {}, {}, {}, home.env));
    EXPECT_EQ(read_json(home.settings())["enabledPlugins"], (json::Value{{"a@org", true}}));

    // An array is valid JSON, but there is nowhere in it to put the keys, and replacing it would
    // lose the user's content.
    write_file(home.settings(), "[1]");
    const auto refused = update_settings({{"org", {"a"}}}, {}, {}, {}, home.env);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "io error in " + home.settings().string() +
                                          " is not a JSON object; refusing to overwrite: unexpected JSON root");
    EXPECT_EQ(read_file(home.settings()), "[1]");

    // Here the root is an object and only the nested value has the wrong type, which gives a
    // different error but must leave the file just as untouched.
    write_file(home.settings(), R"({"enabledPlugins": []})");
    const auto shape = update_settings({{"org", {"a"}}}, {}, {}, {}, home.env);
    ASSERT_FALSE(shape);
    EXPECT_EQ(shape.error().name(), "ForeignShape");
    EXPECT_EQ(read_file(home.settings()), R"({"enabledPlugins": []})");
}

TEST(Sidecar, ReadsAsTheProgramWroteItAndRefusesACorruptOne) {
    const testing::TempDir dir;
    const auto path = dir / ".nimbrel-marketplaces.json";
    // Must exist before the first read, because the warnings are counted at the end of the test.
    const LogCapture log;
    // A missing sidecar is a success with nothing owned, unlike the empty file among the cases
    // below, which counts as corrupt.
    EXPECT_EQ(read_sidecar(dir.path()), Owned{});

    // `marketplaces` is required, the other lists may be missing, and unknown keys are ignored. A
    // repeated key is corrupt here, whereas `read_object_file` lets the last one win.
    const struct {
        const char* text;
        std::optional<Owned> owned;  // none: corrupt
    } cases[] = {
        {R"({"marketplaces": ["org"], "other": 1})", Owned{{"org"}, {}, {}, {}, {}, {}}},
        {R"({"marketplaces": ["a", "b"], "dependency_keys": ["d@p"], "external_marketplaces": ["e"]})",
         Owned{{"a", "b"}, {"d@p"}, {"e"}, {}, {}, {}}},
        {R"({"marketplaces": ["org", "..", "../../home", "a/b", "", "ok"]})", Owned{{"org", "ok"}, {}, {}, {}, {}, {}}},
        {R"({"dependency_keys": ["d@p"]})", std::nullopt},
        {R"({"marketplaces": ["a"], "marketplaces": []})", std::nullopt},
        {R"({"marketplaces": "org"})", std::nullopt},
        {R"({"marketplaces": [)", std::nullopt},
        {"", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(path, c.text);
        const auto owned = read_sidecar(dir.path());
        if (c.owned) {
            ASSERT_TRUE(owned) << c.text << ": " << owned.error().text();
            EXPECT_EQ(*owned, *c.owned) << c.text;
            continue;
        }
        // Taken as absent, a corrupt file would read as an empty `Owned`, and later updates would
        // have no record of which keys to take back.
        ASSERT_FALSE(owned) << c.text;
        EXPECT_TRUE(owned.error().text().starts_with(
            "io error in parse " + path.string() + "; refusing to treat a corrupt sidecar as absent: "))
            << owned.error().text();
    }
    // Of the six ids in the third case, "..", "../../home", "a/b" and "" are dropped with one
    // warning each, while "org" and "ok" are kept.
    EXPECT_EQ(log.with_message("marketplace sidecar names an unsafe marketplace id; it is left alone").size(), 4u);
}

TEST(Sidecar, WritesTheOptionalListsOnlyWhenNotEmpty) {
    const testing::TempDir dir;
    const auto path = dir / ".nimbrel-marketplaces.json";
    ASSERT_TRUE(write_sidecar(dir.path(), Owned{{"org"}, {}, {}, {}, {}, {}}));
    // The comparison is with the whole object, so an empty list written as [] would fail it.
    EXPECT_EQ(read_json(path), json::Value::parse(R"({"marketplaces": ["org"]})"));
    // The sidecar is readable by its owner alone, whereas an existing settings file keeps the mode
    // the user gave it.
    EXPECT_EQ(testing::mode_of(path), 0600u);
    // Fills all six members, so a member lost in writing or reading shows up in the round trip.
    const Owned full{{"a", "b"}, {"d@p"}, {"e"}, {{"d@p", json::Value(false)}}, {{"e", json::Value{{"source", "x"}}}},
                     {"cache", "settings:enabledPlugins"}};
    ASSERT_TRUE(write_sidecar(dir.path(), full));
    EXPECT_EQ(read_sidecar(dir.path()), full);

    // The byte \xfe never occurs in UTF-8, so serializing fails. The read after it shows that this
    // happens before the existing sidecar is touched.
    const auto bad = write_sidecar(dir.path(), Owned{{"\xfe"}, {}, {}, {}, {}, {}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("serialize claude-code marketplaces sidecar: ")) << bad.error().text();
    EXPECT_EQ(read_sidecar(dir.path()), full);

    ASSERT_TRUE(remove_sidecar(dir.path()));
    EXPECT_FALSE(fs::exists(path));
    // Removing a sidecar that is already gone is a success, so a removal can be repeated.
    EXPECT_TRUE(remove_sidecar(dir.path()));
}

// A catalogue with the marketplace "org" mirrored beside the user's own "public".
void stage_catalogue(const fs::path& plugins) {
    // Each marketplace gets a cache folder and a mirror, so a removal that reaches too far would
    // show in either place.
    for (const auto* folder : {"cache/org/a/current", "cache/public/p/current", "marketplaces/org/plugins/a",
                               "marketplaces/public/.claude-plugin"})
        fs::create_directories(plugins / folder);
    // "b@org" has an entry but no cache folder, so the entries have to be found by their key and
    // not by the folders on disk.
    write_file(plugins / "installed_plugins.json",
               R"({"version": 2, "plugins": {"a@org": [], "b@org": [], "p@public": [{"scope": "user"}]}})");
    write_file(plugins / "known_marketplaces.json", R"({"org": {"installLocation": "x"}, "public": {"k": 1}})");
}

TEST(RemoveMarketplace, TakesOutItsFoldersAndEntriesOnly) {
    const Home home;
    stage_catalogue(home.plugins);
    ASSERT_TRUE(remove_marketplace(home.plugins, "org"));
    // Comparing the full set of names checks both sides at once: "org" is gone and "public" is
    // still there.
    EXPECT_EQ(testing::names_in(home.plugins / "cache"), std::set<std::string>{"public"});
    EXPECT_EQ(testing::names_in(home.plugins / "marketplaces"), std::set<std::string>{"public"});
    EXPECT_EQ(read_json(home.plugins / "installed_plugins.json"),
              json::Value::parse(R"({"version": 2, "plugins": {"p@public": [{"scope": "user"}]}})"));
    EXPECT_EQ(read_json(home.plugins / "known_marketplaces.json"), json::Value::parse(R"({"public": {"k": 1}})"));

    // Again, with everything gone already: success, and files without its keys are not rewritten.
    write_file(home.plugins / "known_marketplaces.json", R"({"public":{"k":1}})");
    ASSERT_TRUE(remove_marketplace(home.plugins, "org"));
    EXPECT_EQ(read_file(home.plugins / "known_marketplaces.json"), R"({"public":{"k":1}})");
    // Here even the catalogue folder is missing, and there is still nothing to fail on.
    const testing::TempDir empty;
    EXPECT_TRUE(remove_marketplace(empty / "plugins", "org"));
}

TEST(RemoveMarketplace, UnlinksALinkAndLeavesItsTargetAlone) {
    const Home home;
    const auto outside = home.dir / "outside";
    fs::create_directories(outside / "sub");
    write_file(outside / "sub" / "precious", "keep me");
    fs::create_directories(home.plugins / "marketplaces" / "org" / "plugins");
    // This link lies inside the tree to be removed, so the recursive removal meets it on the way.
    fs::create_symlink(outside, home.plugins / "marketplaces" / "org" / "plugins" / "a");
    fs::create_directories(home.plugins / "cache");
    // Here the marketplace's cache folder is itself the link, the case where a removal that
    // resolves its starting path would empty the target.
    fs::create_directory_symlink(outside, home.plugins / "cache" / "org");
    ASSERT_TRUE(remove_marketplace(home.plugins, "org"));
    // `symlink_status` looks at the link itself. A plain `exists` follows it and would also report
    // false for a link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.plugins / "cache" / "org")));
    EXPECT_FALSE(fs::exists(home.plugins / "marketplaces" / "org"));
    EXPECT_EQ(read_file(outside / "sub" / "precious"), "keep me");
}

TEST(RemoveMarketplace, StopsAtACatalogueFileItCannotRead) {
    const Home home;
    stage_catalogue(home.plugins);
    // Cut off after the key, so it does not parse. This catalogue file is handled after both
    // folders and `installed_plugins.json`, which is why the checks below find those already done.
    write_file(home.plugins / "known_marketplaces.json", "{\"org\": ");
    const auto removed = remove_marketplace(home.plugins, "org");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().text().starts_with(
        "io error in parse " + (home.plugins / "known_marketplaces.json").string() + "; refusing to overwrite: "))
        << removed.error().text();
    // The steps before it are done; the file it could not read is as it was.
    EXPECT_FALSE(fs::exists(home.plugins / "cache" / "org"));
    EXPECT_FALSE(fs::exists(home.plugins / "marketplaces" / "org"));
    EXPECT_FALSE(read_json(home.plugins / "installed_plugins.json")["plugins"].contains("a@org"));
    EXPECT_EQ(read_file(home.plugins / "known_marketplaces.json"), "{\"org\": ");
}

TEST(PrunePluginDirs, RemovesOnlyStaleFolders) {
    const testing::TempDir dir;
    const auto folder = dir / "plugins";
    // "stale" has a folder inside, so removing it must work on a folder that is not empty. Names
    // that begin with a dot are left alone although they are not in the keep list.
    for (const auto* name : {"keep", "stale/deep", ".hidden", ".git"}) fs::create_directories(folder / name);
    write_file(folder / "stale-file", "a file bearing a stale plugin's name");
    fs::create_directories(dir / "outside");
    write_file(dir / "outside" / "precious", "x");
    // A link to a folder counts as a stale folder and is unlinked, while the link to a file below
    // stays, as plain files do.
    fs::create_directory_symlink(dir / "outside", folder / "linked");
    fs::create_symlink(dir / "outside" / "precious", folder / "file-link");
    // A folder whose name is not valid UTF-8 is also left in place.
    fs::create_directories(folder / std::string("bad\xff"));

    // "missing" is on the keep list but not on disk; it is neither an error nor created.
    ASSERT_TRUE(prune_plugin_dirs(folder, {"keep", "missing"}));
    EXPECT_EQ(testing::names_in(folder),
              (std::set<std::string>{"keep", ".hidden", ".git", "stale-file", "file-link", std::string("bad\xff")}));
    EXPECT_EQ(read_file(dir / "outside" / "precious"), "x");
    // With no plugins folder there is nothing to prune, which is a success.
    EXPECT_TRUE(prune_plugin_dirs(dir / "missing", {}));
}

TEST(CollectDependencyKeys, KeysOnlyForPluginsNobodyElseProvides) {
    const testing::TempDir dir;
    // A bare name means the plugin's own marketplace. "ext" is external in this plan, so it gives
    // "ext@org", the same key as the full form at the end; "sibling" is not and gives none.
    // "org2-tool" gives none either, because "org2" is among the organisation's marketplaces
    // passed in.
    write_manifest_file(dir / "a", R"({"name": "a", "dependencies": ["ext", "sibling",
        {"name": "tool", "marketplace": "public"}, {"name": "org2-tool", "marketplace": "org2"},
        {"name": "ext", "marketplace": "org"}]})");
    // "tool" is asked for by both plugins and must appear once. The version asked for "other" does
    // not become part of its key.
    write_manifest_file(dir / "b", R"({"name": "b", "dependencies": [{"name": "tool", "marketplace": "public"},
        {"name": "other", "marketplace": "partner", "version": "1"}]})");
    // This manifest contributes no key, and neither does the folder "bare" without one; the other
    // plugins are still collected.
    write_manifest_file(dir / "broken", R"({"name": "broken", "hooks": {}, "dependencies": ["never@x"]})");
    fs::create_directories(dir / "bare");

    auto org = plan("org", {external_plugin("ext")});
    org.external_marketplaces = {{"public", ManifestExternalMarketplaceSource{"github", "p/m", std::nullopt, std::nullopt}}};
    const auto collected =
        collect_dependency_keys(org, {dir / "a", dir / "b", dir / "broken", dir / "bare"}, {"org", "org2"});
    // The sources come from the plan alone: "partner" gets a key but no marketplace entry.
    EXPECT_EQ(collected.marketplaces, org.external_marketplaces);
    EXPECT_EQ(collected.dependency_keys, (std::set<std::string>{"ext@org", "other@partner", "tool@public"}));
}

TEST(ReadObjectFile, MissingIsNoneAndOnlyObjectsRead) {
    const testing::TempDir dir;
    const auto path = dir / "f.json";
    // A missing file is a success holding no value, so a caller can tell it from a blank file,
    // which reads as an empty object.
    EXPECT_EQ(read_object_file(path), std::nullopt);
    // In a repeated key the last value wins, so "a" reads as 2. The error column holds the text
    // expected directly after the path.
    const struct {
        const char* text;
        std::optional<json::Value> object;
        const char* error;
    } cases[] = {
        {"\xEF\xBB\xBF {\"a\": 1}", json::Value{{"a", 1}}, ""},
        {" \r\n\t", json::Value::object(), ""},
        {"{\"a\": 1, \"a\": 2}", json::Value{{"a", 2}}, ""},
        {"[1]", std::nullopt, " is not a JSON object; refusing to overwrite: unexpected JSON root"},
        {"{\"a\"", std::nullopt, "; refusing to overwrite: "},
    };
    for (const auto& c : cases) {
        write_file(path, c.text);
        const auto read = read_object_file(path);
        if (c.object) {
            ASSERT_TRUE(read) << c.text;
            EXPECT_EQ(*read, c.object) << c.text;
            continue;
        }
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().text().find(path.string() + c.error), std::string::npos) << read.error().text();
    }
}

TEST(ParseObjectText, TellsParseFailuresFromOtherRoots) {
    EXPECT_EQ(parse_object_text("\xEF\xBB\xBF\t\n"), json::Value::object());
    EXPECT_EQ(parse_object_text("{\"k\": [1]}"), (json::Value{{"k", {1}}}));
    // 5 is valid JSON, so it is reported by kind as a wrong root and not as a parse failure. The
    // two kinds let `read_object_file` word its message differently.
    const auto number = parse_object_text("5");
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error().kind, ObjectTextError::Kind::NotAnObject);
    EXPECT_EQ(number.error().text(), "unexpected JSON root");
    const auto broken = parse_object_text("{,}");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, ObjectTextError::Kind::Parse);
    // The wording comes from the parser, so only its presence is checked.
    EXPECT_FALSE(broken.error().text().empty());
}

TEST(ExpandHome, OnlyTildeSlash) {
    const platform::Environment env(std::map<std::string, std::string, std::less<>>{{"HOME", "/home/ann"}});
    // Only the "~" of a leading "~/" is replaced and the slash is kept, so "~/" becomes
    // "/home/ann/". A lone "~", another user's home, a backslash or a tilde further on stay as
    // written.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"~/", "/home/ann/"},        {"~/work/x", "/home/ann/work/x"}, {"~bob/x", "~bob/x"},
        {"~\\x", "~\\x"},            {"~", "~"},                       {"/abs/~/x", "/abs/~/x"},
        {"", ""},
    };
    for (const auto& [text, expanded] : cases) EXPECT_EQ(expand_home(text, env), expanded) << text;
    // With no HOME to put in its place, the text comes back unchanged.
    EXPECT_EQ(expand_home("~/x", kNoHome), "~/x");
}

TEST(CheckOrgMarketplaces, OneLinePerMarketplace) {
    const testing::TempDir dir;
    const auto plugins = dir / "plugins";
    const auto file = [&](std::string_view id) { return marketplace_file(plugins, id); };
    fs::create_directories(file("ok").parent_path());
    write_file(file("ok"), R"({"plugins": [{"name": "a"}, {"name": "b"}]})");
    fs::create_directories(file("empty").parent_path());
    write_file(file("empty"), R"({"plugins": []})");
    fs::create_directories(file("none").parent_path());
    write_file(file("none"), R"({"plugins": {}})");
    fs::create_directories(file("bad").parent_path());
    write_file(file("bad"), "{nope");
    // Makes a folder where `marketplace.json` should be, so the path exists but cannot be read as
    // a file. That is expected to warn, not fail.
    fs::create_directories(file("folder"));

    // The lines come back in the order of these ids, which the indexes below rely on. The refused
    // ".." gets a failing line of its own and does not cut the report short.
    const auto lines = check_org_marketplaces(plugins, "ostrel", {"ok", "missing", "empty", "none", "bad", "folder", ".."});
    using cli::doctor::DoctorCheck;
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], DoctorCheck::ok("org marketplace", "ok: 2 plugin(s) registered with the Claude Code CLI"));
    EXPECT_EQ(lines[1], DoctorCheck::warn("org marketplace", file("missing").string() + " not present — run `ostrel sync`"));
    // An object in place of the `plugins` array is reported just like an empty array.
    for (const auto i : {2, 3})
        EXPECT_EQ(lines[i].detail, file(i == 2 ? "empty" : "none").string() +
                                       " lists no plugins — check the manifest your gateway serves, then re-run "
                                       "`ostrel sync`");
    EXPECT_EQ(lines[3].status, cli::doctor::CheckStatus::Warn);
    EXPECT_EQ(lines[4].status, cli::doctor::CheckStatus::Fail);
    // Taken from the parser itself, so a change in its wording does not break the comparison.
    const auto parse_error = json::parse("{nope").error().message;
    EXPECT_EQ(lines[4].detail,
              file("bad").string() + " is unreadable or not valid JSON (" + parse_error + ") — re-run `ostrel sync`");
    EXPECT_EQ(lines[5].status, cli::doctor::CheckStatus::Warn);
    EXPECT_EQ(lines[6], DoctorCheck::fail("org marketplace", "unsafe path in manifest: .."));
    for (const auto& line : lines) EXPECT_EQ(line.name, "org marketplace");
}

}  // namespace
}  // namespace ostrel::integration::claude_code_cli::marketplace
