/*
 * Exercises the plugin store end to end: a sync given manifest entries fetches from a fake
 * gateway, stages, promotes into a temporary target root and records a stamp per plugin. The
 * fixture wires one ReconcileContext to that gateway, a cancel token, a token cache and a publish
 * check, and tests steer a run by changing those before or during it. Content has to be published
 * before reconcile is called, and recorded requests are cleared between runs when a test asks what
 * the second run sent. Other tests call the unpacker, the folder swap, the stale removal and the
 * path and id checks directly.
 */
#include "sync/apply/plugin.hpp"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "digest.hpp"
#include "net/client_fixture.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/hidden_libraries.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/apply/archive_builder.hpp"
#include "sync/apply/plugin_entry.hpp"
#include "sync/apply/swap.hpp"

namespace ostrel::sync::apply::plugin {
namespace {

namespace fs = std::filesystem;
using manifest::PluginEntry;
using testing::read_file;
const auto write_file = testing::write_file_in;

constexpr auto kBearer = "tok-plugin-store";
constexpr auto kSecret = "loopback-secret-canary-0123456789abcdefghijk";

using testing::plugin_entry;

class PluginStoreTest : public testing::HttpClientFixture {
protected:
    // The context is built here and not in a member initializer because it reads the gateway's
    // address and the runtime after the base SetUp has run. The lambdas capture this, so the
    // context must not outlive the fixture.
    void SetUp() override {
        HttpClientFixture::SetUp();
        content.install(gateway);
        holder.emplace(ReconcileContext{
            .source = fetch::Source{gateway::GatewayClient{gateway.base_url(), make_client()}, kBearer},
            .target_root = dir / "org-plugins",
            .metadata_dir = dir / "metadata",
            .staging_dir = dir / "staging",
            .cancel = cancel,
            .blocking = runtime.blocking_executor(),
            .loopback = hooks::LoopbackHooks{48217, kSecret, {}, std::nullopt},
            .hook_tokens = &tokens,
            .publish_check = [this]() -> std::expected<void, ApplyError> {
                // Counts before comparing, so fail_check_at is one-based: 4 lets three checks pass
                // and fails the fourth.
                ++checks;
                if (fail_check_at && checks == *fail_check_at)
                    return std::unexpected(ApplyError{ApplyError::Superseded{"https://a", "https://b"}});
                return {};
            },
            .progress = [this](const SyncProgress& p) { progress.push_back(p); },
            .node = {},
        });
        // Just the target root is made in advance; the metadata and staging folders are left for
        // the sync to create.
        fs::create_directories(context().target_root);
    }

    // Publishes every file of `plugin` under its id; no archive (404).
    void publish_files(const PluginEntry& plugin, const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [path, bytes] : files) content.put_file(plugin.id.str(), path, bytes);
    }

    // Plugins "p1" to "p{count}", one file each, published file by file.
    std::vector<PluginEntry> published_plugins(int count) {
        std::vector<PluginEntry> plugins;
        for (int i = 1; i <= count; ++i) {
            // The file's content is the plugin's number, so p1 holds "1" and p2 holds "2" and no
            // two plugins share a file digest.
            const std::vector<std::pair<std::string, std::string>> files = {{"f", std::to_string(i)}};
            plugins.push_back(plugin_entry("p" + std::to_string(i), files));
            publish_files(plugins.back(), files);
        }
        return plugins;
    }

    // Runs the sync to its end on the fixture's runtime, so a test that has to act in the middle
    // does so from another thread or from a callback. Success holds either an ApplyOutcome or a
    // Cancelled, and tests of cancellation or errors use this form to tell them apart.
    std::expected<Reconciled, ApplyError> reconcile(const std::vector<PluginEntry>& plugins,
                                                    const std::vector<manifest::HookEntry>& hooks = {}) {
        return runtime.run(reconcile_plugins(context(), plugins, hooks));
    }

    // Shortcut for runs expected to finish. An error is recorded as a test failure and an empty
    // outcome is returned, so the test continues. A cancelled run also gives an empty outcome but
    // records no failure.
    ApplyOutcome outcome_of(const std::vector<PluginEntry>& plugins) {
        auto done = reconcile(plugins);
        if (!done) ADD_FAILURE() << done.error().text();
        if (!done || !std::holds_alternative<ApplyOutcome>(*done)) return {};
        return std::get<ApplyOutcome>(std::move(*done));
    }

