// The shared manifest fixture reads with every entry record, and its plugin files match
// their digests, so the tests that reuse it start from a manifest known to be sound.
#include <algorithm>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "sync/manifest/agent.hpp"
#include "sync/manifest/hook.hpp"
#include "sync/manifest/marketplace.hpp"
#include "sync/manifest/mcp_server.hpp"
#include "sync/manifest/plugin.hpp"
#include "sync/manifest/skill.hpp"
#include "sync/manifest/version.hpp"
#include "sync/manifest_fixture.hpp"

namespace ostrel::sync::manifest {
namespace {

using ostrel::testing::kManifestPayload;
using ostrel::testing::kManifestPluginFiles;

// Parses the shared payload anew for each test; list() then reads one of its arrays into typed
// records, so a test can name the key and the record type it expects there.
class ManifestFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Options that affect how maps are parsed have to be given here, because list() works on
        // the parsed value and no longer sees the text.
        auto parsed = json::parse(kManifestPayload, json::ParseOptions{kMcpServerLastWinsMaps});
        ASSERT_TRUE(parsed) << parsed.error().text();
        payload = std::move(*parsed);
    }

    // ASSERT needs a function returning void, so a failed read is recorded with EXPECT and gives
    // an empty list. The callers' size checks then stop the test before it indexes into that list.
    template <class T>
    std::vector<T> list(const char* key) {
        auto r = json::read<std::vector<T>>(payload.at(key));
        EXPECT_TRUE(r) << key << ": " << r.error().text();
        return r.value_or(std::vector<T>{});
    }

    json::Value payload;
};

TEST_F(ManifestFixture, PluginsMatchTheirFiles) {
    const auto plugins = list<PluginEntry>("plugins");
    ASSERT_EQ(plugins.size(), 2u);
    EXPECT_EQ(plugins[0].hooks, (PluginHooksRef{true, true, false, {"hook-format-on-save", "hook-session-audit"}}));
    EXPECT_TRUE(plugins[0].publication);
    EXPECT_FALSE(plugins[1].publication);

    std::size_t files = 0;
    for (const auto& plugin : plugins) {
        for (const auto& file : plugin.files) {
            // Looks up by plugin id and path together, since two plugins may hold files with the
            // same relative path.
            const auto published = std::find_if(kManifestPluginFiles.begin(), kManifestPluginFiles.end(), [&](auto& f) {
                return f.plugin_id == plugin.id.str() && f.path == file.path;
            });
            // Must be fatal, because the lines below dereference the iterator.
            ASSERT_NE(published, kManifestPluginFiles.end()) << plugin.id.str() << "/" << file.path;
            EXPECT_EQ(file.sha256.str(), ostrel::sha256_hex(published->bytes)) << file.path;
            EXPECT_EQ(file.size, published->bytes.size()) << file.path;
            ++files;
        }
    }
    // The loop shows that each listed file is published. Equal counts add the other direction,
    // that no published file is left unlisted, as long as none is listed twice.
    EXPECT_EQ(files, kManifestPluginFiles.size());
}

TEST_F(ManifestFixture, EveryEntryListReads) {
    EXPECT_TRUE(json::read<ManifestVersion>(payload.at("manifest_version")));
    EXPECT_EQ(json::read<AutoUpdate>(payload.at("auto_update")).value(), AutoUpdate::Staged);

    const auto skills = list<SkillEntry>("skills");
    // The size checks are fatal wherever elements are indexed afterwards, as reading past the end
    // of a vector is undefined.
    ASSERT_EQ(skills.size(), 2u);
    // The two skills cover both shapes: the first carries its instructions and frontmatter inline,
    // the second has a source and no instructions.
    EXPECT_TRUE(skills[0].instructions && skills[0].frontmatter);
    EXPECT_TRUE(!skills[1].instructions && skills[1].source);
    EXPECT_EQ(list<RuleEntry>("rules").size(), 1u);

    const auto agents = list<AgentEntry>("agents");
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0].skills.filter, ComponentFilter::Enabled);

    const auto hooks = list<HookEntry>("hooks");
    ASSERT_EQ(hooks.size(), 2u);
    // Every hook a plugin includes is in the list.
    for (const auto& plugin : list<PluginEntry>("plugins"))
        for (const auto& id : plugin.hooks.include)
            EXPECT_TRUE(std::any_of(hooks.begin(), hooks.end(), [&](auto& h) { return h.id.str() == id; })) << id;
    EXPECT_EQ(list<ArtifactEntry>("artifacts").size(), 1u);

    const auto servers = list<ManagedMcpServer>("managed_mcp_servers");
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].id.str(), "acme-tickets");
    EXPECT_EQ(servers[0].tool_policy->size(), 3u);
    EXPECT_EQ(servers[1].id.str(), "docs");

    const auto marketplaces = list<ManifestMarketplace>("marketplaces");
    ASSERT_EQ(marketplaces.size(), 1u);
    // The section is optional, so it must be known to be present before the lines below
    // dereference it.
    ASSERT_TRUE(marketplaces[0].opencode);
    EXPECT_EQ(marketplaces[0].opencode->default_theme, "acme-light");
    EXPECT_EQ(marketplaces[0].opencode->themes.size(), 2u);
}

}  // namespace
}  // namespace ostrel::sync::manifest
