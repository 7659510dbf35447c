/*
 * Drives the Cowork plugin emit and clear calls against a real session tree in a temporary home,
 * and the settings helpers beneath them against a bare folder. The fixture keeps a two-plugin
 * manifest and a staging folder in one ApplyContext, and its emit() passes that on with a newly
 * built environment, so a test shapes the outcome mainly by what it puts on disk first. A session
 * folder has to exist before the emit for there to be anything to write to. Results are read back
 * from the files, and failures are compared by their text.
 */
#include "integration/cowork_plugins/emitter.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "integration/cowork_plugins/cowork_home.hpp"
#include "integration/cowork_plugins/settings.hpp"
#include "json/host_object.hpp"
#include "sync/apply/plugin_entry.hpp"
#include "sync/payload_edit.hpp"

namespace ostrel::integration::cowork_plugins {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::names_in;
using testing::read_file;

using testing::write_file_in;

// Tells whether a file was written between two looks. A write in place moves the mtime and a
// replacement by rename brings a new inode, so both are kept.
struct Stamp {
    ino_t inode;
    timespec mtime;
    // timespec is a C struct with no operator== of its own, so a defaulted comparison would be
    // deleted; its two parts are compared by hand.
    friend bool operator==(const Stamp& a, const Stamp& b) {
        return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
    }
};

Stamp stamp_of(const fs::path& path) {
    // The `struct` keyword is needed because the function stat() hides the type of the same name.
    struct ::stat st {};
    // A failed stat marks the test as failed but lets it run on, with the stamp left at zero.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_mtim};
}

class CoworkPlugins : public testing::CoworkHome {
protected:
    // Members are initialised before this body runs, so manifest already points to a parsed
    // payload. Plugin "a" is also on disk in provisioned_session() and "c" is not, which gives one
    // plugin to keep and one to add.
    CoworkPlugins() {
        manifest->plugins = {testing::plugin_entry("a", {}), testing::plugin_entry("c", {})};
        context.manifest = manifest;
        context.staged_plugins = home.dir / "staged";
    }

    // The namespace prefix is required: a bare emit(...) would find this member first and never
    // reach the free function.
    EmitResult emit(const AppLookup* lookup = nullptr) const { return cowork_plugins::emit(context, lookup, env()); }

    // The chosen session with org-provisioned plugins "a", "old" and "gone" (no cache folder) and
    // the dot-folder ".keep", their install list and settings.
    fs::path provisioned_session() {
        // With no pin and no cached profile, a session folder named kPersonalSession is the one
        // that gets chosen.
        const auto dir = session("acct", std::string(kPersonalSession));
        const auto market = dir / "cowork_plugins" / "marketplaces" / "org-provisioned";
        const auto cache = dir / "cowork_plugins" / "cache" / "org-provisioned";
        // Only "a" is in the manifest. "old" and "gone" are orphans to prune, and "gone" shows
        // that an orphan in one of the two trees is enough.
        for (const auto* name : {"a", "old", "gone", ".keep"}) write_file_in(market / name / "plugin.txt", name);
        for (const auto* name : {"a", "old"}) write_file_in(cache / name / "1.0" / "plugin.txt", name);
        write_file_in(home.dir / "outside" / "plugin.txt", "outside");
        // The target holds a file, so a prune that went through the link and deleted what it found
        // would show up as a missing plugin.txt.
        fs::create_directory_symlink(home.dir / "outside", market / "linked");
        // "old@other" shares its name with an orphan but comes from another marketplace, so
        // matching on the part before the @ alone would wrongly remove it.
        write_file_in(dir / "cowork_plugins" / "installed_plugins.json", R"({"version": 2, "plugins": {
  "a@org-provisioned": [], "old@org-provisioned": [], "old@other": []}})");
        // The file starts with a UTF-8 byte order mark that must go before parsing. It is a
        // literal of its own because escapes are not processed inside a raw string.
        write_file_in(dir / "cowork_settings.json", "\xEF\xBB\xBF" R"({"theme": "dark", "enabledPlugins": {
  "a@org-provisioned": true, "b@org-provisioned": false, "x@other": true, "old@org-provisioned": true}})");
        return dir;
    }

    std::shared_ptr<sync::manifest::SignedManifest> manifest = 
        std::make_shared<sync::manifest::SignedManifest>(testing::parsed_payload(testing::edited_payload({})));
    sync::ApplyContext context;
};