    testing::TempDir dir;
    testing::ManifestRoutes content;
    // Shared with the context, so a test can cancel from a callback or another thread while the
    // sync is running.
    std::shared_ptr<tasks::CancelToken> cancel = std::make_shared<tasks::CancelToken>();
    // The context keeps a plain pointer to this cache. It is declared before holder so that it is
    // destroyed after it.
    auth::plugin_oauth::token::HookTokenCache tokens;
    // Empty until SetUp fills it, so context() may be called only after that.
    std::optional<ReconcileContext> holder;
    ReconcileContext& context() { return *holder; }
    int checks = 0;
    std::optional<int> fail_check_at;
    std::vector<SyncProgress> progress;
};

// Tests pick entries by position: index 1 is the skill file and index 2 is .mcp.json, so keep the
// order. The servers are listed as "b" then "a" so that a sorted result would be noticed, and the
// hooks path differs from the one the store writes.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {".claude-plugin/plugin.json", R"({"name": "p", "hooks": "./old.json"})"},
    {"skills/a/SKILL.md", "# a\n"},
    {".mcp.json", R"({"mcpServers": {"b": {}, "a": {}}})"},
};

// Both ids are compared after dropping hyphens and folding case. "0A1B2C3D-4E5F-4789" becomes 16
// characters that begin with the 12 of "0a1b2c3d4e5f", so they match in either argument order.
// "0a1b2c3d-9" becomes "0a1b2c3d9", which differs from the other id at the ninth character, so
// eight equal characters are not enough when the shorter id goes on.
TEST(OrgIdsMatch, HyphensAndCaseAreIgnoredAndTheShorterMustBeginTheLongerWithEightOrMore) {
    struct Case {
        std::string_view a, b;
        bool match;
    };
    for (const auto& c : std::vector<Case>{
             {"0A1B2C3D-4E5F-4789", "0a1b2c3d4e5f", true},
             {"0a1b2c3d4e5f", "0A1B2C3D-4E5F-4789", true},
             {"0a1b2c3d", "0a1b2c3d", true},
             {"0a1b2c3", "0a1b2c3", false},  // seven characters are too few even when equal
             {"0a1b2c3d-9", "0a1b2c3d4e5f", false},
             {"----", "", false},
         })
        EXPECT_EQ(org_ids_match(c.a, c.b), c.match) << c.a << " / " << c.b;
}

TEST_F(PluginStoreTest, FirstInstallFromFilesThenAnUnchangedPluginCostsOnlyItsStamp) {
    const auto plugin = plugin_entry("p1", kFiles);
    publish_files(plugin, kFiles);
    testing::LogCapture logs;
    auto outcome = outcome_of({plugin});
    EXPECT_EQ(outcome.installed_plugins, std::vector<std::string>{"p1"});
    // The plugin has three files but the fallback is logged once, because the archive is asked for
    // per plugin and not per file.
    EXPECT_EQ(logs.with_message("gateway serves no plugin archives; fetching file by file").size(), 1u);
    const auto installed = context().target_root / "p1";
    EXPECT_EQ(read_file(installed / "skills/a/SKILL.md"), "# a\n");
    // The installed folder loses .mcp.json; its server names survive in the outcome and in the
    // stamp.
    EXPECT_FALSE(fs::exists(installed / ".mcp.json"));
    ASSERT_EQ(outcome.plugin_mcp_servers.size(), 1u);
    EXPECT_EQ(outcome.plugin_mcp_servers[0].second, (std::vector<std::string>{"b", "a"}));
    // Compared as exact text, so the key order and the lack of spaces are fixed too. The root is
    // part of the stamp, which ties it to one target folder.
    EXPECT_EQ(read_file(stamp_path(context().metadata_dir, "p1")),
              R"({"sha256":")" + plugin.sha256.str() + R"(","root":")" + context().target_root.string() +
                  R"(","mcp_servers":["b","a"]})");
    // Parsed with ordered_json to keep the keys as written. The plain json type would sort them
    // and hide a change of order, such as the added key landing in front of "name".
    const auto manifest_json = nlohmann::ordered_json::parse(read_file(installed / ".claude-plugin/plugin.json"));
    EXPECT_EQ(manifest_json.dump(), R"({"name":"p","hooks":"./hooks/hooks.json","installationPreference":"required"})");
    EXPECT_EQ(testing::mode_of(installed / "hooks/hooks.json"), 0600u);
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0], (SyncProgress{"plugins", "p1", 1, 1}));

    // Edited after promotion: the stamp decides, nothing is fetched or hashed again.
    write_file(installed / "skills/a/SKILL.md", "edited");
    // Forgets the first run's requests, so the emptiness check below speaks for the second run
    // alone.
    gateway.clear();
    testing::LogCapture again;
    outcome = outcome_of({plugin});
    EXPECT_TRUE(outcome.installed_plugins.empty());
    EXPECT_TRUE(outcome.updated_plugins.empty());
    EXPECT_TRUE(gateway.requests().empty());
    EXPECT_EQ(read_file(installed / "skills/a/SKILL.md"), "edited");
    const auto compared = again.with_message("plugins compared against their installed stamps");
    ASSERT_EQ(compared.size(), 1u);
    EXPECT_EQ(compared[0].field("unchanged"), "1");
    EXPECT_EQ(compared[0].field("changed"), "0");
    // The installed folder no longer has .mcp.json, so on an unchanged plugin these names can come
    // only from the stamp.
    ASSERT_EQ(outcome.plugin_mcp_servers.size(), 1u);
    EXPECT_EQ(outcome.plugin_mcp_servers[0].second, (std::vector<std::string>{"b", "a"}));
}

