// The marketplace listing over a real org-plugins tree, metadata folder and Cowork session
// under a private HOME: a golden listing of plugins as a sync leaves them and broken ones, the
// links a plugin may hold, the failures, and a listing after a real sync.
#include "gui/server_marketplace.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "cli/command_process.hpp"
#include "digest.hpp"
#include "gui/state/state_home.hpp"
#include "integration/cowork_plugins/session.hpp"
#include "rfc3339.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/manifest_fixture.hpp"

namespace ostrel::gui::server_marketplace {
namespace {

namespace fs = std::filesystem;

// Hands every listing one item of a list kind.
class ListingTestContributor final : public StarterArtifactContributor {
public:
    // The contributor owns its kind and item by value, so a test can build one from a temporary
    // item and read it for as long as the node lives.
    ListingTestContributor(ListKind kind, MarketplaceItem item) : kind_(kind), item_(std::move(item)) {}
    ListKind kind() const override { return kind_; }
    // Returns the same single item on every call and notes the plugins folder it was handed, which
    // lets a test check both that the item arrives and what context came with it.
    std::vector<MarketplaceItem> artifacts(const ListingContext& context) const override {
        seen_plugins_dir = context.plugins_dir;
        return {item_};
    }
    // Mutable because artifacts() is const. It stays nullopt until a listing calls artifacts(),
    // and also when the listing has no plugins folder to pass on.
    mutable std::optional<fs::path> seen_plugins_dir;

private:
    ListKind kind_;
    MarketplaceItem item_;
};

// Sets a name and a summary and leaves the rest as new_component() makes it, so in the golden
// listing the row has an empty path, a null readme and a null extra.
MarketplaceItem contributed(std::string id, std::string name) {
    auto item = MarketplaceItem::new_component(std::move(id));
    item.name = std::move(name);
    item.summary = "from the build";
    return item;
}

// Mixes two sorts of hook. The http ones, ending in /hooks/govern and /hooks/track, are folded
// into the single nimbrel-governance row, while each command hook gets a row of its own with an id
// such as PostToolUse:Bash:0. Stop has just an http hook, so it shows up as a child of the plugin
// and in the tracking text, but not as a separate hook row.
constexpr std::string_view kHooksFile = R"({"hooks": {
  "PreToolUse": [{"matcher": "*", "hooks": [
    {"type": "command", "command": "check.sh", "event": "PreToolUse"},
    {"type": "http", "url": "http://127.0.0.1:48217/hooks/govern", "headers": {}, "allowedEnvVars": [], "timeout": 30}]}],
  "PostToolUse": [{"matcher": "Bash", "hooks": [
    {"type": "command", "command": "log.sh", "async": true, "event": "PostToolUse"}]}],
  "Stop": [{"matcher": "", "hooks": [
    {"type": "http", "url": "http://127.0.0.1:48217/hooks/track", "headers": {}, "allowedEnvVars": [], "timeout": 30}]}]}})";

// The quotes around the name must be gone in the listed name, while the readme of the skill row is
// this whole text, front matter included.
constexpr std::string_view kReviewSkill = "---\nname: \"Code Review\"\ndescription: Reviews code\n---\nRead the diff.\n";

// Keeps every folder the listing reads below one temporary folder and passes the variables in an
// Environment value, so the tests touch neither the real home nor the process environment. Neither
// the org-plugins folder nor a Cowork session exists until a test writes one.
class MarketplaceListingTest : public ::testing::Test {
protected:
    platform::Environment env() const {
        return platform::Environment({{"HOME", (dir / "home").string()},
                                      {"XDG_CONFIG_HOME", (dir / "config").string()},
                                      {"XDG_DATA_HOME", (dir / "data").string()},
                                      {"XDG_STATE_HOME", (dir / "state").string()},
                                      {"XDG_CACHE_HOME", (dir / "cache").string()},
                                      {brand::env_var("ORG_PLUGINS_SYSTEM"), root().string()}});
    }
    fs::path root() const { return dir / "org-plugins"; }
    fs::path metadata() const { return basedirs::metadata_dir(env()).value(); }
    // The personal Cowork session, the one the artifacts library is read from.
    fs::path session() const {
        // The parent folder holds the sessions of one account. The broken-session test puts
        // sibling folders there instead of this one.
        return dir / "config" / "Claude-3p" / "local-agent-mode-sessions" / "acct" /
               std::string(integration::cowork_plugins::kPersonalSession);
    }
    void put(const fs::path& relative, std::string_view text) const { testing::write_file_in(root() / relative, text); }

