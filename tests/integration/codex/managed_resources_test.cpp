/*
 * Runs the Codex sync against a temporary home and reads the results back from disk. The helpers
 * build a parsed manifest and a loopback endpoint, the sync turns them into a marketplace file, a
 * plugin source folder, a cached copy named by version and entries in config.toml, and the tests
 * compare those files with the digest of the same inputs. The digest is the link between the
 * steps: it names the cache folder, fills the plugin's version and decides whether a second run
 * writes. The config writer comes last, so a run that stops early leaves no config.toml. Further
 * tests drive the copy routine and the emitter on their own.
 */
#include "integration/codex/managed_resources.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "digest.hpp"
#include "integration/codex/app.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "sync/payload_edit.hpp"

namespace ostrel::integration::codex::managed_resources {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing::write_file_in;

// The publish test searches config.toml for this text, so it has to be a string that no path, name
// or URL in the fixtures contains.
constexpr std::string_view kSecret = "canary-loopback-secret";

// Starts from the first skill of the shared payload and replaces three fields, so the other fields
// stay as the parser accepts them. A skill with no hosts listed is one that Codex gets: `alpha` is
// built that way and is published.
json::Value skill(std::string id, json::Value hosts, std::string instructions = "Do the thing.\n") {
    auto payload = json::Value::parse(testing::kManifestPayload);
    auto entry = payload["skills"][0];
    entry["id"] = id;
    entry["hosts"] = std::move(hosts);
    entry["instructions"] = std::move(instructions);
    return entry;
}

// Servers differ only by name here. The name "Docs" becomes the slug `docs` in config keys and
// proxy URLs, while the upstream URL given here is not the one the tests expect in config.toml.
json::Value server(std::string name) {
    return json::Value{{"name", std::move(name)}, {"url", "https://mcp.acme.example/tickets"}};
}

// Goes through the payload helpers and the parser instead of filling the struct by hand, so the
// tests work on a manifest of the type and shape the sync receives.
sync::manifest::SignedManifest manifest(json::Value skills, json::Value servers) {
    json::Value changes = json::Value::object();
    changes["skills"] = std::move(skills);
    changes["managed_mcp_servers"] = std::move(servers);
    return testing::parsed_payload(testing::edited_payload(changes));
}

// The default port is the same in `digest` and in the fixture's `sync`. They must stay equal,
// because the port is part of each server's URL and so of the version the tests look for on disk.
proxy::handle::LoopbackEndpoint endpoint(std::uint16_t port = 48217) {
    return proxy::handle::LoopbackEndpoint{port, std::string(kSecret), true};
}

// Asks the code under test for the version, so comparing it with the disk shows agreement between
// the two, not that the formula is right. The formula itself is checked byte by byte at the end of
// the next test.
std::string digest(const sync::manifest::SignedManifest& m, std::uint16_t port = 48217) {
    return skills_digest(m, endpoint(port)).value();
}

// Each case changes one thing about the base manifest and states whether the version may move. A
// version that missed a change would leave Codex on a stale copy, and one that moved for nothing
// would cause needless rewrites.
TEST(CodexSkillsDigest, VersionsWhatThePluginCarriesAndTheServersItsHostReaches) {
    const auto a = skill("alpha", json::Value::array());
    const auto b = skill("beta", json::Value::array({"codex"}));
    const auto claude_only = skill("gamma", json::Value::array({"claude-code"}));
    const auto base = manifest(json::Value::array({a, b}), json::Value::array({server("Docs")}));
    const auto base_digest = digest(base);
    // The version is the first 16 hex digits of a SHA-256, that is 64 of its 256 bits.
    EXPECT_EQ(base_digest.size(), 16u);

    struct Case {
        const char* what;
        std::string digest;
        bool same;
    };
    // Order is ignored, and so is a skill meant for `claude-code` alone, but one for `codex-cli`
    // counts. The port case reuses the base manifest and passes 48218 instead of 48217, which
    // alters only the server's URL.
    const Case cases[] = {
        {"skills in another order", digest(manifest(json::Value::array({b, a}), json::Value::array({server("Docs")}))), true},
        {"a skill for another host", digest(manifest(json::Value::array({a, b, claude_only}), json::Value::array({server("Docs")}))), true},
        {"a skill for the command line", digest(manifest(json::Value::array({a, b, skill("delta", json::Value::array({"codex-cli"}))}), json::Value::array({server("Docs")}))), false},
        {"other instructions", digest(manifest(json::Value::array({a, skill("beta", json::Value::array(), "Other.\n")}), json::Value::array({server("Docs")}))), false},
        {"another server id", digest(manifest(json::Value::array({a, b}), json::Value::array({server("Tickets")}))), false},
        {"another proxy port", digest(base, 48218), false},
        {"no servers", digest(manifest(json::Value::array({a, b}), json::Value::array())), false},
    };
    // Comparing two booleans lets one line check both directions: a case marked true fails if the
    // digest moved, and one marked false fails if it did not.
    for (const auto& c : cases) EXPECT_EQ(c.digest == base_digest, c.same) << c.what;

    // Without skills the buffer is the separator and the (slug, URL) pairs, sorted.
    const auto servers_only = manifest(json::Value::array({claude_only}), json::Value::array({server("Zeta"), server("Docs")}));
    // The pieces are joined one by one for two reasons. Written as one literal, "\x01docs" would
    // read `d` as a further hex digit and give the byte 0x1d, and a literal with a zero byte
    // inside would be cut short when turned into a string. The manifest lists Zeta first, so
    // having docs first here also checks the sorting.
    const std::string bytes = std::string("\x01") + "docs" + '\0' + "http://127.0.0.1:48217/mcp/docs" + '\0' + "zeta" +
                              '\0' + "http://127.0.0.1:48217/mcp/zeta" + '\0';
    // The view carries the length of the string, so the zero bytes are hashed too.
    EXPECT_EQ(digest(servers_only), sha256_hex(std::string_view(bytes)).substr(0, 16));
}

// A missing file, a version that is not a string, an absent key, broken JSON and a root that is
// not an object all read as no version, without an error.
TEST(CodexPluginVersion, OnlyAStringVersionCounts) {
    testing::TempDir temp;
    struct Case {
        // No value here means that no plugin.json is written at all.
        std::optional<std::string> text;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"{\"version\": \"0123abcd\"}", "0123abcd"},
        {"{\"version\": 7}", std::nullopt},
        {"{\"name\": \"x\"}", std::nullopt},
        {"{not json", std::nullopt},
        {"[\"version\"]", std::nullopt},
    };
    for (const auto& c : cases) {
        // Gives each case a fresh folder, so a case without a file cannot read the one an earlier
        // case left.
        fs::remove_all(temp / "plugin");
        if (c.text) write_file_in(temp / "plugin" / ".codex-plugin" / "plugin.json", *c.text);
        // The argument is the plugin's root folder; the reader adds `.codex-plugin/plugin.json`
        // itself. That lets the other tests use it on the source and on a cached copy alike.
        EXPECT_EQ(read_plugin_version(temp / "plugin"), c.version) << c.text.value_or("<missing>");
    }
}

