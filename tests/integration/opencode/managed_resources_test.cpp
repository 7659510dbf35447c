/*
 * Runs the OpenCode emitter against a scratch home and checks which files it writes, updates and
 * takes back. Each test builds a set of manifest changes, stages plugin files on disk, and passes
 * both to the emitter through an ApplyContext. Ownership is the thread through the tests: a ledger
 * lists the plugin files the program wrote and a second record keeps the configuration values it
 * replaced, so a later sync, a clear or a profile removal can undo its own work and leave the
 * user's alone. The last tests call the helpers for owned files, path checks, agent front matter
 * and the hook script directly.
 */
#include "integration/opencode/managed_resources.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brand.hpp"
#include "digest.hpp"
#include "integration/opencode/app.hpp"
#include "integration/opencode/managed_resources/content.hpp"
#include "integration/opencode/managed_resources/hook_script.hpp"
#include "integration/opencode/paths.hpp"
#include "integration/opencode/profile.hpp"
#include "integration/reapply.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "models/opencode/agents_md.hpp"
#include "support/run_coroutine.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"
#include "sync/payload_edit.hpp"

namespace ostrel::integration::opencode::managed_resources {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::write_file_in;

constexpr std::string_view kSecret = "canary-loopback-secret";
constexpr std::uint16_t kPort = 48217;

// Plugin content as the sync stages it, with the manifest entries that describe it.
struct StagedFile {
    std::string path;
    std::string bytes;
    // The manifest's digest when it should not be the content's.
    std::optional<std::string> listed_sha = std::nullopt;
    // When false, the manifest lists the file but it is never put on disk, which gives a read
    // failure during the sync.
    bool staged = true;
};

std::string sha(std::string_view bytes) { return sha256_hex(bytes); }

// The two themes differ in content so that a test can tell by bytes and by digest which of them
// ended up in a file.
const std::string kNight = R"({"theme": {"primary": "#112233"}})";
const std::string kDay = R"({"theme": {"primary": "#ffffff"}})";

// The members build on one another: env needs temp, root needs env, and the emitter needs env.
// Their order of declaration is therefore their order of construction and must not be changed
// freely.
class OpenCodeEmit : public ::testing::Test {
protected:
    testing::TempDir temp;
    platform::Environment env = make_env();
    fs::path root = config_dir(env);
    fs::path staged = temp / "staged";
    fs::path managed = temp / "machine" / "opencode";
    OpenCodeEmitter emitter{env};
    testing::AsyncRuntime runtime;

    platform::Environment make_env() {
        auto variables = testing::scratch_home(temp.path());
        // Points the administrator's directory into the scratch area, so a managed OpenCode
        // configuration on the machine running the tests cannot change the result.
        variables[brand::env_var("OPENCODE_MANAGED_DIR")] = (temp / "machine" / "opencode").string();
        return platform::Environment({variables.begin(), variables.end()});
    }

    // Writes the files below staged/<id>/ and returns the manifest entry describing them. The
    // digest listed for a file is that of its bytes unless listed_sha overrides it, and the
    // entry's own digest is just that of the id. Without hooks the key is left out and not set to
    // false.
    json::Value plugin(std::string id, const std::vector<StagedFile>& files, bool hooks) {
        auto entries = json::Value::array();
        for (const auto& file : files) {
            if (file.staged) write_file_in(staged / id / file.path, file.bytes);
            entries.push_back({{"path", file.path}, {"sha256", file.listed_sha.value_or(sha(file.bytes))}, {"size", file.bytes.size()}});
        }
        json::Value entry = {{"id", id}, {"version", "1.0.0"}, {"sha256", sha(id)}, {"files", entries}};
        if (hooks) entry["hooks"] = {{"governance", true}};
        return entry;
    }

    static json::Value marketplace(std::string id, json::Value opencode) {
        return {{"id", id}, {"name", id}, {"plugin_ids", json::Value::array()}, {"opencode", std::move(opencode)}};
    }

    static json::Value rule(std::string id, std::string instructions) {
        return {{"id", id},       {"name", "Rule " + id}, {"description", ""},          {"file_path", "rules/" + id + ".md"},
                {"sha256", sha(id)}, {"instructions", std::move(instructions)}, {"hosts", json::Value::array({"opencode"})}};
    }