    // Runs the listing with two MCP servers and the contributors of the fixture. acme-docs has no
    // transport and is listed as "http"; tickets keeps its "sse".
    std::expected<MarketplaceListing, ListingError> list() const {
        auto table = std::make_shared<mcp_registry::McpRegistryTable>();
        (*table)["acme-docs"] = {"https://mcp.acme.example/docs", "Acme Docs", std::nullopt, {}, {}};
        (*table)["tickets"] = {"https://mcp.acme.example/tickets", "Tickets", "sse", {}, {}};
        std::vector<registry::ContributorEntry> contributors;
        // The entries point at the nodes of the fixture, so the loop has to bind by reference: a
        // copy would leave dangling pointers, and seen_plugins_dir would be recorded on the wrong
        // object. The vector must not grow while a listing runs, for the same reason.
        for (const auto& entry : contributor_nodes) contributors.push_back({&entry, 10});
        return list_marketplace({proxy::handle::LoopbackEndpoint{}, table, {}, std::move(contributors), env()});
    }

    // The listing as JSON with the folder paths written as @ROOT@ and @SESSION@.
    std::string listed_json() const {
        const auto listing = list();
        // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. After a
        // failure the empty text comes back, which cannot equal the golden listing.
        EXPECT_TRUE(listing) << listing.error().text();
        if (!listing) return {};
        auto text = json::Value(*listing).dump(2);
        // Works on the dumped text, so paths inside error messages are replaced as well as those
        // in path fields. The two folders do not contain each other, so the order of the pairs
        // does not matter, and the marks do not contain a path, so the search moves on after each
        // replacement.
        for (const auto& [path, mark] : {std::pair{root().string(), "@ROOT@"}, std::pair{session().string(), "@SESSION@"}})
            for (auto at = text.find(path); at != std::string::npos; at = text.find(path, at))
                text.replace(at, path.size(), mark);
        return text;
    }

    testing::TempDir dir;
    // The id "welcome" is also in the library.json of the golden test, where this contributed item
    // has to win over the scanned one.
    std::vector<ListingTestContributor> contributor_nodes{
        ListingTestContributor(ListKind::Artifacts, contributed("welcome", "Contributed Welcome"))};
};