// Members are initialised in the order they are declared, and `codex`, `env` and the paths are
// computed from `temp`. Moving `temp` below them would make them read an object that does not
// exist yet.
class CodexResources : public ::testing::Test {
protected:
    testing::TempDir temp;
    fs::path codex = temp / "codex-home";
    // Both variables point into the temporary folder, so a run resolves its paths there and not in
    // the home of whoever runs the tests.
    platform::Environment env{{{"HOME", (temp / "home").string()}, {"CODEX_HOME", codex.string()}}};
    // The paths are spelled out instead of taken from the path functions, which gives the first
    // test something independent to compare those functions with.
    fs::path plugin = codex / ".nimbrel/marketplace/plugins/nimbrel-managed";
    fs::path market = codex / ".nimbrel/marketplace/.agents/plugins/marketplace.json";
    // Holds one folder per version, named by the digest.
    fs::path cache = codex / "plugins/cache/nimbrel/nimbrel-managed";
    fs::path config = codex / "config.toml";

    // Builds a new context on each call, so the context carries nothing from one run to the next.
    // What a second run finds of the first is what lies on disk.
    std::expected<std::vector<std::string>, IntegrationError> sync(sync::manifest::SignedManifest m,
                                                                   std::uint16_t port = 48217) {
        sync::ApplyContext context;
        context.manifest = std::make_shared<const sync::manifest::SignedManifest>(std::move(m));
        context.endpoint = endpoint(port);
        return sync_managed_resources(context, env);
    }