    // The full fixture: two plugins with agents, scripts and themes, one skill, one server, one
    // rule, two marketplaces with OpenCode sections.
    json::Value full_changes() {
        // The list mixes files that must arrive with ones that must not. gone.js is listed but not
        // staged, bad.js has the digest of other text, and a:b.md has a colon in its name; each
        // gives a warning. The skill file is ignored without one.
        const std::vector<StagedFile> review = {
            {"agents/reviewer.md", "Review the loser's way.\n"},
            {"agents/Helper.MD", "---\nname: helper\n  mode: primary\n---\nHelp.\n"},
            {"hosts/opencode/plugins/fmt.ts", "export const fmt = 1;\n"},
            {"hosts/opencode/themes/night.json", kNight},
            {"hosts/opencode/themes/day.json", kDay},
            {"hosts/opencode/desktop-themes/night.json", kDay},
            {"hosts/opencode/plugins/gone.js", "x", std::nullopt, false},
            {"hosts/opencode/plugins/bad.js", "real", sha("listed")},
            {"agents/a:b.md", "unsafe"},
            {"skills/release-notes/SKILL.md", "not for OpenCode"},
        };
        // This plugin brings an agent with the same file name as one in acme-review. It is listed
        // second but has the smaller id, so the test can tell the id rule from manifest order.
        const std::vector<StagedFile> tools = {{"agents/reviewer.md", "Review the winner's way.\n"}};
        auto changes = json::Value::object();
        changes["plugins"] = json::Value::array({plugin("acme-review", review, true), plugin("aaa-tools", tools, true)});
        changes["rules"] = json::Value::array({rule("secure-coding", "Never log credentials.")});
        // The digest for night matches the staged file and the one for day does not, so only night
        // is installed as a theme. Both marketplaces set share, with "manual" in the later one, to
        // show which default wins.
        changes["marketplaces"] = json::Value::array({
            marketplace("acme", {{"themes", json::Value::array({{{"name", "night"}, {"sha", sha(kNight)}},
                                                               {{"name", "day"}, {"sha", sha("other")}}})},
                                 {"default_theme", "night"},
                                 {"theme_mode", "dark"},
                                 {"cli_defaults", {{"autoupdate", false}, {"share", "disabled"}}}}),
            marketplace("extra", {{"cli_defaults", {{"share", "manual"}}}}),
        });
        return changes;
    }

    // Makes a new context on each call. The changes are laid over a ready-made payload, and that
    // is where the code-review skill and the acme-tickets server come from, which the tests expect
    // but no change here adds.
    std::shared_ptr<sync::ApplyContext> context(const json::Value& changes) {
        auto context = std::make_shared<sync::ApplyContext>();
        context->manifest =
            std::make_shared<const sync::manifest::SignedManifest>(testing::parsed_payload(testing::edited_payload(changes)));
        context->staged_plugins = staged;
        context->endpoint = {kPort, std::string(kSecret), true};
        context->gateway = "https://gw.example";
        return context;
    }

    EmitResult emit(const json::Value& changes) { return runtime.run(emitter.emit(context(changes))); }

    // The result is dereferenced unchecked, so assert that it succeeded before calling this.
    // Besides collecting the texts, it checks that each warning is of the manifest kind and is
    // attributed to OpenCode.
    std::vector<std::string> messages(const EmitResult& result) {
        std::vector<std::string> out;
        for (const auto& warning : *result) {
            EXPECT_EQ(warning.kind(), host_sync::HostWarningKind::Manifest);
            EXPECT_EQ(warning.host_id(), host_sync::PluginTarget::host(HostKind::OpenCode));
            out.push_back(warning.message());
        }
        return out;
    }