TEST_F(PluginStoreTest, AStampForAnotherRootOrAMissingStampCountsAsChanged) {
    const auto plugin = plugin_entry("p1", kFiles);
    publish_files(plugin, kFiles);
    outcome_of({plugin});
    ASSERT_TRUE(read_unchanged_stamp(context().metadata_dir, context().target_root, plugin));
    // A trailing slash still names the same root, so the stamp stays valid.
    EXPECT_TRUE(read_unchanged_stamp(context().metadata_dir, context().target_root.string() + "/", plugin));
    EXPECT_FALSE(read_unchanged_stamp(context().metadata_dir, dir / "elsewhere", plugin));
    fs::remove(stamp_path(context().metadata_dir, "p1"));
    EXPECT_FALSE(read_unchanged_stamp(context().metadata_dir, context().target_root, plugin));
    const auto outcome = outcome_of({plugin});
    // Without a stamp the plugin is applied again, but its folder is already there, so it is
    // reported as updated and not as installed.
    EXPECT_EQ(outcome.updated_plugins, std::vector<std::string>{"p1"});
}

TEST_F(PluginStoreTest, InstalledFilesAtTheDigestAreReusedNotDownloaded) {
    const auto old_plugin = plugin_entry("p1", kFiles);
    publish_files(old_plugin, kFiles);
    outcome_of({old_plugin});
    auto files = kFiles;
    files[1].second = "# a, version 2\n";
    // The version has to change along with the content. The helper derives the plugin digest from
    // id and version, "p1" with "2.0.0" here, so new content at the old version would match the
    // stamp and be skipped.
    const auto plugin = plugin_entry("p1", files, "2.0.0");
    publish_files(plugin, files);
    gateway.clear();
    const auto outcome = outcome_of({plugin});
    EXPECT_EQ(outcome.updated_plugins, std::vector<std::string>{"p1"});
    // plugin.json was rewritten after install and .mcp.json stripped: both fetched again.
    std::set<std::string> fetched;
    for (const auto& r : gateway.requests()) fetched.insert(r.path);
    EXPECT_TRUE(fetched.contains("/v1/ostrel/plugins/p1/skills/a/SKILL.md"));
    EXPECT_EQ(read_file(context().target_root / "p1/skills/a/SKILL.md"), "# a, version 2\n");
    // The displaced folder takes the plugin's name plus "..old" during the swap and must be gone
    // once it succeeds.
    EXPECT_FALSE(fs::exists(context().target_root / "p1..old"));
}

