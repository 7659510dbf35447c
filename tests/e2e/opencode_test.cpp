// OpenCode, the real release from npm, asked one question with `opencode run`, its provider
// being the test gateway's chat completions API with the key from an environment variable.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/agent_run.hpp"
#include "integration/opencode/paths.hpp"
#include "integration/opencode/profile.hpp"
#include "integration/opencode/version.hpp"
#include "support/scoped_home.hpp"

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

// Today's release is older than the config format install writes: it would drop the program's
// providers and policies, so install refuses with the doctor's text and the user's own working
// set-up stays byte for byte, with no token file beside it.
TEST(OpenCode, TodaysReleaseIsRefusedAndTheUsersOwnSetUpStays) {
    namespace opencode = integration::opencode;
    const auto agent = installed_agent("opencode");
    if (!agent) GTEST_SKIP() << missing_agent("opencode");
    AgentTree tree;
    // OpenCode runs in this process's environment: the tree's, for the length of the test.
    ScopedHome scoped(tree.dir);
    for (const auto& [name, value] : tree.environment()) scoped.set(name, value);
    scoped.set("PATH", agent->parent_path().string() + ":/usr/local/bin:/usr/bin:/bin");
    scoped.set("XDG_RUNTIME_DIR", (tree.dir / "run").string());
    scoped.set(brand::env_var("OPENCODE_MANAGED_DIR"), (tree.dir / "machine" / "opencode").string());
    for (const auto* name : {"OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_MODELS_FETCH",
                             "OPENCODE_DISABLE_LSP_DOWNLOAD", "OPENCODE_DISABLE_DEFAULT_PLUGINS"})
        scoped.set(name, "1");
    std::filesystem::create_directories(tree.dir / "run");
    std::filesystem::permissions(tree.dir / "run", std::filesystem::perms::owner_all);
    const platform::Environment env;

    const auto version = opencode::version::probe_version(env);
    const auto* found = std::get_if<opencode::version::Version>(&version);
    ASSERT_NE(found, nullptr) << std::get<opencode::version::Failed>(version).failure.text();
    ASSERT_FALSE(opencode::version::supported(found->version)) << opencode::version::version_text(found->version);

    const std::string users = R"({"provider": {"mine": {"options": {"baseURL": "https://llm.example/v1"}}},)"
                              R"( "model": "mine/big"})";
    const auto config = opencode::config_path(env);
    std::filesystem::create_directories(config.parent_path());
    write_file(config, users);

    integration::reapply::RenderedInputs inputs;
    inputs.base_url = "http://127.0.0.1:9";
    inputs.api_key = "canary-e2e-opencode-token";
    inputs.models = {"test-model"};
    auto generated = opencode::generate_profile(inputs, env);
    ASSERT_TRUE(generated) << generated.error().text();
    const auto installed = opencode::install_profile(generated->path, env);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text(), opencode::version::too_old_text(found->version));
    EXPECT_EQ(read_file(config), users);
    EXPECT_FALSE(std::filesystem::exists(opencode::token_path(env)));
    EXPECT_FALSE(std::filesystem::exists(generated->path));
}

}  // namespace
}  // namespace ostrel::testing
