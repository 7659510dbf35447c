/*
 * Checks the fixed tables that translate between hosts, clients, consumer hosts and model
 * protocols, and their names in text and JSON. A host maps to a client, and a client maps on to a
 * consumer host or fails; a product name can also lead to a client. Spellings differ between the
 * types, so a name of one isn't always accepted by another. Lookups from text are exact, with no
 * trimming or case folding.
 */
#include "models/client.hpp"

#include <gtest/gtest.h>

#include "models/model_protocol.hpp"

namespace ostrel::models {
namespace {

TEST(ClientKind, Names) {
    const std::pair<ClientKind, std::string_view> names[] = {
        {ClientKind::ClaudeCode, "claude-code"}, {ClientKind::ClaudeDesktop, "claude-desktop"},
        {ClientKind::Codex, "codex"},            {ClientKind::OpenCode, "opencode"},
        {ClientKind::Hermes, "hermes"},          {ClientKind::Pi, "pi"},
        {ClientKind::Other, "other"},            {ClientKind::Internal, "internal"},
        {ClientKind::Unknown, "unknown"},
    };
    for (const auto& [kind, name] : names) EXPECT_EQ(client_kind::name(kind), name);
}

TEST(ClientKind, ForHost) {
    // Two hosts may share one client: the plain and the `Cli` kinds of `Codex` and `OpenCode` give
    // the same result, so a client alone doesn't tell which host it came from.
    const std::pair<HostKind, ClientKind> cases[] = {
        {HostKind::ClaudeCode, ClientKind::ClaudeCode}, {HostKind::ClaudeDesktop, ClientKind::ClaudeDesktop},
        {HostKind::Codex, ClientKind::Codex},           {HostKind::CodexCli, ClientKind::Codex},
        {HostKind::OpenCode, ClientKind::OpenCode},     {HostKind::OpenCodeCli, ClientKind::OpenCode},
        {HostKind::Hermes, ClientKind::Hermes},
    };
    for (const auto& [host, client] : cases)
        EXPECT_EQ(client_kind_for_host(host), client) << host_kind::id(host);
}

TEST(ClientKind, FromProductName) {
    // Product names are a separate set from client names: `codex_cli_rs` is known here, while
    // `codex`, which `client_kind::name` gives for the same client, is not.
    const std::pair<std::string_view, std::optional<ClientKind>> cases[] = {
        {"claude-cli", ClientKind::ClaudeCode},
        {"claude-code", ClientKind::ClaudeCode},
        {"claude-desktop", ClientKind::ClaudeDesktop},
        {"codex_cli_rs", ClientKind::Codex},
        {"opencode", ClientKind::OpenCode},
        {"hermes-agent", ClientKind::Hermes},
        {"codex", std::nullopt},
        {"hermes", std::nullopt},
        {"Claude-Cli", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [product, kind] : cases) EXPECT_EQ(client_kind_from_name(product), kind) << product;
}

TEST(ConsumerHost, ForClient) {
    const std::pair<ClientKind, std::string_view> hosts[] = {
        {ClientKind::ClaudeCode, "claude-code"}, {ClientKind::ClaudeDesktop, "claude-desktop"},
        {ClientKind::Codex, "codex"},            {ClientKind::OpenCode, "open-code"},
        {ClientKind::Hermes, "hermes"},
    };
    for (const auto& [client, text] : hosts) {
        auto host = consumer_host_for_client(client);
        ASSERT_TRUE(host) << text;
        EXPECT_EQ(consumer_host::text(*host), text);
    }
    // These four have no consumer host. The error text is just the client's name, so a caller that
    // shows it has to add the context.
    for (ClientKind client : {ClientKind::Pi, ClientKind::Other, ClientKind::Internal, ClientKind::Unknown}) {
        auto host = consumer_host_for_client(client);
        ASSERT_FALSE(host) << client_kind::name(client);
        EXPECT_EQ(host.error().text(), client_kind::name(client));
    }
}

TEST(ConsumerHost, Json) {
    for (ConsumerHost host : {ConsumerHost::ClaudeCode, ConsumerHost::OpenCode, ConsumerHost::Codex,
                              ConsumerHost::Hermes, ConsumerHost::ClaudeDesktop}) {
        const json::Value written(host);
        EXPECT_EQ(json::read<ConsumerHost>(written), host) << written.dump();
    }
    // `OpenCode` is written `open-code` as a consumer host but `opencode` as a client, so the
    // client spelling is refused in the read below.
    EXPECT_EQ(json::Value(ConsumerHost::OpenCode), json::Value("open-code"));
    auto bad = json::read_text<ConsumerHost>(R"("opencode")");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(),
              "unknown variant `opencode`, expected one of `claude-code`, `open-code`, `codex`, `hermes`, "
              "`claude-desktop`");
}

TEST(ModelProtocol, FromNameIsExact) {
    const std::pair<std::string_view, std::optional<ModelProtocol>> cases[] = {
        {"claude", ModelProtocol::Claude}, {"openai", ModelProtocol::OpenAi}, {"gemini", ModelProtocol::Gemini},
        {"Claude", std::nullopt},          {"openai ", std::nullopt},         {"", std::nullopt},
    };
    for (const auto& [text, protocol] : cases) EXPECT_EQ(model_protocol::from_name(text), protocol) << text;
}

TEST(ModelProtocol, RecordRefusesUnknownText) {
    auto list = json::read_text<std::vector<ModelProtocol>>(R"(["gemini","claude"])");
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(*list, (std::vector{ModelProtocol::Gemini, ModelProtocol::Claude}));
    EXPECT_EQ(json::Value(ModelProtocol::OpenAi), json::Value("openai"));

    // One unknown element fails the whole list, and the error names the accepted texts, whereas
    // `from_name` answers unknown text with an empty optional and no reason.
    auto bad = json::read_text<std::vector<ModelProtocol>>(R"(["claude","OpenAI"])");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "unknown variant `OpenAI`, expected one of `claude`, `openai`, `gemini`");
}

}  // namespace
}  // namespace ostrel::models
