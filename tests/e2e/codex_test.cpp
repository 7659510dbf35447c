// Codex, the real release from npm, asked one question with `codex exec`: its model provider
// being the test gateway's Responses API with the key from an environment variable, and the
// managed profile this program installs, which sends it through the `proxy` command with the
// credential helper's host token.
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brand.hpp"
#include "brand_record.hpp"
#include "e2e/agent_run.hpp"
#include "install/mdm/managed_config.hpp"
#include "integration/codex/profile.hpp"
#include "json/strict.hpp"
#include "models/host.hpp"
#include "proxy/scoped_token.hpp"
#include "support/build_path.hpp"
#include "support/child_process.hpp"

namespace ostrel::testing {
namespace {

TEST(Codex, AnswersFromTheGatewayWithTheProviderKeyAsBearer) {
    const auto codex = installed_agent("codex");
    if (!codex) GTEST_SKIP() << missing_agent("codex");
    AgentGateway upstream;
    AgentTree tree;
    const auto token = upstream.token();
    std::filesystem::create_directories(tree.home() / ".codex");
    write_file(tree.home() / ".codex" / "config.toml",
               fmt::format("model = \"test-model\"\n"
                           "model_provider = \"gateway\"\n"
                           "[model_providers.gateway]\n"
                           "name = \"gateway\"\n"
                           "base_url = \"{}/v1\"\n"
                           "env_key = \"GATEWAY_API_KEY\"\n"
                           "wire_api = \"responses\"\n",
                           upstream.gateway.base_url()));

    const auto run = tree.run({codex->string(), "exec", "--skip-git-repo-check", "Say hello."},
                              {{"CODEX_HOME", (tree.home() / ".codex").string()}, {"GATEWAY_API_KEY", token}});
    expect_answered(run, upstream.gateway, "/v1/responses", "Bearer " + token);
}

// The organisation's server "Docs (EU)" written into `codex_home` as a sync does, with the
// proxy on port 48399; the slugs left to the user's own servers.
std::expected<std::vector<std::string>, ostrel::sync::ApplyError> sync_docs_server(const AgentTree& tree,
                                                                                   const std::filesystem::path& codex_home) {
    const platform::Environment env(std::map<std::string, std::string, std::less<>>{
        {"HOME", tree.home().string()}, {"CODEX_HOME", codex_home.string()}});
    const auto server = json::read_text<sync::manifest::ManagedMcpServerWire>(
        R"json({"name": "Docs (EU)", "url": "https://mcp.example.test/docs"})json");
    EXPECT_TRUE(server);
    const proxy::handle::LoopbackEndpoint endpoint{.port = 48399, .secret = std::string("e2e-loopback-secret")};
    return install::mdm::policy::write_codex_config(endpoint, true, std::vector{*server}, env);
}

TEST(Codex, ListsTheManagedMcpServerAtItsLoopbackUrl) {
    const auto codex = installed_agent("codex");
    if (!codex) GTEST_SKIP() << missing_agent("codex");
    AgentTree tree;
    const auto codex_home = tree.home() / ".codex";
    const auto written = sync_docs_server(tree, codex_home);
    ASSERT_TRUE(written) << written.error().text();

    const auto run = tree.run({codex->string(), "mcp", "list"}, {{"CODEX_HOME", codex_home.string()}});
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_NE(run.out.find("docs-eu"), std::string::npos) << describe(run);
    EXPECT_NE(run.out.find("http://127.0.0.1:48399/mcp/docs-eu"), std::string::npos) << describe(run);
}

// The user's own stdio server under the name an organisation server takes: the sync leaves it
// as it is (no url merged into it, which Codex refuses), and Codex still starts and lists it.
TEST(Codex, StartsAfterSyncWithTheUsersSameNamedStdioServer) {
    const auto codex = installed_agent("codex");
    if (!codex) GTEST_SKIP() << missing_agent("codex");
    AgentTree tree;
    const auto codex_home = tree.home() / ".codex";
    const std::string own = "[mcp_servers.docs-eu]\ncommand = \"my-docs-server\"\n";
    std::filesystem::create_directories(codex_home);
    write_file(codex_home / "config.toml", own);
    const auto skipped = sync_docs_server(tree, codex_home);
    ASSERT_TRUE(skipped) << skipped.error().text();
    EXPECT_EQ(*skipped, std::vector<std::string>{"docs-eu"});
    EXPECT_NE(read_file(codex_home / "config.toml").find(own), std::string::npos);

    const auto run = tree.run({codex->string(), "mcp", "list"}, {{"CODEX_HOME", codex_home.string()}});
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_NE(run.out.find("my-docs-server"), std::string::npos) << describe(run);
    EXPECT_EQ(run.out.find("127.0.0.1:48399"), std::string::npos) << describe(run);
}

// Codex on Linux reads its managed configuration only from /etc/codex. The run gets a private
// mount namespace in which /etc is an overlay whose changes land in the tree, and the tree's
// managed folder is bound on /etc/codex there: the machine's /etc is never written.
class ProxyPortsCodexManaged : public ::testing::Test {
protected:
    void SetUp() override {
        codex = installed_agent("codex");
        if (!codex) GTEST_SKIP() << missing_agent("codex");
        if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace for /etc/codex needs root";
        if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare(1) is not installed";
        const auto probe = tree.run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", mount_script("true")}, {});
        if (probe.exit_code != 0) GTEST_SKIP() << "cannot mount a private /etc/codex here: " << describe(probe);
        // Below the build tree, not the system's temporary folder.
        auto pattern = ostrel::testing::build_path("e2e-codex-home-XXXXXX");
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        codex_home = pattern;
    }

    void TearDown() override {
        if (proxy) {
            proxy->signal(SIGTERM);
            proxy->wait(std::chrono::seconds(20));
        }
        if (!codex_home.empty()) std::filesystem::remove_all(codex_home);
    }

    std::filesystem::path config() const { return tree.home() / ".config" / std::string(app::brand_record.short_slug); }
    std::filesystem::path managed() const { return tree.dir / "etc-codex"; }

    // The shell lines that give this mount namespace its /etc/codex, then `command`.
    std::string mount_script(const std::string& command) const {
        for (const auto* folder : {"etc-upper", "etc-work", "etc-codex"}) std::filesystem::create_directories(tree.dir / folder);
        return fmt::format("set -e; mount --make-rprivate /; "
                           "mount -t overlay overlay -o lowerdir=/etc,upperdir={0},workdir={1} /etc; "
                           "mkdir -p /etc/codex; mount --bind {2} /etc/codex; exec {3}",
                           shell_quoted((tree.dir / "etc-upper").string()), shell_quoted((tree.dir / "etc-work").string()),
                           shell_quoted(managed().string()), command);
    }

    // `ostrel proxy` for the tree; returns once it printed its banner, with its base URL.
    void start_proxy() {
        ASSERT_TRUE(tree.start_proxy(proxy)) << read_file(tree.dir / "proxy.err");
        const auto banner = read_file(tree.dir / "proxy.out");
        const std::string line = "export ANTHROPIC_BASE_URL=";
        const auto at = banner.find(line);
        ASSERT_NE(at, std::string::npos) << banner;
        base_url = banner.substr(at + line.size(), banner.find('\n', at) - at - line.size());
        secret = read_file(config() / "ostrel-loopback.key");
        while (!secret.empty() && std::isspace(static_cast<unsigned char>(secret.back()))) secret.pop_back();
    }

    const std::string exe = ostrel::testing::executable();
    std::optional<std::filesystem::path> codex;
    std::filesystem::path codex_home;
    AgentTree tree;
    AgentGateway upstream;
    std::optional<ChildProcess> proxy;
    std::string base_url;
    std::string secret;
};

TEST_F(ProxyPortsCodexManaged, TheManagedProfileSendsItThroughTheProxyWithTheCliHostToken) {
    std::filesystem::create_directories(config());
    write_file(config() / std::string(app::brand_record.config_file_name),
               fmt::format("gateway_url = \"{}\"\n", upstream.gateway.base_url()));
    const auto pat = tree.write_private("pat", upstream.account.pat + "\n");
    std::vector<std::string> environment;
    for (const auto& [name, value] : tree.environment()) environment.push_back(name + "=" + value);
    {
        ChildProcess login({exe, "login", "--stdin"}, (tree.dir / "login.err").string(),
                           (tree.dir / "login.out").string(), pat.string(), environment);
        const auto status = login.wait(std::chrono::seconds(60));
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(tree.dir / "login.err");
    }
    ASSERT_NO_FATAL_FAILURE(start_proxy());

    // The profile as the adapter renders and installs it, naming the built executable as the
    // credential helper.
    integration::reapply::RenderedInputs inputs;
    inputs.base_url = base_url;
    const auto generated = tree.dir / "codex-ostrel-managed_config-e2e.toml";
    write_file(generated, integration::codex::render_profile(inputs, exe));
    const auto target = managed() / "managed_config.toml";
    const auto installed = integration::codex::install_profile(generated, target);
    ASSERT_TRUE(installed) << installed.error().text();

    const bool etc_codex_before = std::filesystem::exists("/etc/codex");
    const auto command = fmt::format("{} exec --skip-git-repo-check hi", shell_quoted(codex->string()));
    const auto run = tree.run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", mount_script(command)},
                              {{"CODEX_HOME", codex_home.string()}});
    ASSERT_EQ(run.exit_code, 0) << describe(run) << "\nproxy:\n" << read_file(tree.dir / "proxy.err");
    EXPECT_NE(run.out.find(kAgentReply), std::string::npos) << describe(run);
    EXPECT_EQ(std::filesystem::exists("/etc/codex"), etc_codex_before) << "the machine's /etc is never written";

    const auto host_token = proxy::scoped_token::host_token(secret, models::HostKind::CodexCli);
    const auto requests = upstream.gateway.requests_to("/v1/responses");
    ASSERT_FALSE(requests.empty()) << describe(run);
    for (const auto& request : requests) {
        EXPECT_TRUE(request.headers.get("authorization").value_or("").starts_with("Bearer gw-")) << request.target;
        // The proxy took the command line's host token from Codex.
        EXPECT_EQ(request.headers.get("x-nimbrel-client"), "codex");
        EXPECT_EQ(request.headers.get("x-nimbrel-client-attestation"), "host-token");
        for (const auto& [name, value] : request.headers.fields()) {
            EXPECT_EQ(value.find(host_token), std::string::npos) << name << " carries the host token";
            EXPECT_EQ(value.find(secret), std::string::npos) << name << " carries the loopback secret";
        }
    }
}

}  // namespace
}  // namespace ostrel::testing