    // Two skills in the manifest but one for Codex: `claude-only` is there to show that filtering
    // takes place, and only `alpha` should reach the plugin.
    sync::manifest::SignedManifest two_skills() const {
        return manifest(json::Value::array({skill("alpha", json::Value::array()),
                                            skill("claude-only", json::Value::array({"claude-code"}))}),
                        json::Value::array({server("Docs")}));
    }
};

TEST_F(CodexResources, PathsLieUnderTheCodexHome) {
    EXPECT_EQ(marketplace_root(env), codex / ".nimbrel" / "marketplace");
    EXPECT_EQ(managed_plugins_dir(env), plugin);
    EXPECT_EQ(plugin_cache_dir(env), cache);
    EXPECT_EQ(marketplace_file(env), market);
    // Without CODEX_HOME the folder is `.codex` under HOME, and with neither variable set it is a
    // bare relative `.codex`.
    const platform::Environment no_codex_home{{{"HOME", "/home/dana"}}};
    EXPECT_EQ(codex_home(no_codex_home), fs::path("/home/dana/.codex"));
    EXPECT_EQ(codex_home(platform::Environment(std::map<std::string, std::string, std::less<>>{})), fs::path(".codex"));
}

TEST_F(CodexResources, PublishesTheSkillsAsALocalPluginAndRegistersIt) {
    const auto m = two_skills();
    const auto version = digest(m);
    ASSERT_TRUE(sync(m).has_value());

    // Compares the exact text, so key order, two-space indentation and the lack of a final newline
    // are all fixed. The source path is relative to the marketplace root, not to the folder of
    // this JSON file: `./plugins/nimbrel-managed` under `.nimbrel/marketplace` is where `plugin`
    // points.
    EXPECT_EQ(read_file(market), R"({
  "name": "nimbrel",
  "interface": {
    "displayName": "Nimbrel managed"
  },
  "plugins": [
    {
      "name": "nimbrel-managed",
      "source": {
        "source": "local",
        "path": "./plugins/nimbrel-managed"
      },
      "policy": {
        "installation": "INSTALLED_BY_DEFAULT",
        "authentication": "ON_INSTALL"
      },
      "category": "Productivity"
    }
  ]
})");
    const auto manifest_json = json::Value::parse(read_file(plugin / ".codex-plugin/plugin.json"));
    EXPECT_EQ(manifest_json["version"], version);
    EXPECT_EQ(manifest_json["skills"], "./skills/");
    EXPECT_EQ(manifest_json["interface"]["displayName"], "Nimbrel managed");
    EXPECT_NE(read_file(plugin / "skills/alpha/SKILL.md").find("Do the thing."), std::string::npos);
    EXPECT_FALSE(fs::exists(plugin / "skills/claude-only"));
    // The current version is in Codex's cache as a copy of the source.
    EXPECT_EQ(read_file(cache / version / "skills/alpha/SKILL.md"), read_file(plugin / "skills/alpha/SKILL.md"));
    EXPECT_EQ(read_plugin_version(cache / version), version);

    const auto table = ::toml::parse(read_file(config));
    // What gets registered is the marketplace root. The plugin is then enabled under a key made of
    // the two names in marketplace.json, as plugin@marketplace.
    EXPECT_EQ(table.at_path("marketplaces.nimbrel.source").value<std::string>(), (codex / ".nimbrel/marketplace").string());
    EXPECT_EQ(table["plugins"]["nimbrel-managed@nimbrel"]["enabled"].value<bool>(), true);
    EXPECT_EQ(table.at_path("mcp_servers.docs.url").value<std::string>(), "http://127.0.0.1:48217/mcp/docs");
    // config.toml gets the proxy's URL but must not get the secret that goes with the endpoint.
    EXPECT_EQ(read_file(config).find(kSecret), std::string::npos);
}

