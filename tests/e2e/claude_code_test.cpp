// Claude Code, the real release from npm, asked one question in print mode: straight at the
// test gateway, and through the proxy served in this process.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brand_record.hpp"
#include "e2e/agent_run.hpp"
#include "install/mdm/claude_code_settings.hpp"
#include "integration/enrol/claude_code.hpp"
#include "models/host.hpp"
#include "proxy/handle.hpp"
#include "proxy/scoped_token.hpp"
#include "proxy/token_home.hpp"
#include "support/build_path.hpp"
#include "support/proxy_inputs.hpp"
#include "support/scripted_listener.hpp"
#include "support/threaded_runtime.hpp"

namespace ostrel::testing {
namespace {

class ClaudeCode : public ::testing::Test {
protected:
    void SetUp() override {
        claude = installed_agent("claude");
        if (!claude) GTEST_SKIP() << missing_agent("claude");
    }

    // `claude -p` with nonessential traffic off and a settings file that sends it to `base_url`
    // with `credential` from its key helper, which prints a 0600 file.
    AgentRun ask(const std::string& base_url, const std::string& credential) const {
        const auto token = tree.write_private("token", credential + "\n");
        const nlohmann::json settings = {{"env", {{"ANTHROPIC_BASE_URL", base_url}}},
                                         {"apiKeyHelper", "cat " + shell_quoted(token.string())}};
        const auto settings_file = tree.write_private("settings.json", settings.dump());
        return tree.run({claude->string(), "-p", "--settings", settings_file.string(), "Say hello."},
                        {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}});
    }

    std::optional<std::filesystem::path> claude;
    AgentTree tree;
    AgentGateway upstream;
};

// The agent authenticates with the helper's value in Authorization, which is where the proxy
// takes a caller's credential from.
TEST_F(ClaudeCode, AnswersFromTheGatewayWithTheKeyHelpersCredential) {
    const auto token = upstream.token();
    const auto run = ask(upstream.gateway.base_url(), token);
    expect_answered(run, upstream.gateway, "/v1/messages", "Bearer " + token);
    if (HasFatalFailure()) return;
    // Which headers this release puts the credential in, for the test report.
    const auto first = upstream.gateway.requests_to("/v1/messages").front();
    std::string carriers;
    for (const auto& [name, value] : first.headers.fields())
        if (value.find(token) != std::string::npos) carriers += (carriers.empty() ? "" : ", ") + name;
    RecordProperty("credential_headers", carriers);
}

// The proxy of this process between the agent and the gateway, signed in with a PAT; the agent
// holds only the Claude Code host token.
class ClaudeCodeThroughProxy : public ClaudeCode {
protected:
    void SetUp() override {
        ClaudeCode::SetUp();
        if (IsSkipped()) return;
        home.configure(upstream.gateway.base_url(), upstream.account.pat);
        const auto first = free_port_run(10);
        auto inputs = proxy_inputs("installE2E1", runtime, home.env(), {first, static_cast<std::uint16_t>(first + 9)});
        handle.emplace(proxy::handle::serve(std::move(inputs), faults));
        ASSERT_TRUE(handle->serving()) << fmt::format("{}", *handle);
        host_token = proxy::scoped_token::host_token(*handle->loopback.secret, models::HostKind::ClaudeCode);
    }

