// The built executable's `sync` against the test gateway applies the manifest to Claude Code
// through the registered emitter, in a temporary HOME/XDG tree.
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brand.hpp"
#include "brand_record.hpp"
#include "cli/command_process.hpp"
#include "digest.hpp"
#include "integration/enrol/claude_code.hpp"
#include "rfc3339.hpp"
#include "support/build_path.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "sync/manifest_fixture.hpp"

namespace ostrel::integration::claude_code_cli {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Each sync here needs a manifest already published: a test calls publish(), runs `sync`, then
// reads the files under claude(). SetUp prepares the config, the trust entry and the plugin file,
// but publishes nothing itself.
class ClaudeCodeSync : public testing::CommandProcess {
protected:
    void SetUp() override {
        // The base setup goes first because gateway, tree, account and dir, used below, come from
        // that fixture.
        CommandProcess::SetUp();
        manifest.install(gateway);
        tree[brand::env_var("PAT", app::brand_record)] = account.pat;
        tree[brand::env_var("ORG_PLUGINS_SYSTEM", app::brand_record)] = (dir / "org-plugins").string();
        fs::create_directories(dir / "org-plugins");
        // The trust entry ties this gateway's address to the public key of the manifest routes.
        // Both are read from the running objects, so the config is written here and not kept as
        // fixed text.
        write_config(fmt::format("\n[sync]\n\n[sync.trust]\ngateway = \"{}\"\nkey = \"{}\"\nsource = \"operator\"\n",
                                 gateway.base_url(), manifest.public_key()));
        manifest.put_file("review", ".claude-plugin/plugin.json", std::string(kPluginJson));
    }

    // A manifest serving Claude Code one marketplace with one plugin, with `changes` merged in;
    // a later `serial` makes a later version.
    void publish(const nlohmann::json& changes, unsigned serial) {
        // Rounding down to whole seconds keeps a fraction out of the text, and it also means
        // `not_before` below cannot lie after the moment of publishing.
        const auto now = rfc3339::format(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        auto payload = nlohmann::json::parse(testing::kManifestPayload);
        for (const auto* key : {"skills", "hooks", "agents", "rules", "artifacts", "managed_mcp_servers"})
            payload[key] = nlohmann::json::array();
        // In these initialiser lists a list of string-keyed pairs becomes an object and other
        // lists become arrays. The outer braces therefore make an array of one plugin, and
        // {"review"} further down becomes ["review"]; dropping a pair changes the JSON shape.
        payload["plugins"] = {{{"id", "review"},
                               {"version", "1.0.0"},
                               {"sha256", sha256_hex("review1.0.0")},
                               {"files",
                                {{{"path", ".claude-plugin/plugin.json"},
                                  {"sha256", sha256_hex(kPluginJson)},
                                  {"size", kPluginJson.size()}}}}}};
        payload["marketplaces"] = {{{"id", "acme"}, {"name", "Acme"}, {"plugin_ids", {"review"}}}};
        payload["enabled_hosts"] = {"claude-code"};
        // Two publishes may fall in the same second, so the serial is what tells their versions
        // apart: serial 2 ends the version in -00000002.
        payload["manifest_version"] = fmt::format("{}-{:08x}", now, serial);
        payload["issued_at"] = now;
        payload["not_before"] = now;
        // Merged last so that `changes` wins over everything set above. A merge patch replaces an
        // array whole, so an empty `enabled_hosts` really empties the list, and an empty object
        // changes nothing.
        payload.merge_patch(changes);
        manifest.set_manifest(payload.dump(2), fmt::format("\"v{}\"", serial));
    }

    fs::path claude() const { return dir / "home" / ".claude"; }

    static constexpr std::string_view kPluginJson = R"({"name": "review", "description": "Reviews"})";
    testing::ManifestRoutes manifest;
};

TEST_F(ClaudeCodeSync, ASyncMirrorsThePluginAndRoutesClaudeCodeAndALaterOneTakesItBack) {
    // The emitter writes nothing when this folder is missing, so it has to exist before the first
    // sync.
    fs::create_directories(claude());
    publish(nlohmann::json::object(), 1);
    const auto first = run({"sync"});
    ASSERT_EQ(first.code, 0) << first.err;

    const auto settings = nlohmann::json::parse(read_file(claude() / "settings.json"));
    EXPECT_EQ(settings["apiKeyHelper"],
              enrol::claude_code::api_key_helper_command(fs::canonical(ostrel::testing::executable())));
    EXPECT_TRUE(settings["env"]["ANTHROPIC_BASE_URL"].get<std::string>().starts_with("http://127.0.0.1:"));
    EXPECT_EQ(settings["enabledPlugins"]["review@acme"], true);
    const auto bundle = claude() / "plugins" / "marketplaces" / "acme" / "plugins" / "review";
    EXPECT_EQ(nlohmann::json::parse(read_file(bundle / ".claude-plugin" / "plugin.json"))["name"], "review");
    const auto listing =
        nlohmann::json::parse(read_file(claude() / "plugins" / "marketplaces" / "acme" / ".claude-plugin" / "marketplace.json"));
    // publish() puts no description in the manifest entry, so this text can only come from the
    // plugin's own plugin.json.
    EXPECT_EQ(listing["plugins"][0]["description"], "Reviews");
    // No managed servers are published, yet the mirrored plugin still gets a .mcp.json, with an
    // empty server list.
    EXPECT_EQ(nlohmann::json::parse(read_file(bundle / ".mcp.json")), nlohmann::json::parse(R"({"mcpServers": {}})"));

    // Claude Code no longer served: its plugins go, its routing stays.
    publish({{"enabled_hosts", nlohmann::json::array()}}, 2);
    const auto second = run({"sync"});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_FALSE(fs::exists(bundle));
    const auto after = nlohmann::json::parse(read_file(claude() / "settings.json"));
    // The entry the sync brought in goes with its last key.
    EXPECT_FALSE(after.contains("enabledPlugins")) << after.dump(2);
    EXPECT_FALSE(after.contains("extraKnownMarketplaces")) << after.dump(2);
    EXPECT_EQ(after["apiKeyHelper"], settings["apiKeyHelper"]);
}

}  // namespace
}  // namespace ostrel::integration::claude_code_cli
