// Codex, the real release from npm, asked one question with `codex exec`, its model provider
// being the test gateway's Responses API with the key from an environment variable.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/agent_run.hpp"
#include "install/mdm/managed_config.hpp"
#include "json/strict.hpp"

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

TEST(Codex, ListsTheManagedMcpServerAtItsLoopbackUrl) {
    const auto codex = installed_agent("codex");
    if (!codex) GTEST_SKIP() << missing_agent("codex");
    AgentTree tree;
    const auto codex_home = tree.home() / ".codex";
    const platform::Environment env(std::map<std::string, std::string, std::less<>>{
        {"HOME", tree.home().string()}, {"CODEX_HOME", codex_home.string()}});
    const auto server = json::read_text<sync::manifest::ManagedMcpServerWire>(
        R"json({"name": "Docs (EU)", "url": "https://mcp.example.test/docs"})json");
    ASSERT_TRUE(server);
    const proxy::handle::LoopbackEndpoint endpoint{.port = 48399, .secret = std::string("e2e-loopback-secret")};
    const auto written = install::mdm::policy::write_codex_config(endpoint, true, std::vector{*server}, env);
    ASSERT_TRUE(written) << written.error().text();

    const auto run = tree.run({codex->string(), "mcp", "list"}, {{"CODEX_HOME", codex_home.string()}});
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_NE(run.out.find("docs-eu"), std::string::npos) << describe(run);
    EXPECT_NE(run.out.find("http://127.0.0.1:48399/mcp/docs-eu"), std::string::npos) << describe(run);
}

}  // namespace
}  // namespace ostrel::testing