// Every key of every list, in its order, over plugins as a sync leaves them and broken ones.
TEST_F(MarketplaceListingTest, ListsASyncedTreeWithItsBrokenPlugins) {
    // The author object is listed as its name alone, and the unknown key "other" must not reach
    // the extra object.
    put("alpha/.claude-plugin/plugin.json",
        R"({"name": "Alpha Tools", "description": "Tools for alpha", "version": "1.2.0",
            "author": {"name": "Ada", "email": "ada@example.com"}, "homepage": "https://alpha.example", "other": 1})");
    put("alpha/README.md", "# Alpha\n");
    put("alpha/skills/review/SKILL.md", kReviewSkill);
    // A folder whose name starts with a dot is not taken for a skill; the same holds for the
    // .hidden plugin further down.
    put("alpha/skills/.cache/SKILL.md", "hidden");
    put("alpha/agents/helper.md", "---\nname: Helper\n---\nHelps.\n");
    put("alpha/agents/notes.txt", "not an agent");
    put("alpha/rules/style.md", "Style rules\n");
    put("alpha/hooks/hooks.json", kHooksFile);
    // The servers are written out of order and must be listed as docs, then zeta. beta names docs
    // too, so docs is marked as shared in both plugins and zeta is not.
    put("alpha/.mcp.json", R"({"mcpServers": {"zeta": {}, "docs": {"url": "x"}}})");
    put("alpha/commands/ignored.md", "never read");
    // Covers the other accepted spellings: a manifest folder without the leading dot, an author
    // given as plain text, and a lower-case readme name.
    put("beta/claude-plugin/plugin.json", R"({"name": "beta", "author": "Bob"})");
    put("beta/readme.md", "lower-case readme");
    // The same skill id as in alpha. The skills list keeps one row, with the name, path and
    // summary from alpha, and names both plugins: ["alpha", "beta"].
    put("beta/skills/review/SKILL.md", "---\nname: Beta Review\n---\n");
    put("beta/.mcp.json", R"({"mcpServers": {"docs": {}}})");
    // One byte over the limit of 32768. The plugin stays in the list under its folder name and
    // carries the error, so an oversized manifest does not cost the other plugins their rows.
    put("big/.claude-plugin/plugin.json", std::string(32769, ' '));
    // An empty folder is still a plugin, with no error and no children key.
    fs::create_directories(root() / "bare");
    // A skill folder without a SKILL.md. The same error is expected twice, on the plugin row and
    // on the skill row.
    fs::create_directories(root() / "broken-skill" / "skills" / "empty");
    put(".hidden/.claude-plugin/plugin.json", "{}");
    put("loose-file", "not a plugin");
    // The ids are matched beyond the plugins: "review" marks the skill as installed and
    // "acme-docs" marks the MCP server as updated. Of the removed ones, "gone" has no folder and
    // gets a row with an empty path, while "bare" is still on disk, so it keeps its normal row
    // without a change.
    testing::write_file_in(metadata() / "last-sync.json",
                           R"({"installed_plugins": ["alpha", "review"], "updated_plugins": ["beta", "acme-docs"],
                               "removed_plugins": ["gone", "bare"], "synced_at": "2026-12-01T10:00:00Z"})");
    testing::write_file_in(session() / "cowork_plugins" / ".keep", "");
    // One entry for each case: "welcome" clashes with the contributed id and is hidden, "report"
    // is listed with the path of this file, and the entry without a name is skipped.
    testing::write_file_in(session() / "cowork_artifacts" / "library.json",
                           R"({"welcome": {"name": "Scanned Welcome"},
                               "report": {"name": "Report", "description": "Weekly", "plugins": ["alpha"]},
                               "unnamed": {"description": "no name, so no record"}})");

    // This is a format string, so a literal brace is doubled and the two single pairs are filled
    // in at the end: the skill text as a JSON string, then the display name of the brand. Summary,
    // readme and extra are written as null when there is nothing to show, whereas version, author,
    // change, children and error are left out. Rows are sorted by name, byte by byte, so "Alpha
    // Tools" comes before "bare". Rules have a list of their own but no child rows in the plugin.
    auto expected = fmt::format(R"json({{
  "plugins": [
    {{"id": "alpha", "name": "Alpha Tools", "source": "tenant", "path": "@ROOT@/alpha", "summary": "Tools for alpha",
      "readme": "# Alpha\n", "version": "1.2.0", "author": "Ada", "homepage": "https://alpha.example", "change": "installed",
      "children": [
        {{"kind": "skills", "id": "review", "name": "Code Review", "shared": false}},
        {{"kind": "agents", "id": "helper", "name": "Helper", "shared": false}},
        {{"kind": "hooks", "id": "PostToolUse", "name": "PostToolUse", "shared": false}},
        {{"kind": "hooks", "id": "PreToolUse", "name": "PreToolUse", "shared": false}},
        {{"kind": "hooks", "id": "Stop", "name": "Stop", "shared": false}},
        {{"kind": "mcp", "id": "docs", "name": "docs", "shared": true}},
        {{"kind": "mcp", "id": "zeta", "name": "zeta", "shared": false}}],
      "extra": {{"name": "Alpha Tools", "description": "Tools for alpha", "version": "1.2.0", "author": "Ada",
                 "homepage": "https://alpha.example"}}}},
    {{"id": "bare", "name": "bare", "source": "tenant", "path": "@ROOT@/bare", "summary": null, "readme": null, "extra": null}},
    {{"id": "beta", "name": "beta", "source": "tenant", "path": "@ROOT@/beta", "summary": null, "readme": "lower-case readme",
      "author": "Bob", "change": "updated",
      "children": [
        {{"kind": "skills", "id": "review", "name": "Beta Review", "shared": false}},
        {{"kind": "mcp", "id": "docs", "name": "docs", "shared": true}}],
      "extra": {{"name": "beta", "description": null, "version": null, "author": "Bob", "homepage": null}}}},
    {{"id": "big", "name": "big", "source": "tenant", "path": "@ROOT@/big", "summary": null, "readme": null, "extra": null,
      "error": "@ROOT@/big/.claude-plugin/plugin.json exceeds 32768 bytes"}},
    {{"id": "broken-skill", "name": "broken-skill", "source": "tenant", "path": "@ROOT@/broken-skill", "summary": null,
      "readme": null, "extra": null,
      "error": "read @ROOT@/broken-skill/skills/empty/SKILL.md: No such file or directory (os error 2)"}},
    {{"id": "gone", "name": "gone", "source": "tenant", "path": "", "summary": null, "readme": null, "change": "removed",
      "extra": null}}],
  "skills": [
    {{"id": "review", "name": "Code Review", "source": "tenant", "path": "@ROOT@/alpha/skills/review",
      "summary": "Reviews code", "readme": {}, "change": "installed", "plugins": ["alpha", "beta"],
      "extra": {{"id": "review", "name": "Code Review", "description": "Reviews code"}}}},
    {{"id": "empty", "name": "empty", "source": "tenant", "path": "@ROOT@/broken-skill/skills/empty", "summary": null,
      "readme": null, "plugins": ["broken-skill"], "extra": null,
      "error": "read @ROOT@/broken-skill/skills/empty/SKILL.md: No such file or directory (os error 2)"}}],
  "hooks": [
    {{"id": "nimbrel-governance", "name": "Governance & tracking (active)", "source": "tenant",
      "path": "@ROOT@/alpha/hooks/hooks.json", "summary": "Governing PreToolUse; tracking 1 events",
      "readme": "System hooks installed by {}.\n\nGovernance (PreToolUse policy):\n- PreToolUse\n\nTracking:\n- Stop\n",
      "plugins": ["alpha"], "extra": null}},
    {{"id": "PostToolUse:Bash:0", "name": "PostToolUse (Bash)", "source": "tenant", "path": "", "summary": "log.sh (async)",
      "readme": null, "plugins": ["alpha"], "extra": null}},
    {{"id": "PreToolUse:*:0", "name": "PreToolUse", "source": "tenant", "path": "", "summary": "check.sh", "readme": null,
      "plugins": ["alpha"], "extra": null}}],
  "mcp": [
    {{"id": "acme-docs", "name": "Acme Docs", "source": "tenant", "path": "https://mcp.acme.example/docs", "summary": null,
      "readme": null, "change": "updated",
      "extra": {{"proxy_url": "http://127.0.0.1:48217/mcp/acme-docs", "upstream_url": "https://mcp.acme.example/docs",
                 "command": null, "args": [], "transport": "http"}}}},
    {{"id": "tickets", "name": "Tickets", "source": "tenant", "path": "https://mcp.acme.example/tickets", "summary": null,
      "readme": null,
      "extra": {{"proxy_url": "http://127.0.0.1:48217/mcp/tickets", "upstream_url": "https://mcp.acme.example/tickets",
                 "command": null, "args": [], "transport": "sse"}}}}],
  "agents": [
    {{"id": "helper", "name": "Helper", "source": "tenant", "path": "@ROOT@/alpha/agents/helper.md", "summary": null,
      "readme": "---\nname: Helper\n---\nHelps.\n", "plugins": ["alpha"],
      "extra": {{"id": "helper", "name": "Helper", "description": null}}}}],
  "artifacts": [
    {{"id": "welcome", "name": "Contributed Welcome", "source": "tenant", "path": "", "summary": "from the build",
      "readme": null, "extra": null}},
    {{"id": "report", "name": "Report", "source": "tenant", "path": "@SESSION@/cowork_artifacts/library.json",
      "summary": "Weekly", "readme": null, "plugins": ["alpha"], "extra": null}}],
  "rules": [
    {{"id": "style", "name": "style", "source": "tenant", "path": "@ROOT@/alpha/rules/style.md", "summary": null,
      "readme": "Style rules\n", "plugins": ["alpha"], "extra": {{"id": "style", "name": null, "description": null}}}}],
  "plugins_dir": "@ROOT@",
  "last_sync_diff": {{"installed": ["alpha", "review"], "updated": ["beta", "acme-docs"], "removed": ["gone", "bare"],
                      "last_applied_at": "2026-12-01T10:00:00Z"}}
}})json",
                                json::Value(std::string(kReviewSkill)).dump(), brand::current().display_name);
    // Parsing and dumping the expected text again makes its line breaks and spacing irrelevant.
    // The order of the keys still counts, because json::Value keeps it.
    EXPECT_EQ(listed_json(), json::Value::parse(expected).dump(2));
    // Must follow the listing above, which is what fills this field in.
    EXPECT_EQ(contributor_nodes[0].seen_plugins_dir, root());
}

