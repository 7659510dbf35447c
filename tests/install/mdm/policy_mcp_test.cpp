/*
 * Exercises how tool policies of managed MCP servers become entries of the desktop policy. A
 * wildcard is spelled out over the tool names a catalog lists for that server, each permission is
 * turned into a word, and each rendered server gets a loopback route built from its registry key.
 * Three outcomes must stay distinct: a list of entries, an empty list, and no list at all when
 * wildcards without names left nothing to write. The last tests feed in a parsed server and a
 * catalog on disk.
 */
#include "install/mdm/policy_mcp.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/mdm/claude_code_home.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::install::mdm::policy_mcp {
namespace {

using Decisions = std::map<std::string, std::string>;
using enum ostrel::sync::manifest::ToolPermission;

// The tests look warnings up by these texts, so rewording a message in the code needs the same
// change here.
constexpr std::string_view kNoPolicy = "managed MCP server has no tool policy; withheld from the desktop policy";
constexpr std::string_view kNoNames =
    "tool catalog has no names for a wildcard tool policy; this server skipped, the rest still written";
constexpr std::string_view kBase = "http://127.0.0.1:48217";

// Every server shares one url and name, neither of which appears in the expected entries: the id
// and route come from the registry key alone.
mcp_registry::McpRegistryEntry server(ServerToolPolicy policy) {
    mcp_registry::McpRegistryEntry entry;
    entry.url = "https://mcp.example/x";
    entry.name = "X";
    entry.tool_policy = std::move(policy);
    return entry;
}

TEST(ToolPolicyValues, WildcardsSpelledOutOverTheCatalogNames) {
    struct Case {
        ServerToolPolicy policy;
        std::vector<std::string> names;
        std::optional<Decisions> expected;
    };
    // In the first row delete keeps its own Deny, and the wildcard fills in just list with "ask".
    // Named tools are kept even when the catalog lacks them, like extra. A wildcard without
    // catalog names gives nullopt even if another tool is named, whereas an empty policy gives an
    // empty map.
    const Case cases[] = {
        {{{"*", Prompt}, {"delete", Deny}}, {"delete", "list"}, Decisions{{"delete", "blocked"}, {"list", "ask"}}},
        {{{"list", Allow}}, {}, Decisions{{"list", "allow"}}},
        {{{"list", Allow}}, {"other"}, Decisions{{"list", "allow"}}},
        {{{"*", Allow}}, {}, std::nullopt},
        {{{"*", Allow}, {"x", Prompt}}, {}, std::nullopt},
        {{{"*", Allow}}, {"a", "b"}, Decisions{{"a", "allow"}, {"b", "allow"}}},
        {{{"*", Deny}}, {"a"}, Decisions{{"a", "blocked"}}},
        {{{"*", Allow}, {"extra", Deny}}, {"a"}, Decisions{{"a", "allow"}, {"extra", "blocked"}}},
        {{}, {"a"}, Decisions{}},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_policy_values(c.policy, c.names), c.expected);
}

TEST(ToolPolicyValues, OnlyABlockedWildcardCounts) {
    // Despite its name, the function answers true just for a "*" that is denied; a wildcard that
    // allows or asks gives false. A rule for another tool beside it does not matter.
    EXPECT_TRUE(has_wildcard({{"*", Deny}}));
    EXPECT_TRUE(has_wildcard({{"*", Deny}, {"x", Allow}}));
    EXPECT_FALSE(has_wildcard({{"*", Allow}}));
    EXPECT_FALSE(has_wildcard({{"*", Prompt}}));
    EXPECT_FALSE(has_wildcard({{"x", Deny}}));
    EXPECT_FALSE(has_wildcard({}));
}

TEST(RenderToolPolicies, ServersInRouteKeyOrderWithTheirLoopbackRoute) {
    testing::LogCapture log;
    // Listed out of order on purpose, to show that the result is sorted by key. off is denied as a
    // whole, bare has no policy, and unknown-tools has a wildcard but no catalog names.
    const mcp_registry::McpRegistryTable registry = {
        {"zeta", server({{"*", Prompt}, {"delete", Deny}})},
        {"alpha", server({{"list", Allow}})},
        {"off", server({{"*", Deny}})},
        {"bare", server({})},
        {"unknown-tools", server({{"*", Allow}})},
    };
    // stale is in the catalog but not in the registry, and must not produce an entry.
    const sync::ToolCatalog catalog = {{"zeta", {"delete", "list"}}, {"stale", {"x"}}};
    const auto entries = render_tool_policies(kBase, registry, catalog);
    ASSERT_TRUE(entries);
    const std::vector<policy::ManagedMcpEntry> expected = {
        {"alpha", "http://127.0.0.1:48217/mcp/alpha", {{"list", "allow"}}},
        {"zeta", "http://127.0.0.1:48217/mcp/zeta", {{"delete", "blocked"}, {"list", "ask"}}},
    };
    EXPECT_EQ(*entries, expected);

    // One WARN each for the server without a policy and the one whose wildcard has no names;
    // the blocked server is left out without a word.
    const auto warned = [&](std::string_view message) {
        std::vector<std::string> servers;
        for (const auto& e : log.with_message(message)) {
            EXPECT_EQ(e.level, obs::Level::Warn);
            // A warning that lacks the server field becomes an empty name, which fails the
            // comparison below instead of going unnoticed.
            servers.push_back(e.field("server").value_or(""));
        }
        return servers;
    };
    EXPECT_EQ(warned(kNoPolicy), std::vector<std::string>{"bare"});
    EXPECT_EQ(warned(kNoNames), std::vector<std::string>{"unknown-tools"});
    for (const auto& e : log.events()) EXPECT_EQ(e.message.find("off"), std::string::npos);
    // The total catches extra events of other wording, including one that would name the blocked
    // server in a field.
    EXPECT_EQ(log.events().size(), 2u);
}

TEST(RenderToolPolicies, NoneWhenOnlyUnexpandableWildcardsWereLeft) {
    testing::LogCapture log;
    EXPECT_EQ(render_tool_policies(kBase, {{"a", server({{"*", Allow}})}}, {}), std::nullopt);
    // A denied server next to the unexpandable one does not turn the result into an empty list;
    // nullopt still wins.
    EXPECT_EQ(render_tool_policies(kBase, {{"a", server({{"*", Allow}})}, {"b", server({{"*", Deny}})}}, {}),
              std::nullopt);
    // One warning from each of the two calls above.
    EXPECT_EQ(log.with_message(kNoNames).size(), 2u);

    // Left out for other reasons only: an empty list, so managedMcpServers is written as [].
    const auto blocked = render_tool_policies(kBase, {{"b", server({{"*", Deny}})}}, {});
    ASSERT_TRUE(blocked);
    EXPECT_TRUE(blocked->empty());
    const auto bare = render_tool_policies(kBase, {{"c", server({})}}, {});
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->empty());
    EXPECT_EQ(render_tool_policies(kBase, {}, {}), std::vector<policy::ManagedMcpEntry>{});
}