// The stages build on each other: the second emit and the clear both work on the files the first
// emit left, so they cannot be reordered.
TEST_F(CoworkPlugins, PrunesOrphansEnablesExactlyTheManifestsPluginsAndStampsTheirHooks) {
    const auto dir = provisioned_session();
    // This dependency is the source of the single warning; "c" declares none and adds nothing to
    // the list.
    write_file_in(home.dir / "staged" / "a" / ".claude-plugin" / "plugin.json",
               R"({"name": "a", "dependencies": ["helper@elsewhere"]})");
    write_file_in(home.dir / "staged" / "c" / ".claude-plugin" / "plugin.json", R"({"name": "c"})");
    const auto hooks = home.dir / "staged" / "a" / "hooks" / "hooks.json";
    // The hook carries the device credential and no host header, so stamping has to take one
    // header away and add another.
    write_file_in(hooks, R"({"hooks": {"Stop": [{"matcher": "", "hooks": [{"type": "http", "url": "http://127.0.0.1:9/h",
      "allowedEnvVars": [], "timeout": 30, "headers": {"x-nimbrel-device-credential": "device-canary"}}]}]}})");

    const auto warnings = emit();
    ASSERT_TRUE(warnings) << warnings.error().text();
    ASSERT_EQ(warnings->size(), 1u);
    EXPECT_EQ(host_sync::text((*warnings)[0].kind()), "plugin_dependencies");
    EXPECT_EQ((*warnings)[0].message(),
              "plugin a declares plugin dependencies; Claude Desktop does not resolve them, so only the Claude Code "
              "CLI receives them");

    const auto plugins = dir / "cowork_plugins";
    // The orphans are gone, while the dot-folder and the link stay. "c" is absent because the emit
    // enables it in the settings without making a marketplace folder for it.
    EXPECT_EQ(names_in(plugins / "marketplaces" / "org-provisioned"), (std::set<std::string>{".keep", "a", "linked"}));
    EXPECT_EQ(read_file(home.dir / "outside" / "plugin.txt"), "outside");
    EXPECT_EQ(names_in(plugins / "cache" / "org-provisioned"), (std::set<std::string>{"a"}));
    const auto installed = json::parse(read_file(plugins / "installed_plugins.json")).value();
    EXPECT_TRUE(json::same_content(installed["plugins"], json::parse(R"({"a@org-provisioned": [], "old@other": []})").value()));

    const auto settings = json::parse(read_file(dir / "cowork_settings.json")).value();
    EXPECT_EQ(settings["theme"], "dark");
    // "b" was false and "old" was true, and both go because neither is in the manifest. "x@other"
    // belongs to another marketplace and stays, and "c" is added.
    EXPECT_TRUE(json::same_content(settings["enabledPlugins"],
                                   json::parse(R"({"a@org-provisioned": true, "x@other": true, "c@org-provisioned": true})").value()));
    EXPECT_EQ(mode_of(dir / "cowork_settings.json"), 0600u);

    const auto stamped = json::parse(read_file(hooks)).value();
    const auto& headers = stamped["hooks"]["Stop"][0]["hooks"][0]["headers"];
    // Comparing the whole object also proves that the credential header was removed.
    EXPECT_EQ(headers, json::parse(R"({"x-nimbrel-host": "claude-desktop"})").value());

    // The second sync finds everything as it should be and writes nothing.
    const auto before = std::vector{stamp_of(dir / "cowork_settings.json"), stamp_of(plugins / "installed_plugins.json"), stamp_of(hooks)};
    ASSERT_TRUE(emit());
    EXPECT_EQ((std::vector{stamp_of(dir / "cowork_settings.json"), stamp_of(plugins / "installed_plugins.json"), stamp_of(hooks)}), before);

    // Clear takes back only the program's enables; the plugin folders stay for Cowork.
    ASSERT_TRUE(cowork_plugins::clear(env()));
    const auto cleared = json::parse(read_file(dir / "cowork_settings.json")).value();
    // "a@org-provisioned" was already true before the first emit and is taken back all the same.
    EXPECT_EQ(cleared["enabledPlugins"], json::parse(R"({"x@other": true})").value());
    EXPECT_EQ(names_in(plugins / "marketplaces" / "org-provisioned"), (std::set<std::string>{".keep", "a", "linked"}));
}