TEST_F(CodexResources, AnUnchangedManifestRewritesNothingAndAMissingMarketplaceRebuildsTheSource) {
    const auto m = two_skills();
    ASSERT_TRUE(sync(m).has_value());
    const auto version = digest(m);
    // An hour in the past makes a rewrite visible even on a file system with coarse timestamps,
    // because a rewritten file would carry the present time.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const fs::path watched[] = {plugin / ".codex-plugin/plugin.json", plugin / "skills/alpha/SKILL.md", market,
                                cache / version / ".codex-plugin/plugin.json", config};
    for (const auto& path : watched) fs::last_write_time(path, old);
    ASSERT_TRUE(sync(m).has_value());
    for (const auto& path : watched) EXPECT_EQ(fs::last_write_time(path), old) << path;

    // The manifest and so the version are unchanged here. The missing marketplace file alone has
    // to make the run rebuild the source.
    fs::remove(market);
    write_file(plugin / "stray.txt", "left by hand");
    ASSERT_TRUE(sync(m).has_value());
    EXPECT_TRUE(fs::exists(market));
    EXPECT_FALSE(fs::exists(plugin / "stray.txt")) << "the source folder is rebuilt whole";
    EXPECT_NE(fs::last_write_time(plugin / "skills/alpha/SKILL.md"), old);
}

TEST_F(CodexResources, ANewVersionReplacesTheOldCachedOne) {
    ASSERT_TRUE(sync(two_skills()).has_value());
    const auto first = digest(two_skills());
    ASSERT_TRUE(fs::exists(cache / first));
    // Lies next to the version folders before the second run, so the sweep of old versions meets
    // something that is not a version.
    write_file(cache / "stray-file", "not a folder");
    // Only the port changed: the servers' URLs did, so the version does too.
    ASSERT_TRUE(sync(two_skills(), 48300).has_value());
    // The docs URL goes from port 48217 to 48300, which is enough for a new version although
    // skills and server names are the same.
    const auto second = digest(two_skills(), 48300);
    ASSERT_NE(first, second);
    EXPECT_FALSE(fs::exists(cache / first));
    EXPECT_TRUE(fs::exists(cache / "stray-file")) << "only folders are swept";
    EXPECT_EQ(read_plugin_version(cache / second), second);
    EXPECT_EQ(read_plugin_version(plugin), second);
}

// The only skill is for another host, so the plugin has nothing to carry, yet the server still
// needs publishing. Only an empty list on both sides counts as nothing to publish, as the next
// test shows.
TEST_F(CodexResources, ServersWithoutSkillsStillGetAPluginWithoutSkills) {
    ASSERT_TRUE(sync(manifest(json::Value::array({skill("claude-only", json::Value::array({"claude-code"}))}),
                              json::Value::array({server("Docs")})))
                    .has_value());
    EXPECT_TRUE(fs::exists(market));
    EXPECT_TRUE(fs::exists(plugin / ".codex-plugin/plugin.json"));
    EXPECT_FALSE(fs::exists(plugin / "skills"));
}

TEST_F(CodexResources, NothingToPublishTakesEverythingAway) {
    ASSERT_TRUE(sync(two_skills()).has_value());
    // The leading newline puts the table header on a line of its own even if the written file does
    // not end with one.
    write_file(config, read_file(config) + "\n[profiles.mine]\nmodel = \"o3\"\n");
    ASSERT_TRUE(sync(manifest(json::Value::array(), json::Value::array())).has_value());
    EXPECT_FALSE(fs::exists(codex / ".nimbrel/marketplace"));
    EXPECT_FALSE(fs::exists(cache));
    const auto table = ::toml::parse(read_file(config));
    // The whole parent tables have to go, not just the entries in them, while the user's own
    // profile in the same file stays.
    EXPECT_FALSE(table["marketplaces"]);
    EXPECT_FALSE(table["plugins"]);
    EXPECT_FALSE(table["mcp_servers"]);
    EXPECT_EQ(table.at_path("profiles.mine.model").value<std::string>(), "o3");
}