// The raw strings need the j delimiter because the name ends in a parenthesis followed by a quote,
// which would close a plain raw string.
TEST(RenderToolPolicies, RouteKeysOfTheRegistryNameTheServers) {
    // The registry is keyed by the slug of each server's name; the manifest id is not used.
    auto jira = json::read_text<ostrel::sync::manifest::ManagedMcpServer>(
        R"j({"id": "srv-123", "name": "Jira Cloud (EU)", "url": "https://mcp.example/jira",)j"
        R"j( "tool_policy": {"search": "allow"}})j");
    ASSERT_TRUE(jira) << jira.error().text();
    const auto registry = mcp_registry::index_servers({*jira});
    const auto entries = render_tool_policies(kBase, registry, {});
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    // Letters are lowered and each run of blanks and punctuation becomes one hyphen, with none
    // left at the end.
    EXPECT_EQ((*entries)[0].id, "jira-cloud-eu");
    EXPECT_EQ((*entries)[0].url, "http://127.0.0.1:48217/mcp/jira-cloud-eu");
}

TEST(ToolPolicies, TheCatalogOnFileIsReadOnlyForServers) {
    testing::TempDir dir;
    // Points the state folder into the temporary one, so the catalog path below falls inside it.
    const platform::Environment env(std::map<std::string, std::string, std::less<>>{{"XDG_STATE_HOME", dir.path().string()}});
    const auto path = *sync::tool_catalog_path(env);
    const mcp_registry::McpRegistryTable registry = {{"s", server({{"*", Allow}})}};

    // No catalog yet: the wildcard cannot be expanded.
    auto none = tool_policies(kBase, registry, env);
    // Two layers are checked: the outer result says whether the catalog could be read, the inner
    // optional whether there is a list to write.
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(*none, std::nullopt);

    testing::write_with_folders(path, R"({"s": ["a"]})");
    // The same arguments now give another answer, so the catalog must be read from disk on every
    // call that needs it.
    auto some = tool_policies(kBase, registry, env);
    ASSERT_TRUE(some) << some.error().text();
    EXPECT_EQ(*some, (std::vector<policy::ManagedMcpEntry>{{"s", "http://127.0.0.1:48217/mcp/s", {{"a", "allow"}}}}));

    // A corrupt catalog fails the rendering, unless there is no server to render.
    testing::write_with_folders(path, "{");
    auto corrupt = tool_policies(kBase, registry, env);
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().kind, io::ErrorKind::InvalidData);
    // The broken file is still in place here. With no servers the result is an empty list, not
    // nullopt.
    auto empty = tool_policies(kBase, {}, env);
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(*empty, std::vector<policy::ManagedMcpEntry>{});
}

}  // namespace
}  // namespace ostrel::install::mdm::policy_mcp