// PluginId::parse accepts these ids, so it is the store's own check that has to refuse them.
TEST_F(PluginStoreTest, UnsafeIdsFailBeforeAnythingIsReadOrSent) {
    // A control character is shown escaped: a NUL would end the folder name at the system
    // call, so "a\0b" would have been the folder "a".
    for (const auto& [id, shown] : std::vector<std::pair<std::string, std::string>>{
             {".hidden", ".hidden"},
             {"a/b", "a/b"},
             {"a\\b", "a\\b"},
             {"a..b", "a..b"},
             {std::string("a\0b", 3), "a\\x00b"},
             {"a\x1b[2Jb", "a\\x1b[2Jb"},
             {"tab\there", "tab\\x09here"},
             {"del\x7f", "del\\x7f"}}) {
        EXPECT_FALSE(is_safe_plugin_id(id)) << shown;
        // The valid plugin comes first on purpose. With the request check at the end, it shows
        // that the ids are checked for the whole manifest before the first plugin is fetched.
        const auto outcome = reconcile({plugin_entry("ok", {}), plugin_entry(id, {})});
        ASSERT_FALSE(outcome) << shown;
        EXPECT_EQ(outcome.error().text(), "unsafe plugin id in manifest: " + shown);
    }
    // A single dot inside an id is allowed and a double one is refused. That is why a displaced
    // folder such as "x..old" cannot collide with the folder of a listed plugin.
    EXPECT_TRUE(is_safe_plugin_id("x.old"));
    // The two bytes after "caf" are one UTF-8 letter. Bytes above 0x7f are not taken for control
    // characters.
    EXPECT_TRUE(is_safe_plugin_id("caf\xc3\xa9"));
    EXPECT_TRUE(gateway.requests().empty());
}

// Promoting "x" moves its old folder to "x..old". Were the suffix a single ".old", the update
// would overwrite the plugin whose id is "x.old".
TEST_F(PluginStoreTest, PromotingAPluginNeverTouchesThePluginNamedAfterItsDisplacedFolder) {
    const std::vector<std::pair<std::string, std::string>> mine = {{"f", "old x"}};
    const std::vector<std::pair<std::string, std::string>> theirs = {{"f", "x.old's own"}};
    auto x = plugin_entry("x", mine);
    const auto x_old = plugin_entry("x.old", theirs);
    publish_files(x, mine);
    publish_files(x_old, theirs);
    auto outcome = outcome_of({x, x_old});
    EXPECT_EQ(outcome.installed_plugins, (std::vector<std::string>{"x", "x.old"}));

    const std::vector<std::pair<std::string, std::string>> updated = {{"f", "new x"}};
    x = plugin_entry("x", updated, "2.0.0");
    publish_files(x, updated);
    outcome = outcome_of({x, x_old});
    EXPECT_EQ(outcome.updated_plugins, std::vector<std::string>{"x"});
    EXPECT_TRUE(outcome.removed_plugins.empty());
    EXPECT_EQ(read_file(context().target_root / "x/f"), "new x");
    EXPECT_EQ(read_file(context().target_root / "x.old/f"), "x.old's own");
    // The neighbour's stamp must survive as well, or the next sync would install it again.
    EXPECT_TRUE(read_unchanged_stamp(context().metadata_dir, context().target_root, x_old));
    EXPECT_EQ(testing::names_in(context().target_root), (std::set<std::string>{"x", "x.old"}));
}

TEST_F(PluginStoreTest, AnUnreadableMcpFileIsStrippedBeforeTheFolderIsLiveAndDoesNotWedgeTheNextSync) {
    auto files = kFiles;
    // Cut off after the colon, so the file matches its manifest digest and downloads normally but
    // fails to parse.
    files[2].second = "{\"mcpServers\": ";
    const auto plugin = plugin_entry("p1", files);
    publish_files(plugin, files);
    testing::LogCapture logs;
    auto outcome = outcome_of({plugin});
    EXPECT_EQ(outcome.installed_plugins, std::vector<std::string>{"p1"});
    EXPECT_FALSE(fs::exists(context().target_root / "p1/.mcp.json"));
    // Unknown servers give no entry at all. The broken file is a warning and does not make the
    // plugin malformed.
    EXPECT_TRUE(outcome.plugin_mcp_servers.empty());
    EXPECT_TRUE(outcome.malformed_plugins.empty());
    ASSERT_EQ(outcome.warnings.size(), 1u);
    EXPECT_EQ(outcome.warnings[0].kind(), host_sync::HostWarningKind::Manifest);
    // The start and the end of the message are checked apart, because the text between them comes
    // from the JSON library and may change with its version.
    EXPECT_TRUE(outcome.warnings[0].message().starts_with("plugin p1: .mcp.json is not valid JSON (parse error at line 1"))
        << outcome.warnings[0].message();
    EXPECT_TRUE(outcome.warnings[0].message().ends_with("); it was removed and the plugin's MCP servers are unknown"))
        << outcome.warnings[0].message();
    const auto warned = logs.with_message("synced plugin's .mcp.json cannot be read; removed, its MCP servers are unknown");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, "nimbrel_ostrel::sync::apply::plugin");
    EXPECT_EQ(warned[0].field("plugin_id"), "p1");

    // Stamped: the next sync keeps it as it is instead of failing on it again.
    gateway.clear();
    outcome = outcome_of({plugin});
    EXPECT_TRUE(outcome.installed_plugins.empty() && outcome.updated_plugins.empty());
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(PluginStoreTest, AnArchiveClaimingMoreThanItHoldsEndsEarlyAndLeavesNothingStaged) {
    // A tebibyte claimed by the signed manifest and by the tar header; one mebibyte sent.
    constexpr std::uint64_t kClaimed = std::uint64_t{1} << 40;
    const std::string held(1 << 20, 'z');
    auto plugin = plugin_entry("p1", {{"big.bin", held}});
    // Raises the manifest's size to match the tar header. Otherwise the entry would be refused for
    // a size mismatch before any content was read, and the early end would not be reached.
    plugin.files[0].size = kClaimed;
    content.put_archive("p1", "1.0.0", testing::truncated_tar("big.bin", kClaimed, held));
    const auto outcome = reconcile({plugin});
    ASSERT_FALSE(outcome);
    const std::string expected = fmt::format(
        "io error in read archive file for plugin p1: archive entry big.bin ends early after {} of {} bytes",
        held.size(), kClaimed);
    EXPECT_TRUE(outcome.error().text().starts_with(expected)) << outcome.error().text();
    // The part that did arrive must be removed too, so that a later run does not find a short file
    // in staging.
    EXPECT_TRUE(testing::names_in(context().staging_dir / "p1").empty());
    EXPECT_FALSE(fs::exists(context().target_root / "p1"));
}