    ThreadedRuntime runtime;
    TokenHome home;
    proxy::handle::Faults faults;
    std::optional<proxy::handle::ProxyHandle> handle;
    std::string host_token;
};

TEST_F(ClaudeCodeThroughProxy, ReachesTheGatewayWithTheGatewayTokenAndItsIdentity) {
    const auto run = ask(handle->loopback.base_url(), host_token);
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_NE(run.out.find(kAgentReply), std::string::npos) << describe(run);

    const auto messages = upstream.gateway.requests_to("/v1/messages");
    ASSERT_FALSE(messages.empty());
    for (const auto& request : messages) {
        EXPECT_TRUE(request.headers.get("authorization").value_or("").starts_with("Bearer gw-")) << request.target;
        EXPECT_EQ(request.headers.get("x-nimbrel-client"), "claude-code");
        EXPECT_EQ(request.headers.get("x-nimbrel-client-attestation"), "host-token");
        EXPECT_TRUE(request.headers.get("x-gateway-conversation-id").value_or("").starts_with("ctx_"));
        for (const auto& [name, value] : request.headers.fields())
            EXPECT_EQ(value.find(host_token), std::string::npos) << name << " carries the host token";
    }
}

// What enrolment writes, with this program's executable (copied to a folder whose name a shell
// must quote) as the key helper: the agent, given no settings of its own, asks the helper for
// its key and reaches the gateway through the proxy.
TEST_F(ClaudeCodeThroughProxy, EnrolledSettingsRouteItThroughTheProxyWithTheHelpersToken) {
    const auto exe = tree.dir / "it's a folder" / "ostrel";
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file(ostrel::testing::executable(), exe);
    // The helper reads the secret the proxy serves with from the agent's own configuration home.
    const auto config_home = tree.home() / ".config";
    const auto secret_name =
        std::filesystem::path(".config") / std::string(app::brand_record.short_slug) / "ostrel-loopback.key";
    std::filesystem::create_directories((tree.home() / secret_name).parent_path());
    std::filesystem::rename(tree.write_private("secret", *handle->loopback.secret + "\n"), tree.home() / secret_name);

    const integration::enrol::claude_code::Surroundings surroundings{
        platform::Environment({{"HOME", tree.home().string()}, {"XDG_CONFIG_HOME", config_home.string()}}),
        tree.dir / "no-managed-settings", exe};
    const auto applied = integration::enrol::claude_code::apply_settings(handle->loopback.base_url(), surroundings);
    ASSERT_TRUE(applied) << applied.error().text();
    const auto settings = nlohmann::json::parse(read_file(tree.home() / ".claude" / "settings.json"));
    const auto helper = settings.at("apiKeyHelper").get<std::string>();

    // The helper as Claude Code runs it, through a shell, prints the Claude Code host token.
    const auto printed = tree.run({"/bin/sh", "-c", helper}, {});
    ASSERT_EQ(printed.exit_code, 0) << describe(printed);
    EXPECT_EQ(printed.out, host_token + "\n");

    const auto run =
        tree.run({claude->string(), "-p", "Say hello."}, {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}});
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_NE(run.out.find(kAgentReply), std::string::npos) << describe(run);
    const auto messages = upstream.gateway.requests_to("/v1/messages");
    ASSERT_FALSE(messages.empty());
    for (const auto& request : messages) {
        // The proxy took the host token of Claude Code and sent the gateway token on.
        EXPECT_EQ(request.headers.get("x-nimbrel-client"), "claude-code");
        EXPECT_EQ(request.headers.get("x-nimbrel-client-attestation"), "host-token");
        EXPECT_TRUE(request.headers.get("authorization").value_or("").starts_with("Bearer gw-")) << request.target;
    }
}

// The user's own set-up (their gateway's URL, their key helper) replaced by enrolment and put
// back by its removal: the agent answers from their gateway again with their own key.
TEST_F(ClaudeCodeThroughProxy, AnswersWithTheUsersOwnBaseUrlAfterEnrolmentIsRemoved) {
    const auto token = upstream.token();
    const auto token_file = tree.write_private("token", token + "\n");
    const auto settings_file = tree.home() / ".claude" / "settings.json";
    std::filesystem::create_directories(settings_file.parent_path());
    const nlohmann::json own = {{"env", {{"ANTHROPIC_BASE_URL", upstream.gateway.base_url()}}},
                                {"apiKeyHelper", "cat " + shell_quoted(token_file.string())}};
    write_file(settings_file, own.dump(2) + "\n");
    const integration::enrol::claude_code::Surroundings surroundings{
        platform::Environment({{"HOME", tree.home().string()}, {"XDG_CONFIG_HOME", (tree.home() / ".config").string()}}),
        tree.dir / "no-managed-settings", ostrel::testing::executable()};
    const auto applied = integration::enrol::claude_code::apply_settings(handle->loopback.base_url(), surroundings);
    ASSERT_TRUE(applied) << applied.error().text();
    ASSERT_NE(read_file(settings_file), own.dump(2) + "\n");

    const auto cleaned = install::mdm::claude_code_settings::clean(surroundings.env, surroundings.managed_dir);
    ASSERT_TRUE(cleaned) << cleaned.error().text();
    EXPECT_EQ(read_file(settings_file), own.dump(2) + "\n");

    const auto run =
        tree.run({claude->string(), "-p", "Say hello."}, {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}});
    expect_answered(run, upstream.gateway, "/v1/messages", "Bearer " + token);
}

}  // namespace
}  // namespace ostrel::testing