// The good skill comes first, so the run is already under way when it meets the bad id.
TEST_F(CodexResources, AnUnsafeSkillIdStopsTheRunBeforeItsFolderAndTheWriter) {
    const auto m = manifest(json::Value::array({skill("alpha", json::Value::array()), skill("../escape", json::Value::array())}),
                            json::Value::array({server("Docs")}));
    const auto synced = sync(m);
    ASSERT_FALSE(synced.has_value());
    EXPECT_EQ(synced.error().text(), "unsafe skill id in manifest: ../escape");
    // Two places the id could lead to: joined to the `skills` folder, `../escape` ends in the
    // plugin folder, and joined to the plugin folder it ends one level higher.
    EXPECT_FALSE(fs::exists(plugin / "escape"));
    EXPECT_FALSE(fs::exists(plugin.parent_path() / "escape"));
    EXPECT_FALSE(fs::exists(config)) << "the policy writer runs only after the plugin is in place";
    EXPECT_FALSE(fs::exists(cache));
}

TEST_F(CodexResources, ClearingRemovesALinkedMarketplaceWithoutFollowingIt) {
    const auto elsewhere = temp / "elsewhere";
    write_file_in(elsewhere / "keep.txt", "mine");
    fs::create_directories(codex / ".nimbrel");
    fs::create_directory_symlink(elsewhere, codex / ".nimbrel/marketplace");
    write_file_in(cache / "0123456789abcdef/file", "x");
    ASSERT_TRUE(clear_managed_plugin(env).has_value());
    // `symlink_status` looks at the link itself. A plain `exists` follows it and would also report
    // false for a link left behind with its target gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(codex / ".nimbrel/marketplace")));
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_EQ(read_file(elsewhere / "keep.txt"), "mine");
}

// Removing a stale version can fail (a folder inside that the user may not write); the run
// goes on and logs it.
TEST_F(CodexResources, AStaleCachedVersionThatCannotGoIsLeftWithADebugLine) {
    // Giving files to another user takes root.
    OSTREL_REQUIRE_ROOT();
    const auto stale = cache / "00000000deadbeef";
    write_file_in(stale / "locked" / "file", "x");
    // The iterator below visits what is inside the temporary folder but not the folder itself, so
    // that one is opened up separately.
    fs::permissions(temp.path(), fs::perms::all);
    for (const auto& entry : fs::recursive_directory_iterator(temp.path()))
        ASSERT_EQ(::lchown(entry.path().c_str(), testing::kNobody, testing::kNobody), 0);
    // Has to come after the loop, which would otherwise hand this folder to the unprivileged user
    // as well. Deleting a file needs write access to its folder, so the user can then not empty
    // `locked`, nor remove `stale` above it.
    ASSERT_EQ(::chown((stale / "locked").c_str(), 0, 0), 0);
    testing::run_as_nobody([&] {
        testing::LogCapture logs;
        const auto synced = sync(two_skills());
        ASSERT_TRUE(synced.has_value()) << synced.error().text();
        const auto lines = logs.with_message("leaving stale codex plugin cache dir");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].field("path"), stale.string());
        EXPECT_TRUE(fs::exists(cache / digest(two_skills())));
    });
    EXPECT_TRUE(fs::exists(stale / "locked" / "file"));
}

class CodexCopyTree : public ::testing::Test {
protected:
    testing::TempDir temp;
    fs::path source = temp / "source";
    fs::path destination = temp / "copy";

    void SetUp() override { write_file_in(source / "skills" / "a" / "SKILL.md", "a"); }
};

