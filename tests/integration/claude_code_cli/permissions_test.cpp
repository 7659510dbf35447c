#include "integration/claude_code_cli/permissions.hpp"

#include <gtest/gtest.h>

namespace ostrel::integration::claude_code_cli::permissions {
namespace {

using sync::manifest::ManagedMcpServerWire;

std::vector<ManagedMcpServerWire> servers(std::initializer_list<std::string_view> texts) {
    std::vector<ManagedMcpServerWire> out;
    for (const auto text : texts) {
        auto server = json::read_text<ManagedMcpServerWire>(text);
        EXPECT_TRUE(server) << server.error().text();
        if (server) out.push_back(std::move(*server));
    }
    return out;
}

TEST(McpToolRules, EachPolicyNamesTheServerAndEveryPluginThatCarriesIt) {
    const auto manifest = servers({
        R"({"name": "tracker", "url": "https://mcp.example.test/t",
            "tool_policy": {"*": "allow", "delete_issue": "deny", "comment": "prompt"}})",
        R"({"id": "docs", "name": "Docs", "url": "https://mcp.example.test/d", "tool_policy": {"search": "allow"}})",
        R"({"name": "plain", "url": "https://mcp.example.test/p"})",
    });
    const std::map<std::string, std::vector<std::string>> assignment{
        {"beta", {"tracker"}}, {"alpha", {"tracker", "docs"}}, {"gamma", {"plain"}}};

    const auto rules = mcp_tool_rules(manifest, assignment);
    EXPECT_EQ(rules.allow, (std::vector<std::string>{"mcp__docs__search", "mcp__plugin_alpha_docs__search",
                                                     "mcp__plugin_alpha_tracker", "mcp__plugin_beta_tracker",
                                                     "mcp__tracker"}));
    EXPECT_EQ(rules.deny, (std::vector<std::string>{"mcp__plugin_alpha_tracker__delete_issue",
                                                    "mcp__plugin_beta_tracker__delete_issue",
                                                    "mcp__tracker__delete_issue"}));
}

TEST(McpToolRules, AWholeServerDenyOutranksItsToolAllowsAndRepeatsCollapse) {
    const auto manifest = servers({
        R"({"name": "shell", "url": "https://mcp.example.test/s", "tool_policy": {"*": "deny", "ls": "allow", "rm": "deny"}})",
        R"({"name": "shell", "url": "https://mcp.example.test/s2", "tool_policy": {"*": "deny"}})",
    });
    const auto rules = mcp_tool_rules(manifest, {});
    EXPECT_TRUE(rules.allow.empty());
    EXPECT_EQ(rules.deny, (std::vector<std::string>{"mcp__shell", "mcp__shell__rm"}));
    EXPECT_TRUE(mcp_tool_rules({}, {}).empty());
}

}  // namespace
}  // namespace ostrel::integration::claude_code_cli::permissions
