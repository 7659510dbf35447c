/*
 * Runs the Codex and OpenCode config writers against real files in a temporary folder and checks
 * what they leave on disk. A typical test seeds a host file with the user's own settings, calls
 * `write_codex_config` or `opencode_mcp_servers`, then reads back the host file and the sidecar
 * beside it. The sidecar lists the slugs that were written, and a later call relies on it to tell
 * managed entries from the user's. That is why many tests call a writer twice: the second call,
 * often with an empty server list, acts on the record left by the first.
 */
#include "install/mdm/managed_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/mdm/claude_code_home.hpp"
#include "install/mdm/mcp_sidecar.hpp"
#include "install/mdm/policy.hpp"
#include "integration/codex/managed_resources.hpp"
#include "integration/opencode/paths.hpp"
#include "json/strict.hpp"
#include "proxy/scoped_token.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::install::mdm::policy {
namespace {

namespace fs = std::filesystem;
using ostrel::sync::ApplyError;
using ostrel::sync::manifest::ManagedMcpServerWire;
using testing::read_file;
using testing::write_with_folders;

using Vars = std::map<std::string, std::string, std::less<>>;

// Distinctive enough to search for: the written Codex file must hold a token derived from this
// value, never the value itself.
constexpr std::string_view kSecret = "canary-loopback-secret-0123456789";

ManagedMcpServerWire server(std::string_view name) {
    auto wire = json::read_text<ManagedMcpServerWire>(
        fmt::format(R"({{"name": "{}", "url": "https://mcp.example.test/{}"}})", name, mcp_server_slug(name)));
    EXPECT_TRUE(wire) << name;
    return *wire;
}

// Gives each test its own folder, environment and endpoint. Members initialise in declaration
// order, so `dir_` must stay first: `env_` and both paths are built from it.
class ManagedConfig : public ::testing::Test {
protected:
    testing::TempDir dir_;
    // Each variable points at a different subfolder, so a path resolved from the wrong one shows
    // up as a mismatch.
    platform::Environment env_{{{"HOME", (dir_ / "home").string()},
                                {"CODEX_HOME", (dir_ / "codex").string()},
                                {"XDG_CONFIG_HOME", (dir_ / "config").string()}}};
    proxy::handle::LoopbackEndpoint endpoint_{.port = 48300, .secret = std::string(kSecret)};
    fs::path codex_ = dir_ / "codex" / "config.toml";
    fs::path opencode_ = dir_ / "config" / "opencode" / "opencode.json";

    // The host kind is an input to the token, so the expected header has to be built for the host
    // whose file is being checked.
    std::string codex_bearer() const {
        return "Bearer " + proxy::scoped_token::host_token(kSecret, models::HostKind::CodexCli);
    }
    std::string opencode_bearer() const {
        return "Bearer " + proxy::scoped_token::host_token(kSecret, models::HostKind::OpenCode);
    }
};

TEST_F(ManagedConfig, PathsFollowTheirVariables) {
    namespace codex = integration::codex::managed_resources;
    EXPECT_EQ(codex::codex_home(env_), dir_ / "codex");
    EXPECT_EQ(codex::marketplace_root(env_), dir_ / "codex" / ".nimbrel" / "marketplace");
    // Without CODEX_HOME the folder falls back to .codex under HOME, and with neither variable set
    // it becomes the relative path .codex.
    EXPECT_EQ(codex::codex_home(platform::Environment(Vars{{"HOME", "/home/u"}})), fs::path("/home/u/.codex"));
    EXPECT_EQ(codex::codex_home(platform::Environment(Vars{})), fs::path(".codex"));
    // The part after the @ matches the key of the marketplace table, `marketplaces.nimbrel`, which
    // the next test reads back.
    EXPECT_EQ(codex::managed_plugin_key(), "nimbrel-managed@nimbrel");

    EXPECT_EQ(integration::opencode::config_path(env_), opencode_);
    // A relative XDG_CONFIG_HOME does not count.
    EXPECT_EQ(
        integration::opencode::config_dir(platform::Environment(Vars{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}})),
        fs::path("/home/u/.config/opencode"));
    EXPECT_EQ(integration::opencode::config_dir(platform::Environment(Vars{})), fs::path(".config/opencode"));
}

TEST_F(ManagedConfig, CodexGetsTheMarketplacePluginAndServersBehindTheProxy) {
    const std::vector servers = {server("Docs (EU)")};
    // Passing true writes the marketplace and plugin tables along with the servers; the tests that
    // clear the config pass false and an empty list.
    ASSERT_TRUE(write_codex_config(endpoint_, true, servers, env_));

    const auto text = read_file(codex_);
    auto document = toml::Document::parse(text);
    ASSERT_TRUE(document) << text;
    const auto url = document->get({"mcp_servers", "docs-eu", "url"});
    ASSERT_TRUE(url && url->is_string()) << text;
    // The host is pointed at the loopback proxy by slug, not at the server's own https address.
    EXPECT_EQ(url->value<std::string>(), "http://127.0.0.1:48300/mcp/docs-eu");
    const auto bearer = document->get({"mcp_servers", "docs-eu", "http_headers", "Authorization"});
    ASSERT_TRUE(bearer && bearer->is_string()) << text;
    EXPECT_EQ(bearer->value<std::string>(), codex_bearer());
    EXPECT_EQ(document->get({"marketplaces", "nimbrel", "source_type"})->value<std::string>(), "local");
    EXPECT_EQ(document->get({"marketplaces", "nimbrel", "source"})->value<std::string>(),
              (dir_ / "codex" / ".nimbrel" / "marketplace").string());
    EXPECT_EQ(document->get({"plugins", "nimbrel-managed@nimbrel", "enabled"})->value<bool>(), true);

    // The file now carries a bearer token, so nobody but its owner may read it.
    EXPECT_EQ(testing::mode_of(codex_), 0600u);
    EXPECT_EQ(read_mcp_sidecar(mcp_sidecar_path(codex_)), std::vector<std::string>{"docs-eu"});
    EXPECT_EQ(text.find(kSecret), std::string::npos);
}

TEST_F(ManagedConfig, AnUnchangedCodexConfigIsNotRewritten) {
    const std::string user =
        "# my codex settings\nmodel = \"o5\" # preferred\n\n[profiles.work]\nmodel = \"o5-mini\"\n";
    write_with_folders(codex_, user);
    const std::vector servers = {server("Docs (EU)"), server("Tracker")};
    ASSERT_TRUE(write_codex_config(endpoint_, true, servers, env_));
    const auto first = read_file(codex_);
    // New tables go after the user's text, which survives byte for byte, including its comments
    // and blank lines.
    ASSERT_EQ(first.substr(0, user.size()), user);

    // Equal bytes alone would not tell a skipped write from an identical rewrite. Moving the
    // timestamp back a day makes any rewrite visible as a newer time.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(codex_, old);
    ASSERT_TRUE(write_codex_config(endpoint_, true, servers, env_));
    EXPECT_EQ(read_file(codex_), first);
    EXPECT_EQ(fs::last_write_time(codex_), old);
}

// The user's docs-eu entry exists before any sidecar does, so nothing marks it as managed. Both
// writers must leave it alone, still succeed, and write the other server.
TEST_F(ManagedConfig, AUsersServerOfTheSameNameIsNeverAdopted) {
    const std::string codex_user = "[mcp_servers.docs-eu]\ncommand = \"my-docs\"\nargs = [\"--stdio\"]\n";
    write_with_folders(codex_, codex_user);
    const std::string opencode_user = R"({"mcp": {"servers": {"docs-eu": {"type": "local", "command": ["x"]}}}})";
    write_with_folders(opencode_, opencode_user);
    const std::vector servers = {server("Docs (EU)"), server("Tracker")};

    const auto codex = write_codex_config(endpoint_, true, servers, env_);
    ASSERT_TRUE(codex) << codex.error().text();
    // On success the result holds the slugs that were skipped because the user already has an
    // entry of that name.
    EXPECT_EQ(*codex, std::vector<std::string>{"docs-eu"});
    auto document = toml::Document::parse(read_file(codex_));
    ASSERT_TRUE(document);
    // The user's entry starts a local command; a url merged into the same table would mix two
    // kinds of server.
    EXPECT_EQ(document->get({"mcp_servers", "docs-eu", "url"}), nullptr);
    EXPECT_EQ(document->get({"mcp_servers", "docs-eu", "command"})->value<std::string>(), "my-docs");
    EXPECT_NE(document->get({"mcp_servers", "tracker", "url"}), nullptr);
    // Leaving docs-eu out of the record is what protects it from the clearing call that follows.
    EXPECT_EQ(read_mcp_sidecar(mcp_sidecar_path(codex_)), std::vector<std::string>{"tracker"});
    ASSERT_TRUE(write_codex_config(endpoint_, false, {}, env_));
    EXPECT_EQ(read_file(codex_), codex_user);

    const auto opencode = opencode_mcp_servers(endpoint_, servers, env_);
    ASSERT_TRUE(opencode) << opencode.error().text();
    EXPECT_EQ(*opencode, std::vector<std::string>{"docs-eu"});
    EXPECT_EQ(json::Value::parse(read_file(opencode_))["mcp"]["servers"]["docs-eu"]["type"], "local");
    ASSERT_TRUE(opencode_mcp_servers(endpoint_, {}, env_));
    EXPECT_EQ(read_file(opencode_), opencode_user);
}

TEST_F(ManagedConfig, ClearingCodexTakesBackOnlyWhatWasWritten) {
    struct Case {
        std::string name;
        std::string user;  // the user's own part of the file
        // Top-level tables that must outlive the clearing because the user has entries in them;
        // the ones not listed must disappear entirely, not stay behind empty.
        std::vector<std::string> kept_tables;
    };
    const std::vector<Case> cases = {
        {"alone", "", {}},
        {"beside foreign entries",
         "[plugins.\"other@elsewhere\"]\nenabled = true\n\n[marketplaces.elsewhere]\nsource = \"/x\"\n\n"
         "[mcp_servers.mine]\nurl = \"http://localhost:9/mcp\"\n",
         {"plugins", "marketplaces", "mcp_servers"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the config and the sidecar of the previous case, so each case starts with no
        // record. An empty `user` then means that no config file exists before the first write.
        fs::remove_all(dir_ / "codex");
        if (!c.user.empty()) write_with_folders(codex_, c.user);
        const std::vector servers = {server("Docs (EU)"), server("Tracker")};
        ASSERT_TRUE(write_codex_config(endpoint_, true, servers, env_));

        ASSERT_TRUE(write_codex_config(endpoint_, false, {}, env_));
        const auto text = read_file(codex_);
        auto document = toml::Document::parse(text);
        ASSERT_TRUE(document) << text;
        EXPECT_FALSE(document->get({"plugins", "nimbrel-managed@nimbrel"})) << text;
        EXPECT_FALSE(document->get({"marketplaces", "nimbrel"})) << text;
        EXPECT_FALSE(document->get({"mcp_servers", "docs-eu"})) << text;
        EXPECT_FALSE(document->get({"mcp_servers", "tracker"})) << text;
        for (const std::string table : {"plugins", "marketplaces", "mcp_servers"}) {
            const bool kept = std::ranges::find(c.kept_tables, table) != c.kept_tables.end();
            // For "alone" all three lookups must be null, while in the second case all three
            // tables must remain, each holding just the user's entry.
            EXPECT_EQ(document->get({table}) != nullptr, kept) << table << "\n" << text;
        }
        if (!c.user.empty()) {
            EXPECT_EQ(text, c.user);
        }
        // Once nothing is managed the sidecar is removed, not left as an empty list.
        EXPECT_FALSE(fs::exists(mcp_sidecar_path(codex_)));
    }
}

TEST_F(ManagedConfig, ServersThatAreNoLongerManagedLeaveCodex) {
    const std::vector both = {server("Docs (EU)"), server("Tracker")};
    ASSERT_TRUE(write_codex_config(endpoint_, true, both, env_));
    const std::vector one = {server("Tracker")};
    // docs-eu is in the record from the first call but not in the new list, so it is removed;
    // tracker is in both and stays.
    ASSERT_TRUE(write_codex_config(endpoint_, true, one, env_));
    auto document = toml::Document::parse(read_file(codex_));
    ASSERT_TRUE(document);
    EXPECT_FALSE(document->get({"mcp_servers", "docs-eu"}));
    EXPECT_TRUE(document->get({"mcp_servers", "tracker", "url"}));
    EXPECT_EQ(read_mcp_sidecar(mcp_sidecar_path(codex_)), std::vector<std::string>{"tracker"});
}

// An error has to leave both files as they were: the config unchanged and no sidecar created,
// since a record without a matching entry would claim a slug that was never written.
TEST_F(ManagedConfig, CodexFailuresWriteNothing) {
    struct Case {
        std::string name;
        std::string config;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"unparsable", "model = \n", fmt::format("toml parse {}: ", codex_.string())},
        // The user's own server, in a form the editor cannot add a table to.
        {"inline mcp table", "mcp_servers = { mine = { url = \"x\" } }\n",
         fmt::format("io error in edit {}: config key mcp_servers.docs-eu.url", codex_.string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_with_folders(codex_, c.config);
        const std::vector servers = {server("Docs (EU)")};
        const auto result = write_codex_config(endpoint_, true, servers, env_);
        ASSERT_FALSE(result);
        // Only the start is compared, because the parser or editor may add its own detail after
        // it.
        EXPECT_TRUE(result.error().text().starts_with(c.expected)) << result.error().text();
        EXPECT_EQ(read_file(codex_), c.config);
        EXPECT_FALSE(fs::exists(mcp_sidecar_path(codex_)));
    }
}

TEST_F(ManagedConfig, TwoServersWithOneSlugShareOneRecordedEntry) {
    // Must exist before the write so that it catches the warning.
    testing::LogCapture logs;
    // Both names reduce to docs-eu, so they compete for one table and the record must list that
    // slug once.
    const std::vector servers = {server("Docs EU"), server("docs-eu")};
    ASSERT_TRUE(write_codex_config(endpoint_, true, servers, env_));
    EXPECT_EQ(read_mcp_sidecar(mcp_sidecar_path(codex_)), std::vector<std::string>{"docs-eu"});
    const auto warned = logs.with_message("two managed MCP servers share one slug; the later one is written");
    // Counted before the OpenCode call below, so warnings from that call cannot affect the number.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, obs::Level::Warn);
    EXPECT_EQ(warned[0].field("earlier"), "Docs EU");
    EXPECT_EQ(warned[0].field("later"), "docs-eu");

    ASSERT_TRUE(opencode_mcp_servers(endpoint_, servers, env_));
    EXPECT_EQ(read_mcp_sidecar(mcp_sidecar_path(opencode_)), std::vector<std::string>{"docs-eu"});
}

TEST_F(ManagedConfig, AnExistingConfigKeepsItsOwnerAndLosesWiderPermissions) {
    OSTREL_REQUIRE_ROOT();
    write_with_folders(codex_, "model = \"o5\"\n");
    ASSERT_EQ(::chown(codex_.c_str(), testing::kNobody, testing::kNobody), 0);
    ASSERT_EQ(::chmod(codex_.c_str(), 0664), 0);
    const std::vector servers = {server("Docs (EU)")};
    ASSERT_TRUE(write_codex_config(endpoint_, true, servers, env_));
    struct stat st {};
    ASSERT_EQ(::stat(codex_.c_str(), &st), 0);
    // The writer runs as root here, yet the file must still belong to the user; with mode 0600 and
    // root as owner, they could no longer read their own config.
    EXPECT_EQ(st.st_uid, testing::kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The host file cannot be replaced (a sticky folder and someone else's file), but the sidecar
// can: it must then still name the old entry, whose token stays in the file.
TEST_F(ManagedConfig, AFailedWriteKeepsTheOldSlugsRecorded) {
    OSTREL_REQUIRE_ROOT();
    const auto folder = dir_ / "codex";
    fs::create_directories(folder);
    // In a sticky folder anyone may create files, but an unprivileged user can replace or delete
    // only files they own. The config stays root's, so replacing it fails.
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    // Lets the unprivileged user pass through the temporary folder to reach the files.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const std::vector old = {server("Old Docs")};
    ASSERT_TRUE(write_codex_config(endpoint_, true, old, env_));
    // The first write left the file at 0600. Opening it up lets the unprivileged run read it, so
    // the failure comes from the write and not from the read.
    ASSERT_EQ(::chmod(codex_.c_str(), 0666), 0);
    const auto sidecar = mcp_sidecar_path(codex_);
    // Ownership of the sidecar is what allows it to be replaced despite the sticky bit.
    ASSERT_EQ(::chown(sidecar.c_str(), testing::kNobody, testing::kNobody), 0);
    const auto before = read_file(codex_);

    testing::run_as_nobody([&] {
        const std::vector fresh = {server("New Docs")};
        const auto result = write_codex_config(endpoint_, true, fresh, env_);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().text().starts_with("io error in write config.toml")) << result.error().text();
    });
    EXPECT_EQ(read_file(codex_), before);
    // The record holds the union, old slugs first. The file still contains old-docs, so dropping
    // that name would leave an entry that no later call recognises as managed.
    EXPECT_EQ(read_mcp_sidecar(sidecar), (std::vector<std::string>{"old-docs", "new-docs"}));
}

TEST_F(ManagedConfig, OpenCodeGetsRemoteEntriesBehindTheProxy) {
    write_with_folders(opencode_,
                       R"({"theme": "dark", "mcp": {"servers": {"mine": {"type": "local", "command": ["x"]}}}})");
    const std::vector servers = {server("Docs (EU)")};
    ASSERT_TRUE(opencode_mcp_servers(endpoint_, servers, env_));

    const auto written = json::Value::parse(read_file(opencode_));
    const json::Value expected = json::Value::parse(fmt::format(
        R"({{"type": "remote", "url": "http://127.0.0.1:48300/mcp/docs-eu", "headers": {{"Authorization": "{}"}}, "oauth": false}})",
        opencode_bearer()));
    // Comparing the whole object also catches extra or missing keys, not just wrong values.
    EXPECT_EQ(written["mcp"]["servers"]["docs-eu"], expected);
    EXPECT_EQ(written["mcp"]["servers"]["mine"]["type"], "local");
    EXPECT_EQ(written["theme"], "dark");
    EXPECT_EQ(testing::mode_of(opencode_), 0600u);
    EXPECT_EQ(read_mcp_sidecar(mcp_sidecar_path(opencode_)), std::vector<std::string>{"docs-eu"});
}

TEST_F(ManagedConfig, OpenCodeWithoutServersTakesBackOnlyRecordedEntries) {
    const std::vector servers = {server("Docs (EU)")};
    // The user's entry is remote too, just like a managed one, so only the sidecar can tell them
    // apart.
    write_with_folders(opencode_, R"({"mcp": {"servers": {"mine": {"type": "remote", "url": "http://x"}}}})");
    ASSERT_TRUE(opencode_mcp_servers(endpoint_, servers, env_));
    ASSERT_TRUE(opencode_mcp_servers(endpoint_, {}, env_));
    const auto written = json::Value::parse(read_file(opencode_));
    EXPECT_EQ(written, json::Value::parse(R"({"mcp": {"servers": {"mine": {"type": "remote", "url": "http://x"}}}})"));
    EXPECT_FALSE(fs::exists(mcp_sidecar_path(opencode_)));

    // Nothing recorded: the file is left as it is, byte for byte.
    const std::string untouched = "{\n\"theme\":   \"dark\"}\n";
    testing::write_file(opencode_, untouched);
    ASSERT_TRUE(opencode_mcp_servers(endpoint_, {}, env_));
    EXPECT_EQ(read_file(opencode_), untouched);

    // Everything ours: "servers" and "mcp" go once empty.
    testing::write_file(opencode_, R"({"theme": "dark"})");
    ASSERT_TRUE(opencode_mcp_servers(endpoint_, servers, env_));
    ASSERT_TRUE(opencode_mcp_servers(endpoint_, {}, env_));
    EXPECT_EQ(json::Value::parse(read_file(opencode_)), json::Value::parse(R"({"theme": "dark"})"));
}

// A string under `mcp` cannot hold servers, and replacing it would destroy the user's value. The
// call fails instead, naming the file and the type it found, and leaves no sidecar.
TEST_F(ManagedConfig, OpenCodeRefusesAForeignMcpValue) {
    const std::string text = R"({"mcp": "off"})";
    write_with_folders(opencode_, text);
    const std::vector servers = {server("Docs (EU)")};
    const auto result = opencode_mcp_servers(endpoint_, servers, env_);
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error().text(),
        fmt::format("{}: `mcp` is a string, expected an object; not rewriting a foreign value", opencode_.string()));
    EXPECT_EQ(read_file(opencode_), text);
    EXPECT_FALSE(fs::exists(mcp_sidecar_path(opencode_)));
}

TEST_F(ManagedConfig, PruneRemovesOnlyAnEmptyTable) {
    auto document = toml::Document::parse("a = 1\n[empty]\n\n[full]\nx = 1\n");
    ASSERT_TRUE(document);
    // A plain value, a table with content and a missing key are all left alone, and each still
    // counts as success. Only `empty` goes, together with the blank line after it.
    for (const auto* key : {"a", "full", "missing", "empty"}) ASSERT_TRUE(prune_empty_table(*document, key));
    EXPECT_EQ(document->render(), "a = 1\n[full]\nx = 1\n");
}

}  // namespace
}  // namespace ostrel::install::mdm::policy