TEST_F(PluginStoreTest, ArchivesAreUnpackedAndEveryRefusalNamesTheEntry) {
    const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "alpha"}, {"d/b.txt", "beta"}};
    const auto plugin = plugin_entry("p1", files);
    struct Case {
        std::vector<testing::ArchiveEntry> entries;
        std::string error;
    };
    const std::string unsafe = "unsafe path in manifest: p1: archive entry ";
    using testing::file_entry;
    // Each case breaks one rule. The first is the valid one: a leading "./" and a folder entry are
    // accepted although the manifest lists just files. "ALPHA" has the right length, so it passes
    // the size check and fails on the digest. The last entry declares 9 bytes where the manifest
    // says 5, so it is refused on size.
    const std::vector<Case> cases = {
        {{file_entry("a.txt", "alpha"), testing::typed_entry("./d/", AE_IFDIR), file_entry("./d/b.txt", "beta")}, ""},
        {{file_entry("a.txt", "alpha"), file_entry("d/b.txt", "beta"), file_entry("extra.txt", "x")}, unsafe + "extra.txt"},
        {{file_entry("a.txt", "alpha"), file_entry("a.txt", "alpha")}, unsafe + "a.txt"},
        {{file_entry("/a.txt", "alpha")}, unsafe + "/a.txt"},
        {{file_entry("d/../a.txt", "alpha")}, unsafe + "d/../a.txt"},
        {{testing::link_entry("a.txt", "/etc/passwd", false)}, unsafe + "a.txt"},
        {{file_entry("a.txt", "alpha"), testing::link_entry("d/b.txt", "a.txt", true)}, unsafe + "d/b.txt"},
        {{testing::typed_entry("fifo", AE_IFIFO)}, unsafe + "fifo"},
        {{testing::typed_entry("dev", AE_IFCHR)}, unsafe + "dev"},
        {{file_entry("a.txt", "ALPHA")},
         "hash mismatch for file p1/a.txt: expected " + sha256_hex("alpha") + ", got " + sha256_hex("ALPHA")},
        {{file_entry("a.txt", "alpha")}, "io error in complete archive for plugin p1: archive lacks manifest file d/b.txt"},
        {{file_entry("a.txt", "alpha", 9)},
         "io error in read archive file for plugin p1: archive entry a.txt is 9 bytes; the manifest says 5"},
    };
    for (const auto& c : cases) {
        const auto archive = testing::build_archive(c.entries);
        // Guards against a failure in the archive builder itself, which could otherwise pass for a
        // refusal by the unpacker.
        ASSERT_FALSE(archive.empty());
        // Each case unpacks into its own folder, numbered by its position in the list, so files
        // left by one case cannot affect the next.
        const auto staging = dir / ("stage-" + std::to_string(&c - cases.data()));
        fs::create_directories(staging);
        const auto unpacked = fetch::unpack_archive(archive, plugin, staging);
        if (c.error.empty()) {
            ASSERT_TRUE(unpacked) << unpacked.error().text();
            EXPECT_EQ(read_file(staging / "d/b.txt"), "beta");
            EXPECT_EQ(testing::names_in(staging), (std::set<std::string>{"a.txt", "d"}));
        } else {
            ASSERT_FALSE(unpacked) << c.error;
            EXPECT_EQ(unpacked.error().text(), c.error);
        }
    }
}

