// Claude Code, the real release from npm, after one `sync` of the built executable against the
// test gateway's demo organisation: the organisation's plugin is listed enabled, and a question
// reaches the gateway through the `proxy` command with the gateway token only; and the road a
// user walks from `login`, with a bare Claude Code given only the proxy banner's two exports. The
// proxy serves on its real port range, so the suite takes the proxy-port lock.
#include <sys/wait.h>

#include <cctype>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brand.hpp"
#include "brand_record.hpp"
#include "e2e/agent_run.hpp"
#include "models/host.hpp"
#include "proxy/scoped_token.hpp"
#include "support/build_path.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/gateway_mcp_routes.hpp"
#include "support/child_process.hpp"
#include "support/scripted_listener.hpp"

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

        fs::create_directories(tree.dir / "org-plugins");
        vars = {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                {"PATH", claude->parent_path().string() + ":/usr/local/bin:/usr/bin:/bin"},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tree.dir / "no-bus").string()},
                {brand::env_var("ORG_PLUGINS_SYSTEM", app::brand_record), (tree.dir / "org-plugins").string()}};
    }

    fs::path config() const { return tree.home() / ".config" / std::string(app::brand_record.short_slug); }

    // The tree's own configuration: the gateway, the pinned manifest key and, when asked, a PAT
    // file in place of a sign-in.
    void write_config(bool with_pat_file) const {
        fs::create_directories(config());
        std::string pat;
        if (with_pat_file) {
            fs::rename(tree.write_private("pat", upstream.account.pat), tree.home() / "pat.txt");
            pat = "[pat]\nfile = \"~/pat.txt\"\n";
        }
        write_file(config() / std::string(app::brand_record.config_file_name),
                   fmt::format("gateway_url = \"{0}\"\n{2}[sync]\n\n[sync.trust]\n"
                               "gateway = \"{0}\"\nkey = \"{1}\"\nsource = \"operator\"\n",
                               upstream.gateway.base_url(), manifest.public_key(), pat));
    }

    // The `proxy` command serving for the same tree, so a sync and the key helper find its port
    // record and loopback secret; returns once it printed its banner.
    void start_proxy() {
        ASSERT_TRUE(tree.start_proxy(proxy, vars)) << read_file(tree.dir / "proxy.err");
        secret = read_file(config() / "ostrel-loopback.key");
        while (!secret.empty() && std::isspace(static_cast<unsigned char>(secret.back()))) secret.pop_back();
        host_token = proxy::scoped_token::host_token(secret, models::HostKind::ClaudeCode);
    }

    // Every request the gateway saw on `paths` carries a gateway token and neither the host
    // token nor the loopback secret.
    void expect_only_gateway_tokens(const std::vector<std::string>& paths) const {
        std::vector<RecordedRequest> seen;
        for (const auto& path : paths) {
            const auto requests = upstream.gateway.requests_to(path);
            EXPECT_FALSE(requests.empty()) << path;
            seen.insert(seen.end(), requests.begin(), requests.end());
        }
        for (const auto& request : seen) {
            EXPECT_TRUE(request.headers.get("authorization").value_or("").starts_with("Bearer gw-")) << request.target;
            for (const auto& [name, value] : request.headers.fields()) {
                EXPECT_EQ(value.find(host_token), std::string::npos) << name << " carries the host token";
                EXPECT_EQ(value.find(secret), std::string::npos) << name << " carries the secret";
            }
        }
    }

    void TearDown() override {
        if (!proxy) return;
        proxy->signal(SIGTERM);
        proxy->wait(std::chrono::seconds(20));
    }

    AgentRun run(const std::vector<std::string>& argv) const { return tree.run(argv, vars, std::chrono::seconds(180)); }

    // A sync with no proxy running points Claude Code at the first-choice port, so the road in
    // that order needs the port free: a proxy an earlier test is still stopping, or any socket
    // the system happened to give that port, would send the proxy to the next one.
    static void wait_for_first_choice_port() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            try {
                ScriptedListener probe("x", kFirstChoicePort);
                return;
            } catch (const std::runtime_error&) {
                ASSERT_LT(std::chrono::steady_clock::now(), until) << "port " << kFirstChoicePort << " stays taken";
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

    static constexpr std::uint16_t kFirstChoicePort = 48217;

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
    write_config(true);
    ASSERT_NO_FATAL_FAILURE(start_proxy());
    const auto synced = run({ostrel::testing::executable(), "sync"});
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
    expect_only_gateway_tokens({"/v1/messages", "/api/v1/mcp/docs/mcp"});
}

TEST_F(ProxyPortsClaudeCodeSync, LoginSyncAndProxyServeClaudeCodeAndABareOneWithTheBannersExports) {
    write_config(false);
    ASSERT_NO_FATAL_FAILURE(wait_for_first_choice_port());
    const auto exe = ostrel::testing::executable();
    const auto login = run({exe, "login", upstream.account.pat});
    ASSERT_EQ(login.exit_code, 0) << describe(login);
    EXPECT_NE(login.out.find("Stored PAT for"), std::string::npos) << describe(login);
    const auto synced = run({exe, "sync"});
    ASSERT_EQ(synced.exit_code, 0) << describe(synced);
    ASSERT_NO_FATAL_FAILURE(start_proxy());
    const auto banner_port = fmt::format("http://127.0.0.1:{}", kFirstChoicePort);
    ASSERT_NE(read_file(tree.dir / "proxy.out").find(banner_port), std::string::npos) << read_file(tree.dir / "proxy.out");

    const auto asked = run({claude->string(), "-p", "Say hello."});
    ASSERT_EQ(asked.exit_code, 0) << describe(asked);
    EXPECT_NE(asked.out.find(kAgentReply), std::string::npos) << describe(asked);

    // A Claude Code with no settings of its own, given only what the banner says to export.
    const auto banner = read_file(tree.dir / "proxy.out");
    std::map<std::string, std::string> exports = {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                                  {"PATH", vars.at("PATH")}};
    for (const auto* name : {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN"}) {
        const auto line = "  export " + std::string(name) + "=";
        const auto at = banner.find(line);
        ASSERT_NE(at, std::string::npos) << banner;
        const auto from = at + line.size();
        exports[name] = banner.substr(from, banner.find('\n', from) - from);
    }
    const AgentTree bare;
    const auto answered = bare.run({claude->string(), "-p", "Say hello."}, exports);
    ASSERT_EQ(answered.exit_code, 0) << describe(answered);
    EXPECT_NE(answered.out.find(kAgentReply), std::string::npos) << describe(answered);
    expect_only_gateway_tokens({"/v1/messages"});

    // Ctrl-C: the proxy says it stopped and takes its port record with it.
    ASSERT_TRUE(fs::exists(config() / "ostrel-proxy.json"));
    proxy->signal(SIGINT);
    const auto status = proxy->wait(std::chrono::seconds(30));
    ASSERT_TRUE(status && WIFEXITED(*status)) << read_file(tree.dir / "proxy.err");
    EXPECT_EQ(WEXITSTATUS(*status), 0) << read_file(tree.dir / "proxy.err");
    EXPECT_NE(read_file(tree.dir / "proxy.out").find("proxy stopped.\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(config() / "ostrel-proxy.json"));
    proxy.reset();
}

}  // namespace
}  // namespace ostrel::testing
