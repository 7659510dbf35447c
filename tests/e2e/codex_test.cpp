// Codex, the real release from npm, asked one question with `codex exec`, its model provider
// being the test gateway's Responses API with the key from an environment variable.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/agent_run.hpp"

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

}  // namespace
}  // namespace ostrel::testing