// Damage in the sync record costs the change marks and nothing else: the listing succeeds and
// reports the problem in a field of its own.
TEST_F(MarketplaceListingTest, WithoutPluginsOrAReadableLastSyncTheRestIsStillListed) {
    testing::write_file_in(metadata() / "last-sync.json", "{not json");
    const auto listing = list();
    ASSERT_TRUE(listing) << listing.error().text();
    for (const auto* list : {&listing->plugins, &listing->skills, &listing->hooks, &listing->agents, &listing->rules})
        EXPECT_TRUE(list->empty());
    EXPECT_EQ(listing->plugins_dir, root().string());
    // The servers come from the registry table, not from the plugin folders, so both are there
    // without any plugin.
    EXPECT_EQ(listing->mcp.size(), 2u);
    EXPECT_EQ(listing->last_sync_diff, std::nullopt);
    ASSERT_TRUE(listing->last_sync_error);
    // Checks the start of the message alone, because the rest is the wording of the JSON parser.
    EXPECT_TRUE(listing->last_sync_error->starts_with("parse replay state " + (metadata() / "last-sync.json").string() + ": "))
        << *listing->last_sync_error;
    // No Cowork on this machine: only what the build contributes.
    ASSERT_EQ(listing->artifacts.size(), 1u);
    EXPECT_EQ(listing->artifacts[0].id, "welcome");

    const auto text = json::Value(*listing);
    // The two keys behave differently: last_sync_diff is present and null when there is no diff,
    // while last_sync_error appears just when there is an error.
    EXPECT_TRUE(text.at("last_sync_diff").is_null());
    EXPECT_TRUE(text.contains("last_sync_error"));

    // A missing record is the normal state before a first sync, so it must not count as an error
    // the way an unreadable one does.
    fs::remove(metadata() / "last-sync.json");
    EXPECT_FALSE(json::Value(list().value()).contains("last_sync_error"));
}

