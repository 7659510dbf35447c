// Claude Code, the real release from npm, reading the plugin catalogue this program writes: a
// hand-staged plugin registered in a directory marketplace shows up enabled, its marketplace as
// a folder source, and both are gone again once the marketplace is taken back.
#include <gtest/gtest.h>

#include "e2e/agent_run.hpp"
#include "integration/claude_code_cli.hpp"
#include "integration/claude_code_cli/marketplace.hpp"
#include "integration/reapply.hpp"
#include "rfc3339.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace cc = integration::claude_code_cli;
namespace market = cc::marketplace;

// Writes a plugin catalogue to disk with the program's own functions, then judges it only by what
// separate runs of the real CLI print. The bool parameter decides whether CLAUDE_CONFIG_DIR is set
// or HOME alone locates the configuration. SetUp puts that choice in both `vars`, which the CLI
// runs with, and `env`, from which the writing functions take their paths. The two must agree, or
// the CLI would look in a different folder from the one written.
class ClaudeCodeCatalogue : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        claude = installed_agent("claude");
        // The skip returns from SetUp and the test body does not run, so later code can
        // dereference `claude` without checking it.
        if (!claude) GTEST_SKIP() << missing_agent("claude");
        vars = {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
        std::map<std::string, std::string, std::less<>> env_vars{{"HOME", tree.home().string()}};
        if (GetParam()) {
            // The folder name contains a space, so this variant also covers paths that need
            // careful handling.
            vars["CLAUDE_CONFIG_DIR"] = (tree.dir / "claude config").string();
            env_vars["CLAUDE_CONFIG_DIR"] = vars["CLAUDE_CONFIG_DIR"];
        }
        env = platform::Environment(std::move(env_vars));
        plugins = *cc::plugins_dir(env);
    }

    AgentRun claude_says(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{claude->string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return tree.run(argv, vars, std::chrono::seconds(120));
    }

    // A plugin folder as the sync stages one: a manifest and a command.
    fs::path stage_plugin() const {
        const auto root = tree.dir / "staged" / "hello";
        fs::create_directories(root / ".claude-plugin");
        fs::create_directories(root / "commands");
        write_file(root / ".claude-plugin" / "plugin.json",
                   R"({"name": "hello", "description": "Says hello", "version": "1.0.0"})");
        write_file(root / "commands" / "greet.md", "---\ndescription: Greets\n---\nSay hello.\n");
        return root;
    }

    std::optional<fs::path> claude;
    AgentTree tree;
    std::map<std::string, std::string> vars;
    platform::Environment env;
    fs::path plugins;
};

TEST_P(ClaudeCodeCatalogue, ListsTheOrganisationPluginEnabledAndForgetsItWhenTakenBack) {
    const auto source = stage_plugin();
    market::MarketplacePlan plan;
    plan.id = "org";
    plan.name = "Org tools";
    plan.plugin_ids = {*identifiers::PluginId::parse("hello")};
    // The plugin goes both into the marketplace folder and into the plugin cache. A recursive copy
    // creates the destination folder but not its missing parents, hence the create_directories
    // first.
    for (const auto& destination :
         {cc::marketplace_dir(plugins, plan.id) / "plugins" / "hello", cc::plugin_cache_dir(plugins, plan.id, "hello")}) {
        fs::create_directories(destination.parent_path());
        fs::copy(source, destination, fs::copy_options::recursive);
    }
    const auto issued = rfc3339::format_numeric_offset(*rfc3339::parse("2026-03-01T07:30:00.250Z"));
    const auto manifest = cc::foreign::read_plugin_manifest(source);
    ASSERT_TRUE(manifest);
    // The description comes from the staged manifest, but the version does not: "7" is used here
    // and again for the installed entry, while plugin.json says "1.0.0".
    auto listing = market::render_marketplace_json(plan.id, plan.name, "7", {{"hello", manifest->description, "7"}}, {});
    ASSERT_TRUE(market::append_external_plugins(listing, plan.external_plugins));
    ASSERT_TRUE(integration::reapply::write_json_atomic(market::marketplace_file(plugins, plan.id), listing));
    ASSERT_TRUE(market::update_known_marketplaces(plugins, plan, issued));
    ASSERT_TRUE(market::update_installed_plugins(plugins, plan, {"hello"}, {"hello"}, "7", issued));
    // This test writes the sidecar only after the settings, so the read here must succeed without
    // one from it.
    const auto previous = market::read_sidecar(plugins);
    ASSERT_TRUE(previous) << previous.error().text();
    const auto foreign = market::collect_dependency_keys(plan, {source}, {plan.id});
    const auto settings = market::update_settings({{plan.id, {"hello"}}}, {}, *previous, foreign, env);
    ASSERT_TRUE(settings) << settings.error().text();
    // The removal below reads this record back to learn which marketplaces to take away.
    ASSERT_TRUE(market::write_sidecar(plugins, {{plan.id}, {}, {}, {}, {}, {}}));

    const auto listed = claude_says({"plugin", "list"});
    ASSERT_EQ(listed.exit_code, 0) << describe(listed);
    const auto block = entry_block(listed.out, "hello@org");
    ASSERT_FALSE(block.empty()) << describe(listed);
    EXPECT_NE(block.find("enabled"), std::string::npos) << block;
    // "disabled" does not contain "enabled", so the check above cannot match it by accident; this
    // one rejects a block that shows both.
    EXPECT_EQ(block.find("disabled"), std::string::npos) << block;

    const auto marketplaces = claude_says({"plugin", "marketplace", "list"});
    ASSERT_EQ(marketplaces.exit_code, 0) << describe(marketplaces);
    const auto org = entry_block(marketplaces.out, "org");
    // An empty block fails here too, since the path cannot be found in it.
    EXPECT_NE(org.find(cc::marketplace_dir(plugins, plan.id).string()), std::string::npos) << describe(marketplaces);

    // Taken back as a later sync whose manifest drops the marketplace does it.
    const auto owned = market::read_sidecar(plugins);
    ASSERT_TRUE(owned);
    for (const auto& id : owned->marketplaces) ASSERT_TRUE(market::remove_marketplace(plugins, id));
    // The arguments mirror the first call: no marketplace is wanted now, and the recorded ones are
    // passed second, where that call passed nothing.
    ASSERT_TRUE(market::update_settings({}, owned->marketplaces, *owned, {}, env));
    ASSERT_TRUE(market::remove_sidecar(plugins));

    const auto after = claude_says({"plugin", "list"});
    // Checked before the absence below, which a failed run with no output would also satisfy.
    ASSERT_EQ(after.exit_code, 0) << describe(after);
    EXPECT_EQ(after.out.find("hello@org"), std::string::npos) << describe(after);
    const auto after_marketplaces = claude_says({"plugin", "marketplace", "list"});
    ASSERT_EQ(after_marketplaces.exit_code, 0) << describe(after_marketplaces);
    EXPECT_TRUE(entry_block(after_marketplaces.out, "org").empty()) << describe(after_marketplaces);
}

// Runs the test twice: false gives the suffix "Home", true gives "ClaudeConfigDir".
INSTANTIATE_TEST_SUITE_P(ConfigFolder, ClaudeCodeCatalogue, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ClaudeConfigDir" : "Home"; });

}  // namespace
}  // namespace ostrel::testing