TEST_F(CodexCopyTree, FollowsALinkToAFolderInsideTheSourceOnce) {
    // A relative link target is resolved from the folder of the link, so this one leads to
    // `source/skills/a`.
    fs::create_directory_symlink("skills/a", source / "alias");
    ASSERT_TRUE(copy_tree(source, destination).has_value());
    EXPECT_EQ(read_file(destination / "skills/a/SKILL.md"), "a");
    EXPECT_EQ(read_file(destination / "alias/SKILL.md"), "a");
    // The copy holds a real folder with its own file, so it does not lean on the source's layout.
    EXPECT_FALSE(fs::is_symlink(destination / "alias"));
}

TEST_F(CodexCopyTree, RefusesLinksThatLeaveTheSourceLoopOrDangle) {
    struct Case {
        const char* name;
        fs::path link_target;
    };
    write_file_in(temp / "outside" / "secret", "s");
    // The loop case sits in `source/skills` and points to `..`, which is `source` itself;
    // following it would go through `skills/loop/skills/loop` without end. The outside case uses
    // an absolute path, and the dangling one names something that does not exist.
    const Case cases[] = {
        {"loop", ".."},
        {"outside", temp / "outside"},
        {"dangling", "nowhere"},
    };
    for (const auto& c : cases) {
        const auto link = source / "skills" / c.name;
        if (std::string_view(c.name) == "dangling") fs::create_symlink(c.link_target, link);
        else fs::create_directory_symlink(c.link_target, link);
        const auto copied = copy_tree(source, destination);
        ASSERT_FALSE(copied.has_value()) << c.name;
        // The message names the link, not its target, so the user learns which entry in the source
        // to remove.
        EXPECT_TRUE(copied.error().text().starts_with("io error in copy " + link.string())) << copied.error().text();
        // Removes the link and not what it points to. Both removals are needed between cases: a
        // leftover link would make the next case fail for the wrong reason, and a failed copy may
        // leave a partial destination.
        fs::remove(link);
        fs::remove_all(destination);
    }
    EXPECT_FALSE(fs::exists(destination / "skills" / "outside" / "secret"));
}

TEST(CodexEmitter, ClearTakesThePluginAwayAndSwitchesTheWriterOff) {
    testing::TempDir temp;
    const auto codex = temp / "codex-home";
    const platform::Environment env{{{"HOME", (temp / "home").string()}, {"CODEX_HOME", codex.string()}}};
    sync::ApplyContext context;
    context.manifest = std::make_shared<const sync::manifest::SignedManifest>(
        manifest(json::Value::array({skill("alpha", json::Value::array())}), json::Value::array({server("Docs")})));
    context.endpoint = endpoint();
    const CodexEmitter emitter{env};
    testing::AsyncRuntime runtime;
    // The coroutine gets a shared copy of the context, so the local one stays usable for `clear`
    // below.
    const auto emitted = runtime.run(emitter.emit(std::make_shared<const sync::ApplyContext>(context)));
    ASSERT_TRUE(emitted.has_value()) << emitted.error().text();
    EXPECT_TRUE(emitted->empty());
    ASSERT_TRUE(fs::exists(marketplace_file(env)));
    write_file(codex / "config.toml", read_file(codex / "config.toml") + "\n[profiles.mine]\nmodel = \"o3\"\n");

    // The context still holds a skill and a server. Clearing must go by the call and not by the
    // manifest, or it would publish them again.
    ASSERT_TRUE(emitter.clear(context).has_value());
    EXPECT_FALSE(fs::exists(marketplace_root(env)));
    EXPECT_FALSE(fs::exists(plugin_cache_dir(env)));
    const auto table = ::toml::parse(read_file(codex / "config.toml"));
    EXPECT_FALSE(table["marketplaces"] || table["plugins"] || table["mcp_servers"]) << read_file(codex / "config.toml");
    EXPECT_EQ(table.at_path("profiles.mine.model").value<std::string>(), "o3");
}

}  // namespace
}  // namespace ostrel::integration::codex::managed_resources