// A link planted in the org-plugins folder or a plugin is never followed, and one plugin made of
// links never takes the listing down.
TEST_F(MarketplaceListingTest, LinksLeadingOutOfAPluginAreNeverFollowed) {
    // Each file out here carries the word SECRET, so a single search of the dumped listing shows
    // whether any of the links below was followed.
    const auto outside = dir / "outside";
    testing::write_file_in(outside / ".claude-plugin" / "plugin.json", R"({"name": "SECRET PLUGIN"})");
    testing::write_file_in(outside / "secret.md", "---\nname: SECRET\n---\n");
    testing::write_file_in(outside / "skills" / "stolen" / "SKILL.md", "---\nname: SECRET SKILL\n---\n");
    // Creating a link does not create its parent folder, so the root has to exist first.
    fs::create_directories(root());
    // A link in place of a whole plugin folder gets no row at all, not even one with an error.
    fs::create_directory_symlink(outside, root() / "linked");

    put("evil/README.md", "ok");
    // The three links of this plugin end differently: the linked manifest folder becomes the error
    // of the plugin, while the linked skills folder and the linked rule are passed over and add no
    // rows.
    fs::create_directory_symlink(outside / ".claude-plugin", root() / "evil" / ".claude-plugin");
    fs::create_directory_symlink(outside / "skills", root() / "evil" / "skills");
    fs::create_directories(root() / "evil" / "rules");
    fs::create_symlink(outside / "secret.md", root() / "evil" / "rules" / "secret.md");

    // The .keep file makes skills/own a real folder, so the link is SKILL.md itself. The skill
    // then keeps its row and carries the error.
    put("sly/skills/own/.keep", "");
    fs::create_symlink(outside / "secret.md", root() / "sly" / "skills" / "own" / "SKILL.md");
    fs::create_directories(root() / "sly" / "hooks");
    fs::create_symlink(outside / "secret.md", root() / "sly" / "hooks" / "hooks.json");
    // A FIFO is refused without waiting for a writer.
    ASSERT_EQ(::mkfifo((root() / "sly" / "README.md").c_str(), 0600), 0);

    const auto listing = list();
    ASSERT_TRUE(listing) << listing.error().text();
    // Searches the complete reply instead of single fields, so text leaking through a readme, a
    // summary or an error message would be found too.
    const auto text = json::Value(*listing).dump();
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;

    ASSERT_EQ(listing->plugins.size(), 2u);
    const auto& evil = listing->plugins[0];
    EXPECT_EQ(evil.id, "evil");
    EXPECT_EQ(evil.error, "read " + (root() / "evil/.claude-plugin/plugin.json").string() + ": symbolic link not followed");
    const auto& sly = listing->plugins[1];
    // This plugin has three broken parts, the skill, the hooks file and the readme, but a row
    // holds one error, and here it is that of the readme.
    EXPECT_EQ(sly.error, "read " + (root() / "sly/README.md").string() + ": not a regular file");

    ASSERT_EQ(listing->skills.size(), 1u);
    EXPECT_EQ(listing->skills[0].id, "own");
    EXPECT_EQ(listing->skills[0].error,
              "read " + (root() / "sly/skills/own/SKILL.md").string() + ": symbolic link not followed");
    EXPECT_TRUE(listing->rules.empty());
    EXPECT_TRUE(listing->hooks.empty());
}