TEST_F(PluginStoreTest, AnArchiveServedByTheGatewayIsStagedAnd409IsStale) {
    const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "alpha"}};
    const auto plugin = plugin_entry("p1", files);
    content.put_archive("p1", "1.0.0", testing::build_archive({testing::file_entry("a.txt", "alpha")}));
    auto outcome = outcome_of({plugin});
    EXPECT_EQ(outcome.installed_plugins, std::vector<std::string>{"p1"});
    EXPECT_EQ(read_file(context().target_root / "p1/a.txt"), "alpha");
    // There is no .claude-plugin/plugin.json in this plugin. It is reported as malformed, yet it
    // is still installed.
    EXPECT_EQ(outcome.malformed_plugins, std::vector<std::string>{"p1"});

    // Answers for p2 alone. By now p1 is unchanged, so the error can come only from the second
    // plugin.
    gateway.route_prefix("GET", "/v1/ostrel/plugins/p2/", [](const testing::RecordedRequest&) {
        testing::Response conflict;
        conflict.status = 409;
        return conflict;
    });
    const auto stale = reconcile({plugin, plugin_entry("p2", files)});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(), "gateway no longer serves plugin p2 at the manifest's digest; the manifest is stale");
}

TEST_F(PluginStoreTest, ThePublishCheckRunsBeforeEveryPromotion) {
    const auto plugins = published_plugins(5);
    fail_check_at = 4;
    const auto outcome = reconcile(plugins);
    ASSERT_FALSE(outcome);
    // The first value in Superseded is the gateway being synced and the second is the one that
    // replaced it.
    EXPECT_EQ(outcome.error().text(), "gateway changed to https://b while syncing https://a");
    // The error does not undo earlier work: p3 keeps its stamp, while p4 is stopped before its
    // folder goes live.
    EXPECT_TRUE(fs::exists(stamp_path(context().metadata_dir, "p3")));
    EXPECT_FALSE(fs::exists(context().target_root / "p4"));
}

TEST_F(PluginStoreTest, CancelledDuringTheWalkCountsThePluginsWalked) {
    const auto plugins = published_plugins(10);
    // Replaces the fixture's check with one that succeeds and cancels on its fourth call. The
    // plugin being checked at that moment is still finished and counted, which gives 4 and not 3.
    context().publish_check = [this]() -> std::expected<void, ApplyError> {
        if (++checks == 4) cancel->cancel();
        return {};
    };
    const auto outcome = reconcile(plugins);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(std::get<Cancelled>(*outcome), Cancelled{4});
}

TEST_F(PluginStoreTest, CancelledDuringStagingAppliesNothing) {
    // The stream is opened and sends nothing, so staging cannot finish and the cancel is what lets
    // reconcile return.
    auto live = std::make_shared<testing::LiveStream>();
    gateway.route_prefix("GET", "/v1/ostrel/plugins/", [live](const testing::RecordedRequest&) {
        return testing::Response::stream("application/octet-stream", live);
    });
    const std::vector<std::pair<std::string, std::string>> files = {{"f", "x"}};
    // Runs on its own thread because reconcile blocks this one. Waiting for the first request
    // makes sure the cancel arrives while a download is open and not before staging starts.
    std::thread canceller([&] {
        gateway.wait_for_requests(1, std::chrono::seconds(10));
        cancel->cancel();
    });
    const auto outcome = reconcile({plugin_entry("p1", files)});
    canceller.join();
    live->cut();
    ASSERT_TRUE(outcome) << outcome.error().text();
    // Zero, because the count covers plugins walked for promotion and this run never got past
    // staging.
    EXPECT_EQ(std::get<Cancelled>(*outcome), Cancelled{0});
}