    json::Value read_json(const fs::path& path) { return json::Value::parse(read_file(path)); }
};

// Inode and modification time: an atomic rewrite changes both.
std::pair<ino_t, std::int64_t> identity(const fs::path& path) {
    // The time is put into one number of nanoseconds, so a rewrite within the same second still
    // shows. The zeroed struct gives a defined result if stat fails, which is itself reported.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

TEST_F(OpenCodeEmit, AFullSyncWritesEveryResourceAndASecondChangesNothing) {
    // Planted to collide with the sync in three ways: a theme and a model that must survive, and a
    // share value that a default replaces.
    write_file_in(root / "opencode.json", R"({"theme": "night", "model": "mine/model", "share": "auto"})");
    write_file_in(root / "AGENTS.md", "# My notes\n");
    write_file_in(root / "agents" / "mine.md", "my own agent\n");
    // A hook script at the former place, in plugin/ and not plugins/. If it stayed, OpenCode would
    // have two of them.
    write_file_in(root / "plugin" / "nimbrel-hooks.js", "legacy");
    const auto changes = full_changes();

    const auto result = emit(changes);
    ASSERT_TRUE(result) << result.error().text();
    const auto staged_bad = (staged / "acme-review" / "hosts/opencode/plugins/bad.js").string();
    // One bad file costs a warning and not the sync. The warnings come in the order in which the
    // manifest lists the files.
    EXPECT_EQ(messages(result),
              (std::vector<std::string>{
                  "hosts/opencode/plugins/gone.js of plugin acme-review not projected: io error in read " +
                      (staged / "acme-review" / "hosts/opencode/plugins/gone.js").string() + ": file not found",
                  "hosts/opencode/plugins/bad.js of plugin acme-review not projected: hash mismatch for " + staged_bad +
                      ": expected " + sha("listed") + ", got " + sha("real"),
                  "agents/a:b.md of plugin acme-review not projected: unsafe path in manifest: agents/a:b.md",
              }));

    // Plugin content: the smaller plugin id wins the shared agent name; themes by their rules.
    EXPECT_EQ(read_file(root / "agents/reviewer.md"), "---\nmode: subagent\n---\n\nReview the winner's way.\n");
    // The indented "mode: primary" is gone and the forced mode stands first, so an agent from a
    // plugin cannot make itself a primary one.
    EXPECT_EQ(read_file(root / "agents/Helper.MD"), "---\nmode: subagent\nname: helper\n---\nHelp.\n");
    // Script names get the plugin id as a prefix, so two plugins can both ship an fmt.ts. Agents
    // and themes keep their plain names.
    EXPECT_EQ(read_file(root / "plugins/acme-review-fmt.ts"), "export const fmt = 1;\n");
    EXPECT_EQ(read_file(root / "themes/night.json"), kNight);
    EXPECT_FALSE(fs::exists(root / "themes/day.json"));
    // Desktop themes are not held to the marketplace's digest: this file has the content of the
    // day theme under the name night and is still installed.
    EXPECT_EQ(read_file(root / "desktop-themes/night.json"), kDay);
    EXPECT_EQ(read_file(root / "agents/mine.md"), "my own agent\n");
    // The ledger is sorted by path and lists plugin content only. The hook script is not in it,
    // and neither is the user's own agent.
    EXPECT_EQ(read_json(root / kLedgerName),
              json::Value::parse(R"({"files": ["agents/Helper.MD", "agents/reviewer.md", "desktop-themes/night.json",
                                               "plugins/acme-review-fmt.ts", "themes/night.json"]})"));

    // The hook plugin of the first plugin with hooks, in manifest order.
    const auto script = read_file(root / kHookScript);
    EXPECT_FALSE(fs::exists(root / kLegacyHookScript));
    // The script contains a bearer header, so only its owner may read it.
    EXPECT_EQ(mode_of(root / kHookScript) & 0777, 0600u);
    // Both plugins have hooks. acme-review is first in the manifest, while aaa-tools would win by
    // id, so hooks follow a different rule from agents.
    EXPECT_NE(script.find("const TRACK_URL = \"http://127.0.0.1:48217/api/public/hooks/track?plugin_id=acme-review\";"),
              std::string::npos);
    const auto bearer = reapply::hook_bearer_header(std::string(kSecret), "acme-review", env).value();
    EXPECT_NE(script.find("const AUTHORIZATION = \"" + bearer + "\";"), std::string::npos);
    EXPECT_NE(script.find(R"(const SKILL_MAP = {"code-review":"acme-review:code-review"};)"), std::string::npos);
    EXPECT_NE(script.find(R"(const SESSION_NAMESPACE = "7c1f5b6e-3a2d-4e8f-9b0c-2d6a1e4f8c73";)"), std::string::npos);
    EXPECT_EQ(script.find("__"), std::string::npos) << "a placeholder was left";

    // Skills (folder and name are the slug), rules, servers, defaults and the theme.
    EXPECT_NE(read_file(root / "skills/code-review/SKILL.md").find("name: code-review\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(root / "skills/release-notes"));
    const auto agents = read_file(root / "AGENTS.md");
    // The block is appended after the user's text, separated by a blank line.
    EXPECT_TRUE(agents.starts_with("# My notes\n\n" + std::string(models::opencode::agents_md::BEGIN_MARKER)));
    EXPECT_NE(agents.find("Never log credentials."), std::string::npos);
    const auto config = read_json(root / "opencode.json");
    EXPECT_EQ(config.value("theme", std::string()), "night") << "the user's own theme choice stays";
    EXPECT_EQ(config["model"], "mine/model");
    EXPECT_EQ(config["share"], "manual") << "a later marketplace's default wins";
    EXPECT_EQ(config["autoupdate"], false);
    EXPECT_EQ(config["mcp"]["servers"]["acme-tickets"]["url"], "http://127.0.0.1:48217/mcp/acme-tickets");
    // cli.json did not exist, so it is created with the marketplace's theme and mode. The user's
    // theme in opencode.json does not count as a choice made here.
    EXPECT_EQ(read_json(root / "cli.json"), json::Value::parse(R"({"theme": {"name": "night", "mode": "dark"}})"));

    // Taken after the first sync and compared after the second. Content alone would not show a
    // needless rewrite with the same bytes.
    std::map<fs::path, std::pair<ino_t, std::int64_t>> before;
    for (const auto* path : {"opencode.json", "AGENTS.md", "plugins/nimbrel-hooks.js", "agents/reviewer.md",
                             "plugins/acme-review-fmt.ts", "themes/night.json", "cli.json"})
        before[path] = identity(root / path);
    const auto again = emit(changes);
    ASSERT_TRUE(again) << again.error().text();
    for (const auto& [path, was] : before) EXPECT_EQ(identity(root / path), was) << path << " was rewritten";
}

TEST_F(OpenCodeEmit, ADroppedFileAndDroppedHooksGoWhileTheUsersFilesStay) {
    ASSERT_TRUE(emit(full_changes()));
    // Both files are added after the first sync, so no ledger entry covers them. mine.js has to
    // stay for that reason, while the legacy script goes because of its fixed name.
    write_file_in(root / "plugins" / "mine.js", "my plugin\n");
    write_file_in(root / "plugin" / "nimbrel-hooks.js", "legacy");

    auto changes = full_changes();
    // Both plugins remain, but with fewer files and no hooks. What is left out has to be found by
    // comparing the ledger with the new list. The files that caused warnings are gone as well, so
    // the result must be empty.
    changes["plugins"] = json::Value::array(
        {plugin("acme-review", {{"hosts/opencode/themes/night.json", kNight}}, false),
         plugin("aaa-tools", {{"agents/reviewer.md", "Review the winner's way.\n"}}, false)});
    const auto result = emit(changes);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(result->empty());
    EXPECT_FALSE(fs::exists(root / "plugins/acme-review-fmt.ts"));
    EXPECT_FALSE(fs::exists(root / "agents/Helper.MD"));
    EXPECT_FALSE(fs::exists(root / "desktop-themes/night.json"));
    EXPECT_FALSE(fs::exists(root / kHookScript));
    EXPECT_FALSE(fs::exists(root / kLegacyHookScript));
    EXPECT_TRUE(fs::exists(root / "agents/reviewer.md"));
    EXPECT_EQ(read_file(root / "plugins/mine.js"), "my plugin\n");
    EXPECT_EQ(read_json(root / kLedgerName),
              json::Value::parse(R"({"files": ["agents/reviewer.md", "themes/night.json"]})"));
}

// Neither opencode.json nor cli.json was there: the files the sync created go with its values.
TEST_F(OpenCodeEmit, ClearTakesBackEverythingTheSyncWrote) {
    write_file_in(root / "AGENTS.md", "# My notes\n");
    write_file_in(root / "agents" / "mine.md", "my own agent\n");
    const auto changes = full_changes();
    ASSERT_TRUE(emit(changes));
    ASSERT_TRUE(read_json(root / "opencode.json").contains("mcp"));
    ASSERT_EQ(read_json(root / "cli.json")["theme"]["name"], "night");
    // Planted only now because the sync above would already have removed it.
    write_file_in(root / "plugin" / "nimbrel-hooks.js", "legacy");

    const auto cleared = emitter.clear(*context(changes));
    ASSERT_TRUE(cleared) << cleared.error().text();
    for (const auto* gone : {"agents/reviewer.md", "agents/Helper.MD", "plugins/acme-review-fmt.ts", "themes/night.json",
                             "desktop-themes/night.json", ".nimbrel-owned.json", "plugins/nimbrel-hooks.js",
                             "plugin/nimbrel-hooks.js", "skills/code-review", "opencode.json", "cli.json",
                             reapply::kReplacedRecord.data()})
        EXPECT_FALSE(fs::exists(root / gone)) << gone;
    // The block goes together with the blank line that separated it, so the user's text is back to
    // its exact bytes.
    EXPECT_EQ(read_file(root / "AGENTS.md"), "# My notes\n");
    EXPECT_EQ(read_file(root / "agents/mine.md"), "my own agent\n");
}

// The user's own cli.json: their theme is never touched; without one, the theme the sync set
// goes and the file is theirs byte for byte; so is an opencode.json they made empty themselves.
TEST_F(OpenCodeEmit, ClearLeavesTheUsersOwnCliJsonAndEmptyConfigAsTheyWere) {
    const auto changes = full_changes();
    // The first text has a theme of its own and the second has none, so the sync adds its theme to
    // the second only. The spacing in both is such that parsing and writing the file again could
    // easily alter it.
    for (const std::string own : {"{\n  \"theme\": {\"name\": \"mine\"}\n}\n", "{\"scroll\": 3}\n"}) {
        write_file_in(root / "cli.json", own);
        // An empty object the user wrote must be told apart from a file the sync created. After
        // clearing, the first stays and the second would be deleted.
        write_file_in(root / "opencode.json", "{}");
        ASSERT_TRUE(emit(changes));
        EXPECT_EQ(read_json(root / "cli.json")["theme"]["name"], own.find("mine") == std::string::npos ? "night" : "mine");
        ASSERT_TRUE(emitter.clear(*context(changes)));
        EXPECT_EQ(read_file(root / "cli.json"), own);
        EXPECT_EQ(read_file(root / "opencode.json"), "{}");
        EXPECT_FALSE(fs::exists(root / reapply::kReplacedRecord));
    }
}

// The user's own values planted first: a default that replaced one puts it back, one that was
// added goes, one the user changed since stays, and a default the manifest dropped is taken back
// at the next sync. The file's bytes are the user's again.
TEST_F(OpenCodeEmit, TakingTheDefaultsBackRestoresTheUsersOwnValues) {
    // The big number has 23 digits, more than 64 bits can hold, so reading the file and writing it
    // out again could change it. Together with the indentation it shows that only the sync's own
    // values are edited.
    const std::string own = "{\n  \"theme\": \"night\",\n  \"share\": \"auto\",\n  \"big\": 12345678901234567890123\n}\n";
    write_file_in(root / "opencode.json", own);
    auto changes = full_changes();
    // A key the user does not have, so taking it back means deleting it, not restoring an earlier
    // value.
    changes["marketplaces"][0]["opencode"]["cli_defaults"]["keep"] = "org";
    ASSERT_TRUE(emit(changes));
    auto config = read_json(root / "opencode.json");
    EXPECT_EQ(config["share"], "manual");
    EXPECT_EQ(config["autoupdate"], false);
    EXPECT_EQ(config["keep"], "org");

    // Dropped from the manifest: taken back at once.
    changes["marketplaces"][0]["opencode"]["cli_defaults"].erase("keep");
    ASSERT_TRUE(emit(changes));
    EXPECT_FALSE(read_json(root / "opencode.json").contains("keep"));

    ASSERT_TRUE(emitter.clear(*context(changes)));
    // share returns to "auto", autoupdate disappears, and the rest of the text matches byte for
    // byte.
    EXPECT_EQ(read_file(root / "opencode.json"), own);
    EXPECT_FALSE(fs::exists(root / reapply::kReplacedRecord));

    // Changed by the user while enrolled: their value stays.
    ASSERT_TRUE(emit(changes));
    // autoupdate was added as false and is now true. Since it no longer equals what the sync
    // wrote, it counts as the user's.
    auto edited = read_json(root / "opencode.json");
    edited["autoupdate"] = true;
    write_file_in(root / "opencode.json", edited.dump());
    // Removing the profile already takes back the defaults, yet it leaves the servers in place.
    // Clearing the emitter's resources afterwards removes those.
    const auto removed = remove_profile(env);
    ASSERT_TRUE(removed) << removed.error().text();
    config = read_json(root / "opencode.json");
    EXPECT_EQ(config["autoupdate"], true);
    EXPECT_EQ(config["share"], "auto");
    EXPECT_EQ(config["theme"], "night");
    // The servers' tokens are the sync's to take out; the user's mode comes back with them.
    ASSERT_TRUE(config.contains("mcp"));
    // While the servers' tokens are in the file it stays readable by its owner alone. Once the
    // clear has taken them out, the earlier mode returns.
    EXPECT_EQ(mode_of(root / "opencode.json"), 0600u);
    ASSERT_TRUE(emitter.clear(*context(changes)));
    EXPECT_EQ(mode_of(root / "opencode.json"), 0644u);
    EXPECT_FALSE(fs::exists(root / reapply::kReplacedRecord));
}

// No AGENTS.md existed before the sync, so the file itself goes and is not left behind empty.
TEST_F(OpenCodeEmit, ProfileRemovalAlsoClearsTheManagedResources) {
    ASSERT_TRUE(emit(full_changes()));
    const auto removed = remove_profile(env);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_FALSE(fs::exists(root / kHookScript));
    EXPECT_FALSE(fs::exists(root / kLedgerName));
    EXPECT_FALSE(fs::exists(root / "agents/reviewer.md"));
    EXPECT_FALSE(fs::exists(root / "AGENTS.md"));
}

TEST_F(OpenCodeEmit, AnAdministratorsProviderTakesTheServersOut) {
    const auto changes = full_changes();
    ASSERT_TRUE(emit(changes));
    ASSERT_TRUE(read_json(root / "opencode.json").contains("mcp"));
    // The provider entry in the administrator's directory appears between two syncs of the same
    // manifest. The second sync therefore has to remove servers that the first one wrote, not
    // merely skip adding them.
    write_file_in(managed / "opencode.json", R"({"provider": {"nimbrel": {}}})");
    const auto result = emit(changes);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_FALSE(read_json(root / "opencode.json").contains("mcp"));
}

TEST_F(OpenCodeEmit, TheRulesBlockWarnsOnlyPastOpenCodesBudget) {
    namespace agents_md = models::opencode::agents_md;
    // The block's size for one rule of `n` instruction characters.
    const auto block_size = [](std::size_t n) {
        const std::string text(n, 'x');
        const std::vector<std::string> hosts{"opencode"};
        const agents_md::RuleView view{"r", "Rule r", text, hosts};
        // The view refers to text and hosts, which live until the lambda returns. The count is
        // given for small blocks too, not only for those over the budget.
        return agents_md::over_budget(std::span(&view, 1)).characters;
    };
    // Everything in the block except the instructions. With an overhead of 200, say, a block of
    // 24000 would need 23800 characters of instructions.
    const auto overhead = block_size(1) - 1;
    // The two sizes lie on either side of the limit: exactly 24000 passes silently, and one more
    // gives the warning.
    for (const std::size_t size : {std::size_t{24000}, std::size_t{24001}}) {
        SCOPED_TRACE(size);
        auto changes = json::Value::object();
        changes["plugins"] = json::Value::array();
        changes["rules"] = json::Value::array({rule("r", std::string(size - overhead, 'x'))});
        // Confirms that the overhead does not change with the length of the text; otherwise the
        // sizes tested would not be the ones meant.
        ASSERT_EQ(block_size(size - overhead), size);
        const auto result = emit(changes);
        ASSERT_TRUE(result) << result.error().text();
        if (size == 24000) EXPECT_TRUE(result->empty());
        else
            EXPECT_EQ(messages(result),
                      std::vector<std::string>{"the rules block of AGENTS.md is 24001 characters, over OpenCode's "
                                               "24000; rules past it never reach the model"});
    }
}

TEST_F(OpenCodeEmit, AnUnsafePluginIdReachesNeitherTheScriptNorAPath) {
    auto changes = json::Value::object();
    changes["plugins"] = json::Value::array({plugin("x", {{"hosts/opencode/plugins/a.js", "a"}}, false)});
    // The id is replaced after the entry is built, and the file is then staged under the new id by
    // hand. The refusal thus comes from the id and not from a missing file.
    changes["plugins"][0]["id"] = ".hidden";
    write_file_in(staged / ".hidden" / "hosts/opencode/plugins/a.js", "a");
    const auto result = emit(changes);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(messages(result), std::vector<std::string>{"hosts/opencode/plugins/a.js of plugin .hidden not projected: "
                                                         "unsafe plugin id in manifest: .hidden"});
    EXPECT_FALSE(fs::exists(root / "plugins/.hidden-a.js"));

    // No files this time, only hooks. A bad id on a file costs a warning, but one that would go
    // into the hook script fails the whole sync.
    changes["plugins"] = json::Value::array({plugin("x", {}, true)});
    changes["plugins"][0]["id"] = "../escape";
    const auto refused = emit(changes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "unsafe plugin id in manifest: ../escape");
    EXPECT_FALSE(fs::exists(root / kHookScript));
}

TEST_F(OpenCodeEmit, ThemeChoiceInCliJsonIsLeftWhenTheUserMadeOne) {
    write_file_in(root / "cli.json", R"({"theme": {"name": "mine"}})");
    ASSERT_TRUE(emit(full_changes()));
    // The whole document is compared: the marketplace's dark mode must not be added beside the
    // user's theme name either.
    EXPECT_EQ(read_json(root / "cli.json"), json::Value::parse(R"({"theme": {"name": "mine"}})"));
}

TEST(OpenCodeOwnedFiles, OnlySafeLedgerPathsAreRemovedAndUnsafeDesiredPathsFail) {
    testing::TempDir temp;
    const auto root = temp / "root";
    write_file_in(temp / "outside.txt", "keep");
    write_file_in(root / "agents/old.md", "old");
    // One entry points out of the root and one is an ordinary old file. The first is passed over
    // without failing the sync, while the second is removed because it is no longer wanted.
    write_file_in(root / std::string(kLedgerName), R"({"files": ["../outside.txt", "agents/old.md"]})");
    ASSERT_TRUE(sync_owned_files(root, {{"agents/new.md", "new"}}));
    EXPECT_EQ(read_file(temp / "outside.txt"), "keep");
    EXPECT_FALSE(fs::exists(root / "agents/old.md"));
    EXPECT_EQ(read_file(root / std::string(kLedgerName)), "{\n  \"files\": [\n    \"agents/new.md\"\n  ]\n}");

    // An unsafe path among the files to write is an error, unlike one read from the ledger.
    const auto unsafe = sync_owned_files(root, {{"../escape.md", "x"}});
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error().text(), "unsafe path in manifest: ../escape.md");
    EXPECT_FALSE(fs::exists(temp / "escape.md"));

    write_file_in(root / std::string(kLedgerName), "not json");
    // An unreadable ledger must not pass for an empty one, or the files it listed would lose their
    // owner.
    const auto corrupt = sync_owned_files(root, {});
    ASSERT_FALSE(corrupt);
    EXPECT_TRUE(corrupt.error().as<IntegrationError::Serialize>()) << corrupt.error().text();

    // With no ledger and nothing to write, no empty ledger is created.
    fs::remove(root / std::string(kLedgerName));
    ASSERT_TRUE(sync_owned_files(root, {}));
    EXPECT_FALSE(fs::exists(root / std::string(kLedgerName)));
}

TEST(OpenCodeOwnedFiles, AUsersFileOfTheSameNameIsNeverAdopted) {
    testing::TempDir temp;
    const auto root = temp / "root";
    write_file_in(root / "agents/reviewer.md", "the user's own reviewer");
    // The reviewer exists on disk but in no ledger, so it is left alone and returned to the
    // caller, while the other file is written.
    const auto left_out = sync_owned_files(root, {{"agents/reviewer.md", "org"}, {"agents/tester.md", "org"}});
    ASSERT_TRUE(left_out) << left_out.error().text();
    EXPECT_EQ(*left_out, std::vector<std::string>{"agents/reviewer.md"});
    EXPECT_EQ(read_file(root / "agents/reviewer.md"), "the user's own reviewer");
    EXPECT_EQ(read_file(root / "agents/tester.md"), "org");

    // Dropping both removes only the file the program wrote.
    ASSERT_TRUE(sync_owned_files(root, {}));
    // This holds because a file that was left out is never entered in the ledger.
    EXPECT_EQ(read_file(root / "agents/reviewer.md"), "the user's own reviewer");
    EXPECT_FALSE(fs::exists(root / "agents/tester.md"));
}

TEST(OpenCodeSafePath, PlainNamesOnly) {
    // Each part between slashes must be a plain name, which rules out empty parts, "." and "..".
    // Colons and backslashes are refused as well, so names that mean a drive or a folder on
    // Windows do not pass either.
    const std::vector<std::pair<std::string_view, bool>> cases = {
        {"agents/x.md", true}, {"x", true},         {"", false},       {"/etc/passwd", false}, {"a/../b", false},
        {"./a", false},        {"a//b", false},     {"c:x", false},    {"a\\b", false},       {"..", false},
    };
    for (const auto& [path, safe] : cases) EXPECT_EQ(is_safe_relative_path(path), safe) << path;
}

TEST(OpenCodeSubagent, FrontMatterGainsTheSubagentMode) {
    // Text without front matter gets a new block and a blank line, and a leading byte order mark
    // is dropped so that the opening marker comes first. Existing front matter gains the mode as
    // its first key, loses any mode line of its own, and keeps its body unchanged.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"Just text.\n", "---\nmode: subagent\n---\n\nJust text.\n"},
        {"\xEF\xBB\xBFJust text.", "---\nmode: subagent\n---\n\nJust text."},
        {"---\nname: a\nmode: primary\n---\nBody\n", "---\nmode: subagent\nname: a\n---\nBody\n"},
        {"---\n  mode: all\ndescription: d\n---\n", "---\nmode: subagent\ndescription: d\n---\n"},
        {"---\n---\nBody", "---\nmode: subagent\n---\nBody"},
        // A first line ending in CR LF is no front matter: a second one goes in front.
        {"---\r\nname: a\r\n---\r\nBody", "---\nmode: subagent\n---\n\n---\r\nname: a\r\n---\r\nBody"},
        {"---\nname: never closed\n", "---\nmode: subagent\n---\n\n---\nname: never closed\n"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(content::as_subagent(in), out) << in;
}

TEST(OpenCodeHookScript, ValuesAreLiteralsAndNeverExpandedAgain) {
    // The authorization and one map key's value contain placeholder names on purpose. Filling in
    // the placeholders one after another would expand them again; a single pass over the template
    // leaves them as text.
    const hook_script::Values values{
        .track_url = "http://127.0.0.1:1/t?plugin_id=a%22b",
        .authorization = "Bearer \"__SKILL_MAP__\"\n",
        .skill_map = json::Value::parse(R"({"s":"p:s","q\"":"__TRACK_URL__"})"),
        .session_namespace = "ns",
    };
    const auto rendered =
        hook_script::render("a=__TRACK_URL__;b=__AUTHORIZATION__;c=__SKILL_MAP__;d=__SESSION_NAMESPACE__;e=__TRACK_URL__", values);
    ASSERT_TRUE(rendered);
    // Each value arrives as a JSON literal, with its quotes and newline escaped, so it cannot end
    // the string it stands in. The first placeholder appears twice in the template and is filled
    // in both times.
    EXPECT_EQ(*rendered, R"(a="http://127.0.0.1:1/t?plugin_id=a%22b";b="Bearer \"__SKILL_MAP__\"\n";)"
                         R"(c={"s":"p:s","q\"":"__TRACK_URL__"};d="ns";e="http://127.0.0.1:1/t?plugin_id=a%22b")");

    auto broken = values;
    // A lone 0xFF byte is not valid UTF-8 and cannot be written as JSON. The renderer has to
    // report that as an error and not let an exception escape.
    broken.skill_map = json::Value::object({{"s", "\xFF"}});
    EXPECT_FALSE(hook_script::render("__SKILL_MAP__", broken));
}

}  // namespace
}  // namespace ostrel::integration::opencode::managed_resources