// A component folder that cannot be read as a folder ends the whole listing with an error, unlike
// an unreadable file inside one, which marks just its own row.
TEST_F(MarketplaceListingTest, AComponentFolderThatCannotBeListedFailsTheListing) {
    put("alpha/skills", "a file where the skills folder belongs");
    const auto listing = list();
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().text(),
              "read directory " + (root() / "alpha" / "skills").string() + ": Not a directory (os error 20)");

    // Neither HOME nor an XDG folder is set, so there is no place to look for the metadata. The
    // broken alpha/skills is still on disk, which shows that this error comes ahead of the one
    // from the scan.
    const platform::Environment bare(
        std::map<std::string, std::string, std::less<>>{{brand::env_var("ORG_PLUGINS_SYSTEM"), root().string()}});
    const auto unresolved = list_marketplace({proxy::handle::LoopbackEndpoint{}, nullptr, {}, {}, bare});
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().text(), "marketplace metadata path unresolvable");
}

// Neither org-plugins folder can be used: no plugin lists and no MCP servers, the rest stays.
TEST_F(MarketplaceListingTest, WithoutAnOrgPluginsFolderOnlyArtifactsAreListed) {
    // A folder cannot be created or opened below a regular file, so the machine-wide path is
    // unusable whatever rights the test runs with.
    testing::write_file_in(dir / "blocked", "a file where the machine folder's parent belongs");
    // Without HOME there is no personal folder to fall back on. XDG_STATE_HOME has to stay,
    // because the metadata path is resolved from it, and without that the listing would fail
    // instead of coming back reduced.
    const platform::Environment unresolved(std::map<std::string, std::string, std::less<>>{
        {"XDG_STATE_HOME", (dir / "state").string()},
        {brand::env_var("ORG_PLUGINS_SYSTEM"), (dir / "blocked" / "org-plugins").string()}});
    // The table does hold a server, so the empty mcp list checked below is due to the missing
    // plugins folder and not to an empty table.
    auto table = std::make_shared<mcp_registry::McpRegistryTable>();
    (*table)["acme-docs"] = {"https://mcp.acme.example/docs", "Acme Docs", std::nullopt, {}, {}};
    std::vector<registry::ContributorEntry> contributors{{&contributor_nodes[0], 10}};
    const auto listing = list_marketplace({proxy::handle::LoopbackEndpoint{}, table, {}, contributors, unresolved});
    ASSERT_TRUE(listing) << listing.error().text();
    EXPECT_EQ(listing->plugins_dir, std::nullopt);
    EXPECT_TRUE(listing->mcp.empty());
    EXPECT_EQ(listing->artifacts.size(), 1u);
    EXPECT_TRUE(json::Value(*listing).at("plugins_dir").is_null());
    // nullopt is also the initial value of this field. The one artifact counted above is what
    // shows that the contributor was really called.
    EXPECT_EQ(contributor_nodes[0].seen_plugins_dir, std::nullopt);
}

// Two organisation sessions and no personal one leave the choice open. The listing then drops the
// scanned artifacts with a single warning and keeps the contributed one.
TEST_F(MarketplaceListingTest, ABrokenCoworkSessionWarnsAndListsNoArtifacts) {
    // Has to exist before list() runs, or the warning would not be captured.
    const testing::LogCapture log;
    for (const auto* org : {"org-1", "org-2"})
        fs::create_directories(session().parent_path() / org / "cowork_plugins");
    const auto listing = list();
    ASSERT_TRUE(listing) << listing.error().text();
    ASSERT_EQ(listing->artifacts.size(), 1u);
    EXPECT_EQ(listing->artifacts[0].id, "welcome");
    const auto warned = log.with_message("artifacts library unavailable: Cowork session unresolved");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].field("error").value_or("").find("several"), std::string::npos);
}