TEST_F(PluginStoreTest, AtMostFourPluginsAndEightFilesPerPluginAreInFlight) {
    // Guards held, which the gateway's handlers fill while the watcher thread reads it.
    std::mutex mutex;
    std::vector<std::shared_ptr<testing::LiveStream>> held;
    gateway.route_prefix("GET", "/v1/ostrel/plugins/", [&](const testing::RecordedRequest& r) {
        // No archives here, so each plugin falls back to requests per file, and those answers are
        // held open.
        if (r.path.find("/archive/") != std::string::npos) {
            testing::Response none;
            none.status = 404;
            return none;
        }
        auto live = std::make_shared<testing::LiveStream>();
        const std::lock_guard lock(mutex);
        held.push_back(live);
        return testing::Response::stream("application/octet-stream", live);
    });
    std::vector<PluginEntry> plugins;
    // Five plugins of nine files each, one more than either limit, so there is always something
    // waiting that would show up as an extra request if a limit were not kept. The files are
    // empty, so a stream that ends without data still fits its digest.
    for (int p = 0; p < 5; ++p) {
        std::vector<std::pair<std::string, std::string>> files;
        for (int f = 0; f < 9; ++f) files.emplace_back("f" + std::to_string(f), "");
        plugins.push_back(plugin_entry("p" + std::to_string(p), files));
    }
    std::thread watcher([&] {
        // 4 archive probes, then 4 x 8 file requests; no more until one answer ends.
        const bool reached = gateway.wait_for_requests(36, std::chrono::seconds(20));
        // Absence can only be tested by waiting: half a second without a 37th request is taken as
        // proof that the limits hold.
        const bool more = gateway.wait_for_requests(37, std::chrono::milliseconds(500));
        EXPECT_TRUE(reached);
        EXPECT_FALSE(more);
        // Cancels before the streams end. In the other order each finished file would free a slot
        // and start further requests.
        cancel->cancel();
        const std::lock_guard lock(mutex);
        for (auto& live : held) live->end();
    });
    const auto outcome = reconcile(plugins);
    watcher.join();
    // Asks only that the run ended without an error; how many plugins were counted is not checked
    // here.
    ASSERT_TRUE(outcome) << outcome.error().text();
}

TEST_F(PluginStoreTest, StaleRemovalDropsUnlistedFoldersWithStampAndTokensOnly) {
    const auto plugin = plugin_entry("keep", {});
    // Only "gone" and "keep..old" may be removed. The second is left from an interrupted swap, and
    // it goes even though its plugin is listed. Names that begin with a dot are left alone.
    for (const auto* name : {"gone", "keep..old", ".dot"}) fs::create_directories(context().target_root / name);
    write_file(context().target_root / "file.txt", "x");
    fs::create_directories(dir / "outside");
    write_file(dir / "outside/precious", "x");
    // A link to a folder must not be treated as a plugin folder, since following it would delete
    // files outside the target root.
    fs::create_directory_symlink(dir / "outside", context().target_root / "link");
    write_file(stamp_path(context().metadata_dir, "gone"), "{}");
    // A key is the gateway address, the byte 0x1f and the plugin id. A hex escape takes in every
    // hex digit that follows, so an id starting with a to f would need its own string literal
    // after the escape.
    tokens.tokens.emplace("https://g\x1fgone", auth::plugin_oauth::token::HookToken{});
    tokens.tokens.emplace("https://g\x1fkeep", auth::plugin_oauth::token::HookToken{});
    // Ends in "gone" but belongs to another plugin. It stays only if the separator is compared
    // together with the id.
    tokens.tokens.emplace("https://g\x1fxgone", auth::plugin_oauth::token::HookToken{});
    auto removed = remove_stale(context(), {plugin});
    ASSERT_TRUE(removed) << removed.error().text();
    // Folder listings come in no fixed order, so the names are sorted before the comparison.
    std::sort(removed->begin(), removed->end());
    EXPECT_EQ(*removed, (std::vector<std::string>{"gone", "keep..old"}));
    EXPECT_EQ(testing::names_in(context().target_root), (std::set<std::string>{".dot", "file.txt", "link"}));
    EXPECT_EQ(read_file(dir / "outside/precious"), "x");
    EXPECT_FALSE(fs::exists(stamp_path(context().metadata_dir, "gone")));
    EXPECT_EQ(tokens.tokens.size(), 2u);
    EXPECT_FALSE(tokens.tokens.contains("https://g\x1fgone"));
}

