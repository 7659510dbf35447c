// OpenCode, the real release from npm, asked one question with `opencode run`, its provider
// being the test gateway's chat completions API with the key from an environment variable.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/agent_run.hpp"

namespace ostrel::testing {
namespace {

TEST(OpenCode, AnswersFromTheGatewayWithTheProviderKeyAsBearer) {
    const auto opencode = installed_agent("opencode");
    if (!opencode) GTEST_SKIP() << missing_agent("opencode");
    AgentGateway upstream;
    AgentTree tree;
    const auto token = upstream.token();
    const nlohmann::json config = {
        {"provider",
         {{"gateway",
           {{"npm", "@ai-sdk/openai-compatible"},
            {"name", "Gateway"},
            {"options", {{"baseURL", upstream.gateway.base_url() + "/v1"}, {"apiKey", "{env:GATEWAY_API_KEY}"}}},
            {"models", {{"test-model", {{"name", "Test model"}}}}}}}}},
        {"model", "gateway/test-model"},
        {"autoupdate", false},
        {"share", "disabled"}};
    std::filesystem::create_directories(tree.home() / ".config" / "opencode");
    write_file(tree.home() / ".config" / "opencode" / "opencode.json", config.dump());

    // No update check, model list download, language-server download or default plugins: the
    // run talks to the gateway alone.
    const auto run = tree.run({opencode->string(), "run", "Say hello."},
                              {{"GATEWAY_API_KEY", token},
                               {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
                               {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
                               {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
                               {"OPENCODE_DISABLE_DEFAULT_PLUGINS", "1"}});
    expect_answered(run, upstream.gateway, "/v1/chat/completions", "Bearer " + token);
}

}  // namespace
}  // namespace ostrel::testing
