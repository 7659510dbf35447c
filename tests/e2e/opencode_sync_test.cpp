// OpenCode, the real release from npm, after one `sync` of the built executable against the test
// gateway: it loads the managed MCP server, the hook plugin and the skill the sync wrote, and a
// question sent through the `proxy` command reaches the gateway with the organisation's rule in
// the model's context and the gateway token as bearer. The proxy serves on its real port range,
// so the suite takes the proxy-port lock.
#include <algorithm>
#include <csignal>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brand.hpp"
#include "brand_record.hpp"
#include "digest.hpp"
#include "e2e/agent_run.hpp"
#include "support/build_path.hpp"
#include "support/child_process.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/gateway_mcp_routes.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRule = "Always answer in the Acme house style.";

class ProxyPortsOpenCodeSync : public ::testing::Test {
protected:
    void SetUp() override {
        opencode = installed_agent("opencode");
        if (!opencode) GTEST_SKIP() << missing_agent("opencode");
        manifest.install(upstream.gateway);
        publish();
        fs::create_directories(tree.dir / "org-plugins");
        vars = {{brand::env_var("ORG_PLUGINS_SYSTEM", app::brand_record), (tree.dir / "org-plugins").string()},
                {"PATH", opencode->parent_path().string() + ":/usr/local/bin:/usr/bin:/bin"},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tree.dir / "no-bus").string()},
                {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
                {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
                {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
                {"OPENCODE_DISABLE_DEFAULT_PLUGINS", "1"},
                // A config folder holding a plugin makes OpenCode fetch its plugin package from
                // npm in the background, and each of its commands waits for that fetch. Without a
                // registry (the test's private network) npm's default retries took over a minute
                // a command; without retries the failed fetch ends at once.
                {"npm_config_fetch_retries", "0"}};
    }

    // One plugin with hooks, one skill and one server for OpenCode, and one rule.
    void publish() {
        const std::string plugin_json = R"({"name": "demo-tools", "version": "1.0.0"})";
        manifest.put_file("demo-tools", ".claude-plugin/plugin.json", plugin_json);
        const auto now = fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        const nlohmann::json payload = {
            {"min_schema_version", 1},
            {"manifest_version", now + "-00000001"},
            {"issued_at", now},
            {"not_before", now},
            {"user_id", "demo-user"},
            {"plugins",
             {{{"id", "demo-tools"},
               {"version", "1.0.0"},
               {"sha256", sha256_hex("demo-tools1.0.0")},
               {"files", {{{"path", ".claude-plugin/plugin.json"}, {"sha256", sha256_hex(plugin_json)}, {"size", plugin_json.size()}}}},
               {"hooks", {{"governance", true}}}}}},
            {"skills",
             {{{"id", "demo-greeting"},
               {"name", "Demo greeting"},
               {"description", "Greets the user the demo way"},
               {"file_path", "skills/demo-greeting/SKILL.md"},
               {"sha256", sha256_hex("demo-greeting")},
               {"instructions", "Say hello from the demo.\n"},
               {"hosts", {"opencode"}},
               {"plugins", {"demo-tools"}}}}},
            {"rules",
             {{{"id", "house-style"},
               {"name", "House style"},
               {"description", ""},
               {"file_path", "rules/house-style.md"},
               {"sha256", sha256_hex(kRule)},
               {"instructions", kRule},
               {"hosts", {"opencode"}}}}},
            {"managed_mcp_servers",
             {{{"id", "docs"}, {"name", "Docs"}, {"url", fmt::format("{}/api/v1/mcp/docs/mcp", upstream.gateway.base_url())}}}},
            {"revocations", nlohmann::json::array()},
            {"enabled_hosts", {"opencode"}},
            {"marketplaces", {{{"id", "demo"}, {"name", "Demo marketplace"}, {"plugin_ids", {"demo-tools"}}}}},
        };
        manifest.set_manifest(payload.dump(2), "\"opencode-1\"");
    }

    fs::path config() const { return tree.home() / ".config" / std::string(app::brand_record.short_slug); }
    fs::path opencode_dir() const { return tree.home() / ".config" / "opencode"; }

    void write_config() const {
        fs::create_directories(config());
        fs::rename(tree.write_private("pat", upstream.account.pat), tree.home() / "pat.txt");
        write_file(config() / std::string(app::brand_record.config_file_name),
                   fmt::format("gateway_url = \"{0}\"\n[pat]\nfile = \"~/pat.txt\"\n[sync]\n\n[sync.trust]\n"
                               "gateway = \"{0}\"\nkey = \"{1}\"\nsource = \"operator\"\n",
                               upstream.gateway.base_url(), manifest.public_key()));
    }

    // The `proxy` command serving for the tree; returns its port once it printed its banner.
    std::uint16_t start_proxy() {
        if (!tree.start_proxy(proxy, vars)) return 0;
        const auto banner = read_file(tree.dir / "proxy.out");
        const auto at = banner.find("http://127.0.0.1:");
        return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(banner.substr(at + 17)));
    }