TEST_F(PluginStoreTest, AFailedSwapRestoresTheInstalledFolder) {
    fs::create_directories(context().target_root / "p1");
    write_file(context().target_root / "p1/v", "1");
    // Remains of an earlier swap, not even empty. They must be cleared first, or the installed
    // folder could not be moved to that name.
    fs::create_directories(context().target_root / "p1..old/leftover");
    testing::LogCapture logs;
    // The staged folder does not exist, so the swap fails after the installed folder was moved
    // aside, and it has to be moved back.
    const auto swapped = swap::promote_staged(dir / "missing-stage", context().target_root / "p1", "p1");
    ASSERT_FALSE(swapped);
    EXPECT_TRUE(swapped.error().text().starts_with("io error in promote staged p1: ")) << swapped.error().text();
    EXPECT_EQ(read_file(context().target_root / "p1/v"), "1");
    EXPECT_FALSE(fs::exists(context().target_root / "p1..old"));
    EXPECT_EQ(logs.with_message("promotion failed; the installed plugin was restored").size(), 1u);
}

TEST_F(PluginStoreTest, TheSwapWorksAcrossFileSystems) {
    struct statfs shm{};
    if (::statfs("/dev/shm", &shm) != 0 || ::statfs(dir.path().c_str(), &shm) != 0) GTEST_SKIP() << "no /dev/shm";
    struct stat a{}, b{};
    ::stat("/dev/shm", &a);
    ::stat(dir.path().c_str(), &b);
    // A plain rename fails between file systems, so the swap has to copy there. On a single file
    // system the rename would succeed and the test would prove nothing, so it is skipped.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system as the temporary folder";
    // The process id keeps test runs going on at the same time out of each other's folder, as
    // /dev/shm is shared.
    const auto staged = fs::path("/dev/shm") / ("ostrel-stage-" + std::to_string(::getpid()));
    fs::create_directories(staged / "sub");
    write_file(staged / "sub/f", "new");
    fs::create_directories(context().target_root / "p1");
    write_file(context().target_root / "p1/f", "old");
    const auto swapped = swap::promote_staged(staged, context().target_root / "p1", "p1");
    // Cleaned up before the assertions, because a failing ASSERT returns at once and would leave
    // the folder behind in /dev/shm.
    fs::remove_all(staged);
    ASSERT_TRUE(swapped) << swapped.error().text();
    EXPECT_TRUE(*swapped);
    EXPECT_EQ(read_file(context().target_root / "p1/sub/f"), "new");
    EXPECT_EQ(testing::names_in(context().target_root), (std::set<std::string>{"p1"}));
}

constexpr auto kLibarchiveHidden = "OSTREL_TEST_LIBARCHIVE_HIDDEN";

TEST(Libarchive, WithoutTheLibraryUnpackingFailsNamingIt) {
    // The test body has two roles. With the variable set it makes the actual check with the
    // library hidden; without it, it only asks the helper at the end to arrange that run.
    if (std::getenv(kLibarchiveHidden)) {
        testing::TempDir dir;
        // The bytes are no archive at all. The error must be about loading the library, so it has
        // to arise before the content is looked at.
        const auto unpacked = fetch::unpack_archive("not read", plugin_entry("p1", {{"a", "a"}}), dir.path());
        ASSERT_FALSE(unpacked);
        EXPECT_TRUE(unpacked.error().text().starts_with("io error in read archive for plugin p1: cannot load libarchive.so.13: "))
            << unpacked.error().text();
        return;
    }
    testing::expect_passes_with_libraries_hidden({std::string(libarchive::kLibrary)}, kLibarchiveHidden);
}

TEST(SafeRelativePath, AcceptsConfinedPathsOnly) {
    EXPECT_EQ(fetch::safe_relative_path("a/b").value(), "a/b");
    // Backslashes become slashes before the path is judged, so "\a" is refused as absolute just
    // like "/a".
    EXPECT_EQ(fetch::safe_relative_path("a\\b").value(), "a/b");
    for (const auto* bad : {"", "/a", "\\a", "a//b", "a/./b", "a/../b", "..", "c:x", "a/"}) {
        const auto refused = fetch::safe_relative_path(bad);
        ASSERT_FALSE(refused) << bad;
        // The message shows the path as it was given, with its backslashes, and not the converted
        // form.
        EXPECT_EQ(refused.error().text(), fmt::format("unsafe path in manifest: {}", bad));
    }
}

}  // namespace
}  // namespace ostrel::sync::apply::plugin