// Three items share the id "b". The first one keeps its position and its name, and the plugin
// names are added in order of appearance without repeats: p1, then p2 from {p2, p1}, then p3.
TEST(MarketplaceMerge, KeepsTheFirstPlaceAndUnitesThePluginNames) {
    const auto item = [](std::string id, std::string name, std::vector<std::string> plugins) {
        auto out = MarketplaceItem::new_component(std::move(id));
        out.name = std::move(name);
        out.plugins = std::move(plugins);
        return out;
    };
    const auto merged = merge_by_id({item("b", "first b", {"p1"}), item("a", "a", {"p1"}), item("b", "second b", {"p2", "p1"}),
                                     item("b", "third b", {"p3"})});
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].name, "first b");
    EXPECT_EQ(merged[0].plugins, (std::vector<std::string>{"p1", "p2", "p3"}));
    EXPECT_EQ(merged[1].id, "a");
}

// The contributor with order 10 beats the one with order 20 for the id "shared", and both hide the
// scanned item. The contributor for rules has the lowest order but must be ignored, since the call
// asks for skills.
TEST(MarketplaceContributors, ComeFirstByOrderHideLaterIdsAndSortByteWise) {
    const ListingTestContributor late(ListKind::Skills, contributed("shared", "late"));
    const ListingTestContributor early(ListKind::Skills, contributed("shared", "early"));
    const ListingTestContributor other(ListKind::Rules, contributed("rule", "rule"));
    auto scanned = MarketplaceItem::new_component("shared");
    scanned.name = "scanned";
    const std::vector<registry::ContributorEntry> contributors{{&late, 20}, {&other, 0}, {&early, 10}};
    // new_component() uses the id as the name until another is set, so the expected order below
    // follows from these ids, apart from "B".
    std::vector<MarketplaceItem> built{MarketplaceItem::new_component("b"), MarketplaceItem::new_component("B"),
                                       MarketplaceItem::new_component("ab"), MarketplaceItem::new_component("a"),
                                       scanned};
    // Sorting by id would put "B" first, as upper-case letters precede lower-case ones in bytes.
    // With the name "b" it ties with the item before it and must stay behind it. Both remain, so
    // ids are compared with their case.
    built[1].name = "b";  // equal names keep their order
    const auto listed = extend_from_contributors(ListKind::Skills, built, contributors, ListingContext{});
    std::vector<std::pair<std::string, std::string>> order;
    for (const auto& item : listed) order.emplace_back(item.id, item.name);
    EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                         {"a", "a"}, {"ab", "ab"}, {"b", "b"}, {"B", "b"}, {"shared", "early"}}));
}

// The reply of "marketplace.list" from a real context and a state snapshot.
class MarketplaceReplyTest : public testing::GuiStateHome {
protected:
    // Points the listing at a folder inside the temporary tree before the test body asks for a
    // reply.
    MarketplaceReplyTest() { home.set(brand::env_var("ORG_PLUGINS_SYSTEM"), (dir / "org-plugins").string()); }
};

TEST_F(MarketplaceReplyTest, AnswersTheListingOrTheMarketplaceError) {
    testing::write_file_in(dir / "org-plugins" / "alpha" / "README.md", "# Alpha\n");
    const auto listed = list_reply(*context, state::snapshot(*shared).mcp_auth);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->at("plugins").at(0).at("readme"), "# Alpha\n");
    EXPECT_EQ(listed->at("plugins_dir"), (dir / "org-plugins").string());

    // The same context is used again, so the second reply also shows that the folders are read
    // anew for each request. A failure of the listing keeps its text and gains the Marketplace
    // scope and the Internal code.
    testing::write_file_in(dir / "org-plugins" / "alpha" / "agents", "a file where the agents folder belongs");
    const auto failed = list_reply(*context, state::snapshot(*shared).mcp_auth);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), ipc_runtime::OstrelError::of(ipc_runtime::ErrorScope::Marketplace,
                                                           ipc_runtime::ErrorCode::Internal,
                                                           "read directory " + (dir / "org-plugins/alpha/agents").string() +
                                                               ": Not a directory (os error 20)"));
}

// A real sync of the built executable against the test gateway, then the listing of what it left.
class MarketplaceAfterSyncTest : public testing::CommandProcess {
protected:
    // The base class comes first because the routes are installed on its gateway. The key must be
    // trusted before a sync runs, since the manifest is signed with it.
    void SetUp() override {
        CommandProcess::SetUp();
        manifest.install(gateway);
        trust_manifests(manifest.public_key());
    }

    testing::ManifestRoutes manifest;
};

