// Claude Code, the real release from npm, after one `sync` of the built executable against the
// test gateway's demo organisation: the organisation's plugin is listed enabled, and a question
// reaches the gateway through the `proxy` command with the gateway token only. The proxy serves
// on its real port range, so the suite takes the proxy-port lock.
#include <csignal>
#include <cctype>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brand.hpp"
#include "brand_record.hpp"
#include "e2e/agent_run.hpp"
#include "models/host.hpp"
#include "proxy/scoped_token.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/gateway_mcp_routes.hpp"
#include "support/child_process.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

class ProxyPortsClaudeCodeSync : public ::testing::Test {
protected:
    void SetUp() override {
        claude = installed_agent("claude");
        if (!claude) GTEST_SKIP() << missing_agent("claude");
        manifest.install(upstream.gateway);
        manifest.publish_demo(upstream.gateway.base_url());

        // The tree's own configuration: the gateway, the PAT file and the pinned manifest key.
        const auto config = tree.home() / ".config" / std::string(app::brand_record.short_slug);
        fs::create_directories(config);
        fs::rename(tree.write_private("pat", upstream.account.pat), tree.home() / "pat.txt");
        write_file(config / std::string(app::brand_record.config_file_name),
                   fmt::format("gateway_url = \"{0}\"\n[pat]\nfile = \"~/pat.txt\"\n[sync]\n\n[sync.trust]\n"
                               "gateway = \"{0}\"\nkey = \"{1}\"\nsource = \"operator\"\n",
                               upstream.gateway.base_url(), manifest.public_key()));
        fs::create_directories(tree.dir / "org-plugins");
        vars = {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                {"PATH", claude->parent_path().string() + ":/usr/local/bin:/usr/bin:/bin"},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tree.dir / "no-bus").string()},
                {brand::env_var("ORG_PLUGINS_SYSTEM", app::brand_record), (tree.dir / "org-plugins").string()}};

        // The `proxy` command serves for the same tree, so the sync and the key helper find its
        // port record and loopback secret.
        std::map<std::string, std::string> all = {
            {"HOME", tree.home().string()},
            {"XDG_CONFIG_HOME", (tree.home() / ".config").string()},
            {"XDG_DATA_HOME", (tree.home() / ".local" / "share").string()},
            {"XDG_STATE_HOME", (tree.home() / ".local" / "state").string()},
            {"XDG_CACHE_HOME", (tree.home() / ".cache").string()},
        };
        all.insert(vars.begin(), vars.end());
        std::vector<std::string> environment;
        for (const auto& [name, value] : all) environment.push_back(name + "=" + value);
        proxy.emplace(std::vector<std::string>{OSTREL_BINARY_DIR "/app/ostrel", "proxy"}, (tree.dir / "proxy.err").string(),
                      (tree.dir / "proxy.out").string(), std::string{}, environment);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (read_file(tree.dir / "proxy.out").find("Press Ctrl-C to stop.\n") == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << read_file(tree.dir / "proxy.err");
            ASSERT_FALSE(proxy->wait(std::chrono::milliseconds(100))) << read_file(tree.dir / "proxy.err");
        }
        secret = read_file(config / "ostrel-loopback.key");
        while (!secret.empty() && std::isspace(static_cast<unsigned char>(secret.back()))) secret.pop_back();
        host_token = proxy::scoped_token::host_token(secret, models::HostKind::ClaudeCode);
    }

    void TearDown() override {
        if (!proxy) return;
        proxy->signal(SIGTERM);
        proxy->wait(std::chrono::seconds(20));
    }

    AgentRun run(const std::vector<std::string>& argv) const { return tree.run(argv, vars, std::chrono::seconds(180)); }

    std::optional<fs::path> claude;
    AgentTree tree;
    AgentGateway upstream;
    ManifestRoutes manifest;
    McpRoutes mcp{upstream.gateway, upstream.auth};
    std::map<std::string, std::string> vars;
    std::optional<ChildProcess> proxy;
    std::string secret;
    std::string host_token;
};

TEST_F(ProxyPortsClaudeCodeSync, OneSyncGivesClaudeCodeThePluginAndRoutesItThroughTheProxy) {
    const auto synced = run({OSTREL_BINARY_DIR "/app/ostrel", "sync"});
    ASSERT_EQ(synced.exit_code, 0) << describe(synced);

    const auto listed = run({claude->string(), "plugin", "list"});
    ASSERT_EQ(listed.exit_code, 0) << describe(listed);
    const auto block = entry_block(listed.out, "demo-tools@demo");
    ASSERT_FALSE(block.empty()) << describe(listed);
    EXPECT_NE(block.find("enabled"), std::string::npos) << block;
    EXPECT_EQ(block.find("disabled"), std::string::npos) << block;

    const auto asked = run({claude->string(), "-p", "Say hello."});
    ASSERT_EQ(asked.exit_code, 0) << describe(asked);
    EXPECT_NE(asked.out.find(kAgentReply), std::string::npos) << describe(asked);
    // The model request, and the plugin's MCP server reached through the proxy.
    auto messages = upstream.gateway.requests_to("/v1/messages");
    ASSERT_FALSE(messages.empty());
    const auto mcp_requests = upstream.gateway.requests_to("/api/v1/mcp/docs/mcp");
    ASSERT_FALSE(mcp_requests.empty());
    messages.insert(messages.end(), mcp_requests.begin(), mcp_requests.end());
    for (const auto& request : messages) {
        EXPECT_TRUE(request.headers.get("authorization").value_or("").starts_with("Bearer gw-")) << request.target;
        for (const auto& [name, value] : request.headers.fields()) {
            EXPECT_EQ(value.find(host_token), std::string::npos) << name << " carries the host token";
            EXPECT_EQ(value.find(secret), std::string::npos) << name << " carries the secret";
        }
    }
}

}  // namespace
}  // namespace ostrel::testing