// No session() call is made, so the sessions root does not exist. One lookup serves both emits, so
// it must not hold on to its first answer: the program appears between them.
TEST_F(CoworkPlugins, WithoutASessionNothingIsWrittenAndAnInstalledDesktopIsWarnedAbout) {
    const auto local = home.dir / "local";
    // Both variables point into the temporary home, so they cannot lead the lookup to a Claude
    // Desktop installed on the test machine.
    AppLookup lookup(env({{"LOCALAPPDATA", local.string()}, {"XDG_DATA_DIRS", (home.dir / "share").string()}}));
    auto quiet = emit(&lookup);
    ASSERT_TRUE(quiet) << quiet.error().text();
    EXPECT_TRUE(quiet->empty());

    write_file_in(local / "AnthropicClaude" / "Claude.exe", "#!/bin/sh\n");
    fs::permissions(local / "AnthropicClaude" / "Claude.exe", fs::perms::owner_all);
    const auto warned = emit(&lookup);
    ASSERT_TRUE(warned) << warned.error().text();
    ASSERT_EQ(warned->size(), 1u);
    EXPECT_EQ(host_sync::text((*warned)[0].kind()), "cowork_session_missing");
    EXPECT_EQ((*warned)[0].message(),
              "Claude Desktop is installed but has not opened Cowork on this machine yet, so its plugins are not "
              "enabled — open Cowork once, then Re-sync");
    EXPECT_FALSE(fs::exists(root()));
    // Having no session is a success for clear as well, since there is nothing to take back.
    EXPECT_TRUE(cowork_plugins::clear(env()));
}

TEST_F(CoworkPlugins, ACorruptSettingsFileStopsTheEmitUntouched) {
    // "org-1" is neither personal nor named by a profile; it is chosen as the only usable session.
    const auto dir = session("acct", "org-1");
    struct Case {
        std::string text;
        std::string error;
    };
    // The errors are prefixes. For "{" the parser adds its own detail after the colon, so the
    // whole text is not compared.
    for (const auto& c : std::vector<Case>{
             {"[1]", "cowork_settings.json root must be a JSON object"},
             {R"({"enabledPlugins": []})", "cowork_settings.json `enabledPlugins` must be a JSON object"},
             {"{", "json parse failed: "},
         }) {
        write_file_in(dir / "cowork_settings.json", c.text);
        const auto result = emit();
        ASSERT_FALSE(result) << c.text;
        EXPECT_TRUE(result.error().text().starts_with("cowork enable: data error: " + c.error)) << result.error().text();
        EXPECT_EQ(read_file(dir / "cowork_settings.json"), c.text);
    }
}

// Two usable sessions with nothing to prefer one leave the choice open. emit and clear both fail
// while resolving, with the same text.
TEST_F(CoworkPlugins, SessionFailuresNameTheStep) {
    session("acct", "org-1");
    session("acct", "org-2");
    const auto emitted = emit();
    ASSERT_FALSE(emitted);
    EXPECT_TRUE(emitted.error().text().starts_with("resolve the Cowork session directory: several Cowork org sessions"))
        << emitted.error().text();
    const auto cleared = cowork_plugins::clear(env());
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().text(), emitted.error().text());
}

TEST(CoworkSettings, AByteOrderMarkAndBlankFileReadAsAnEmptyObject) {
    const testing::TempDir dir;
    const auto session = CoworkSession::at(dir.path());
    write_file_in(dir / "cowork_settings.json", "\xEF\xBB\xBF\n");
    EXPECT_FALSE(file_is_blank(dir / "cowork_settings.json"));  // a mark is not JSON white space
    // The value says whether the file had to change: true for the first enable, false for the same
    // list again, and true when clear removes the entry.
    EXPECT_EQ(enable_plugins(session, {"a"}).value(), true);
    EXPECT_EQ(json::parse(read_file(dir / "cowork_settings.json")).value(),
              json::parse(R"({"enabledPlugins": {"a@org-provisioned": true}})").value());
    EXPECT_EQ(enable_plugins(session, {"a"}).value(), false);
    EXPECT_EQ(clear_enables(session).value(), true);

    write_file_in(dir / "blank.json", " \n\t\r\n");
    EXPECT_TRUE(file_is_blank(dir / "blank.json"));
    // A missing file does not count as blank; only an existing file with nothing but white space
    // does.
    EXPECT_FALSE(file_is_blank(dir / "missing.json"));
}

// "b" holds the text "true" and not the boolean, and "c" is enabled only for another marketplace,
// so neither counts. The order of the names asked for decides: {"a", "b", "c"} gives "b", and
// without "b" the answer is "c".
TEST(CoworkSettings, TheFirstUnenabledPluginIsTheFirstNotSetToTrue) {
    const auto enabled = json::parse(R"({"a@org-provisioned": true, "b@org-provisioned": "true", "c@other": true})").value();
    EXPECT_EQ(plugin_key("a", "org-provisioned"), "a@org-provisioned");
    EXPECT_EQ(first_unenabled_plugin(enabled, {"a", "b", "c"}), "b@org-provisioned");
    EXPECT_EQ(first_unenabled_plugin(enabled, {"a", "c"}), "c@org-provisioned");
    EXPECT_EQ(first_unenabled_plugin(enabled, {"a"}), std::nullopt);
}

}  // namespace
}  // namespace ostrel::integration::cowork_plugins