TEST_F(MarketplaceAfterSyncTest, ListsTheSyncedPluginsAsInstalled) {
    // Starts from the shared payload and empties its lists, so that the two plugins below are the
    // complete content of the sync.
    auto payload = nlohmann::json::parse(testing::kManifestPayload);
    for (const auto* key : {"plugins", "skills", "hooks", "agents", "rules"}) payload[key] = nlohmann::json::array();
    payload["enabled_hosts"] = nlohmann::json::array();
    // acme-notes has no name in its manifest, which makes the listing fall back to the folder
    // name, and acme-lint has no readme.
    const std::map<std::string, std::vector<std::pair<std::string, std::string>>> plugins{
        {"acme-lint", {{".claude-plugin/plugin.json", R"({"name": "Acme Lint", "version": "2.0.0"})"},
                       {"skills/lint/SKILL.md", "---\nname: Lint\ndescription: Lints the change\n---\nRun it.\n"}}},
        {"acme-notes", {{".claude-plugin/plugin.json", R"({"description": "Meeting notes"})"},
                        {"README.md", "# Notes\n"}, {"agents/scribe.md", "---\nname: Scribe\n---\n"}}}};
    for (const auto& [id, files] : plugins) {
        nlohmann::json entry{{"id", id}, {"version", "1"}, {"sha256", sha256_hex(id)}, {"files", nlohmann::json::array()}};
        for (const auto& [path, bytes] : files) {
            // The digest and the size are computed from the very bytes handed to the gateway, so
            // the manifest and the download agree even when a file text above is edited.
            entry["files"].push_back({{"path", path}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}});
            manifest.put_file(id, path, bytes);
        }
        payload["plugins"].push_back(entry);
    }
    // Uses the current time so that not_before has already been reached when the sync runs. Whole
    // seconds keep the fraction out of the text.
    const auto now = rfc3339::format(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    payload["manifest_version"] = now + "-00000001";
    payload["issued_at"] = payload["not_before"] = now;
    manifest.set_manifest(payload.dump(2), "\"v1\"");
    // The executable looks its variables up under its own brand, so the name is built from
    // app::brand_record and not from the brand of this test program.
    tree[brand::env_var("PAT", app::brand_record)] = account.pat;
    const auto synced = run({"sync"});
    ASSERT_EQ(synced.code, 0) << synced.err;

    // This test program runs under the library's own brand: it reads the executable's folders
    // under that brand's names.
    std::map<std::string, std::string, std::less<>> variables(tree.begin(), tree.end());
    variables[brand::env_var("ORG_PLUGINS_SYSTEM")] = (dir / "org-plugins").string();
    // The state folder written by the sync carries the brand folder of the executable. The link
    // makes it reachable under the name this program looks for, so the last-sync record is found;
    // without it the "installed" marks would be missing.
    fs::create_directory_symlink(dir / "state" / std::string(app::brand_record.brand_dir),
                                 dir / "state" / std::string(brand::current().brand_dir));
    const platform::Environment env(std::move(variables));
    const auto listing = list_marketplace({proxy::handle::LoopbackEndpoint{}, nullptr, {}, {}, env});
    ASSERT_TRUE(listing) << listing.error().text();
    std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> shown;
    for (const auto& plugin : listing->plugins) shown.emplace_back(plugin.id, plugin.name, plugin.change);
    // The names show both cases, one from the manifest and one from the folder. "installed" comes
    // from the record that the sync itself wrote, not from a file made by the test.
    ASSERT_EQ(shown, (std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
                         {"acme-lint", "Acme Lint", "installed"}, {"acme-notes", "acme-notes", "installed"}}));
    EXPECT_EQ(listing->plugins[0].version, "2.0.0");
    EXPECT_EQ(listing->plugins[1].readme, "# Notes\n");
    EXPECT_EQ(listing->plugins[1].summary, "Meeting notes");
    ASSERT_EQ(listing->skills.size(), 1u);
    EXPECT_EQ(listing->skills[0].summary, "Lints the change");
    EXPECT_EQ(listing->skills[0].plugins, std::vector<std::string>{"acme-lint"});
    ASSERT_EQ(listing->agents.size(), 1u);
    EXPECT_EQ(listing->agents[0].name, "Scribe");
    ASSERT_TRUE(listing->last_sync_diff);
    EXPECT_EQ(listing->last_sync_diff->installed, (std::vector<std::string>{"acme-lint", "acme-notes"}));
    // The time depends on the clock of the run, so its presence is checked and not its value.
    EXPECT_TRUE(listing->last_sync_diff->last_applied_at);
}

}  // namespace
}  // namespace ostrel::gui::server_marketplace