    void TearDown() override {
        if (!proxy) return;
        proxy->signal(SIGTERM);
        proxy->wait(std::chrono::seconds(20));
    }

    AgentRun run(const std::vector<std::string>& argv, std::map<std::string, std::string> more = {}) const {
        auto all = vars;
        for (auto& [name, value] : more) all[name] = std::move(value);
        return tree.run(argv, all, std::chrono::seconds(180));
    }

    // The JSON object a debug command prints after any log lines.
    static nlohmann::json debug_json(const AgentRun& run) {
        const auto start = run.out.find_first_of("{[");
        return nlohmann::json::parse(start == std::string::npos ? std::string_view{} : std::string_view(run.out).substr(start),
                                     nullptr, false);
    }

    std::optional<fs::path> opencode;
    AgentTree tree;
    AgentGateway upstream;
    ManifestRoutes manifest;
    McpRoutes mcp{upstream.gateway, upstream.auth};
    std::map<std::string, std::string> vars;
    std::optional<ChildProcess> proxy;
};

TEST_F(ProxyPortsOpenCodeSync, OneSyncGivesOpenCodeItsServerHooksSkillAndRule) {
    write_config();
    const auto port = start_proxy();
    ASSERT_NE(port, 0) << read_file(tree.dir / "proxy.err");
    const auto synced = run({ostrel::testing::executable(), "sync"});
    ASSERT_EQ(synced.exit_code, 0) << describe(synced);
    ASSERT_TRUE(fs::exists(opencode_dir() / "plugins" / "nimbrel-hooks.js")) << describe(synced);

    const auto debug = run({opencode->string(), "debug", "config"});
    ASSERT_EQ(debug.exit_code, 0) << describe(debug);
    const auto config = debug_json(debug);
    ASSERT_TRUE(config.is_object()) << describe(debug);
    // Today's release unwraps "mcp"."servers" and lists each server under "mcp".
    const nlohmann::json::json_pointer url("/mcp/docs/url");
    ASSERT_TRUE(config.contains(url)) << config.dump(2);
    EXPECT_EQ(config[url], fmt::format("http://127.0.0.1:{}/mcp/docs", port));
    const auto plugins = config.value("plugin", nlohmann::json::array()).dump();
    EXPECT_NE(plugins.find("plugins/nimbrel-hooks.js"), std::string::npos) << plugins;

    const auto skills = run({opencode->string(), "debug", "skill"});
    ASSERT_EQ(skills.exit_code, 0) << describe(skills);
    EXPECT_NE(skills.out.find("demo-greeting"), std::string::npos) << describe(skills);

    const auto helper = run({ostrel::testing::executable(), "credential-helper", "--host", "opencode"});
    ASSERT_EQ(helper.exit_code, 0) << describe(helper);
    // The host's scoped token, one line: what OpenCode sends the proxy as its key.
    const auto key = helper.out.substr(0, helper.out.find('\n'));
    ASSERT_FALSE(key.empty()) << describe(helper);
    const nlohmann::json provider = {
        {"provider",
         {{"e2e",
           {{"npm", "@ai-sdk/openai-compatible"},
            {"name", "E2E"},
            {"options",
             {{"baseURL", fmt::format("http://127.0.0.1:{}/v1", port)},
              {"apiKey", key},
              {"headers", {{"x-inference-protocol", "openai"}}}}},
            {"models", {{"test-model", {{"name", "Test model"}}}}}}}}},
        {"model", "e2e/test-model"},
        {"autoupdate", false},
        {"share", "disabled"}};
    const auto asked = run({opencode->string(), "run", "hi"}, {{"OPENCODE_CONFIG_CONTENT", provider.dump()}});
    ASSERT_EQ(asked.exit_code, 0) << describe(asked);
    const auto requests = upstream.gateway.requests_to("/v1/chat/completions");
    ASSERT_FALSE(requests.empty()) << describe(asked);
    for (const auto& request : requests)
        EXPECT_TRUE(request.headers.get("authorization").value_or("").starts_with("Bearer gw-")) << request.target;
    // OpenCode may also ask for a session title; the answer's request carries the rules.
    EXPECT_TRUE(std::ranges::any_of(requests, [](const auto& request) { return request.body.find(kRule) != std::string::npos; }))
        << "AGENTS.md did not reach the model: " << read_file(opencode_dir() / "AGENTS.md") << "\n" << requests.back().body;
}

}  // namespace
}  // namespace ostrel::testing
