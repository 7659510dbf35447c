/*
 * Pins how managed MCP server records and policies turn from JSON text into values and back. A
 * server text is read by read_entry, whose options allow repeated keys in the servers' maps, and
 * the value then goes through written() to be compared as an exact string. Variants of kServer
 * come from edited(), and the refusals form one table run by check_cases. Policies are written
 * from typed values but read back as plain texts.
 */
#include "sync/manifest/mcp_server.hpp"

#include <gtest/gtest.h>

#include "sync/manifest/read_cases.hpp"

namespace ostrel::sync::manifest {
namespace {

using testing::edited;
using testing::ReadCase;
using testing::read_entry;

const std::string kServer = R"({"name": "tickets", "url": "https://mcp.acme.example/tickets"})";

// The dump is compact and follows the writer's key order, so comparing it as a string pins that
// order along with the values.
std::string written(const ManagedMcpServer& server) { return json::Value(server).dump(); }

TEST(ManagedMcpServer, IdDefaultsToTheName) {
    const auto s = read_entry<ManagedMcpServer>(kServer);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->id.str(), "tickets");
    EXPECT_EQ(written(*s), R"({"id":"tickets","name":"tickets","url":"https://mcp.acme.example/tickets"})");

    // The wire form keeps a missing id as nullopt, and from_wire fills it from the name. Reading
    // the record directly must give the same result as these two steps.
    const auto wire = read_entry<ManagedMcpServerWire>(kServer).value();
    EXPECT_EQ(wire.id, std::nullopt);
    EXPECT_EQ(ManagedMcpServer::from_wire(wire), *s);

    const auto named = read_entry<ManagedMcpServer>(edited(kServer, R"({"id": "t-1"})"));
    EXPECT_EQ(named->id.str(), "t-1");
    // A null id counts as missing, so the name fills it again.
    EXPECT_EQ(read_entry<ManagedMcpServer>(edited(kServer, R"({"id": null})"))->id.str(), "tickets");
}

TEST(ManagedMcpServer, MapsAreSortedAndKeepTheLastOfARepeatedKey) {
    // Spelled out by hand because edited() returns the dump of a parsed object, which can't carry
    // a key twice. X-B comes as "1" and then "3" and keeps "3"; zeta comes as allow and then deny
    // and keeps deny.
    const std::string text = R"({"tool_policy": {"zeta": "allow", "beta": {"prompt": null}, "alpha": "deny",
            "zeta": "deny"}, "oauth": false, "headers": {"X-B": "1", "X-A": "2", "X-B": "3"},
        "url": "http://127.0.0.1:8931/mcp", "name": "docs", "transport": "http"})";
    const auto s = read_entry<ManagedMcpServer>(text);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->headers, (McpHeaders{{"X-A", "2"}, {"X-B", "3"}}));
    ASSERT_TRUE(s->tool_policy);
    EXPECT_EQ(s->tool_policy->at(McpToolName::parse("zeta").value()), ToolPermission::Deny);
    // The form {"prompt": null} given for beta is written as the plain string "prompt".
    EXPECT_EQ(written(*s), R"({"id":"docs","name":"docs","url":"http://127.0.0.1:8931/mcp","transport":"http",)"
                           R"("headers":{"X-A":"2","X-B":"3"},"oauth":false,)"
                           R"("tool_policy":{"alpha":"deny","beta":"prompt","zeta":"deny"}})");
    EXPECT_EQ(read_entry<ManagedMcpServer>(written(*s)).value(), *s);

    // Outside the two maps a repeat still fails.
    EXPECT_EQ(read_entry<ManagedMcpServer>(R"({"name": "a", "name": "b", "url": "https://x"})").error().text(),
              "duplicate field `name`");
}

TEST(ManagedMcpServer, EmptyMapsAreLeftOutAndFalseIsWritten) {
    const auto s = read_entry<ManagedMcpServer>(edited(kServer, R"({"headers": {}, "tool_policy": {}, "oauth": false})"));
    ASSERT_TRUE(s) << s.error().text();
    // An empty map reads as a set but empty optional, unlike null, yet the writer drops both, so
    // the written text no longer tells them apart. A false oauth is a set value and stays.
    EXPECT_EQ(s->headers, McpHeaders{});
    EXPECT_EQ(written(*s), R"({"id":"tickets","name":"tickets","url":"https://mcp.acme.example/tickets",)"
                           R"("oauth":false})");

    const auto unset = read_entry<ManagedMcpServer>(edited(kServer, R"({"headers": null, "oauth": null})"));
    ASSERT_TRUE(unset) << unset.error().text();
    EXPECT_EQ(unset->headers, std::nullopt);
    EXPECT_EQ(unset->oauth, std::nullopt);
}

TEST(ManagedMcpServer, Cases) {
    // The row that drops both name and url pins which missing field is reported first. A blank
    // name fails with the message of the id type.
    const ReadCase cases[] = {
        {"blank id", edited(kServer, R"({"id": " "})"), "McpServerId cannot be empty"},
        {"blank name", edited(kServer, R"({"name": ""})"), "McpServerId cannot be empty"},
        {"blank tool", edited(kServer, R"({"tool_policy": {" ": "allow"}})"), "McpToolName cannot be empty"},
        {"unknown permission", edited(kServer, R"({"tool_policy": {"a": "ask"}})"),
         "unknown variant `ask`, expected one of `allow`, `deny`, `prompt`"},
        {"header value not text", edited(kServer, R"({"headers": {"X-N": 1}})"),
         "invalid type: integer `1`, expected a string"},
        {"url without scheme", edited(kServer, R"({"url": "mcp.acme.example"})"),
         "ValidatedUrl: must have a scheme (e.g., 'https://')"},
        {"url without host", edited(kServer, R"({"url": "https://"})"), "ValidatedUrl: URL must have a host component"},
        {"missing name first", edited(kServer, "{}", {"name", "url"}), "missing field `name`"},
        {"missing url", edited(kServer, "{}", {"url"}), "missing field `url`"},
        {"oauth as text", edited(kServer, R"({"oauth": "yes"})"), "invalid type: string \"yes\", expected a boolean"},
    };
    testing::check_cases<ManagedMcpServer>(cases);
}

TEST(Policy, WrittenInKeyOrderAndReadBackLeniently) {
    const Policy policy{PolicyEffect::Deny, PolicyAction::ProviderUse, "openai"};
    const json::Value out = policy;
    EXPECT_EQ(out.dump(), R"({"effect":"deny","action":"provider.use","resource":"openai"})");
    EXPECT_EQ(read_policy_texts(out), (PolicyTexts{"deny", "provider.use", "openai"}));
    EXPECT_EQ(json::Value(Policy{PolicyEffect::Allow, PolicyAction::IntegrationUse, "github"}).dump(),
              R"({"effect":"allow","action":"integration.use","resource":"github"})");

    struct Case {
        const char* text;
        PolicyTexts texts;
    };
    // A member that is missing, null or not a string gives an empty text without spoiling the
    // others; a value that is no object gives three empty texts. Words outside the enums, such as
    // "maybe", pass through unchecked.
    const Case cases[] = {
        {R"({"effect": 1, "action": "tool.use", "resource": "bash"})", {"", "tool.use", "bash"}},
        {R"({"action": null, "resource": ["x"], "extra": true})", {"", "", ""}},
        {R"({"effect": "maybe", "action": "anything", "resource": "r"})", {"maybe", "anything", "r"}},
        {R"("deny")", {"", "", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_policy_texts(json::parse(c.text).value()), c.texts) << c.text;
}

}  // namespace
}  // namespace ostrel::sync::manifest
