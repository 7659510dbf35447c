/*
 * Tests the registry of managed MCP servers: how two gateway texts are compared, how names become
 * keys, and how updates, clears and a cache file change the table that snapshot() returns. Servers
 * start as JSON text, go in through update or through a fragment on disk that load_cache reads,
 * and are then looked up by slug and not by display name. The cache tests work in a temporary
 * state folder, with an environment that points into it.
 */
#include "mcp_registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "install/mdm/policy.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::mcp_registry {
namespace {

TEST(SameGateway, ComparesOriginsOrElseTrimmedTexts) {
    // For two URLs only scheme, host and port count, and a default port equals a missing one:
    // https with ":443" matches https without it, while ":8443" does not. Path, query and fragment
    // play no part. Texts that are no URLs are compared with case, less their trailing slashes.
    const std::tuple<std::string_view, std::string_view, bool> cases[] = {
        {"https://gw.example.com", "https://gw.example.com/", true},
        {"https://GW.example.com/api", "https://gw.example.com/other?x=1#y", true},
        {"https://gw.example.com:443", "https://gw.example.com", true},
        {"http://gw.example.com:80/", "http://gw.example.com", true},
        {"http://gw.example.com", "https://gw.example.com", false},
        {"https://gw.example.com:8443", "https://gw.example.com", false},
        {"https://a.example.com", "https://b.example.com", false},
        {"wss://gw.example.com", "wss://gw.example.com:443/x", true},
        // Other schemes have an opaque origin that matches nothing, itself included.
        {"file:///srv/gateway", "file:///srv/gateway", false},
        // When either text is no URL, only the texts count.
        {"gateway//", "gateway", true},
        {"gateway", "Gateway", false},
        {"gw.example.com", "https://gw.example.com", false},
        {"https://", "https:///", true},
    };
    for (const auto& [a, b, same] : cases) {
        SCOPED_TRACE(fmt::format("{} vs {}", a, b));
        EXPECT_EQ(same_gateway(a, b), same);
        // The answer must not depend on which side is the configured gateway and which the stored
        // one.
        EXPECT_EQ(same_gateway(b, a), same);
    }
}


TEST(McpServerSlug, RouteKeysOfNames) {
    // A run of other characters becomes one hyphen, and hyphens at either end go away: in "Jira
    // Cloud (EU)" the space and bracket between the words give a single hyphen and the closing
    // bracket gives none. Underscores stay. A name such as "---" leaves nothing, so it falls back
    // to "mcp-server"; several such names would share that key.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Jira Cloud (EU)", "jira-cloud-eu"}, {"---", "mcp-server"},     {"", "mcp-server"},
        {"  Docs  ", "docs"},                 {"snake_case_9", "snake_case_9"}, {"a--b", "a-b"},
        {"Caf\xc3\xa9 Search", "caf-search"}, {"_x_", "_x_"},
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(install::mdm::policy::mcp_server_slug(name), slug) << name;
}

// The text must hold a valid server, as the result is dereferenced either way. Headers, transport
// and tool_policy may be left out.
ManagedMcpServer server(std::string_view json) {
    auto read = json::read_text<ManagedMcpServer>(json);
    EXPECT_TRUE(read) << (read ? "" : read.error().text());
    return *read;
}

TEST(McpRegistryUpdate, LaterServerOfOneKeyWinsAndCountIsTheListLength) {
    testing::LogCapture logs;
    McpRegistry registry;
    // Held across the update to show that update publishes a new table and does not alter one that
    // a reader already has.
    const auto before = registry.snapshot();
    // Both names have the slug "docs". The later server replaces the earlier one whole, so the
    // header x-k is gone afterwards and not merged in.
    update(registry, {server(R"({"name":"Docs","url":"https://a.example.com/mcp","headers":{"x-k":"1"}})"),
                      server(R"({"name":"docs","url":"https://b.example.com/mcp","transport":"http",
                                  "tool_policy":{"search":"allow"}})")});
    const auto table = registry.snapshot();
    ASSERT_EQ(table->size(), 1u);
    const auto& entry = table->at("docs");
    EXPECT_EQ(entry.url, "https://b.example.com/mcp");
    EXPECT_EQ(entry.name, "docs");
    EXPECT_EQ(entry.transport, "http");
    EXPECT_TRUE(entry.headers.empty());
    EXPECT_EQ(entry.tool_policy.at("search"), sync::manifest::ToolPermission::Allow);
    EXPECT_TRUE(before->empty()) << "a snapshot taken earlier stays as it was";
    const auto updated = logs.with_message("managed MCP server registry updated");
    ASSERT_EQ(updated.size(), 1u);
    // The log counts the servers handed in, two here, although the table ends up with one entry.
    EXPECT_EQ(updated[0].field("count"), "2");
}

TEST(McpRegistryClear, LogsOnlyWhenSomethingWasThere) {
    testing::LogCapture logs;
    McpRegistry registry;
    clear(registry);
    EXPECT_TRUE(logs.with_message("managed MCP server registry cleared").empty());
    update(registry, {server(R"({"name":"Docs","url":"https://a.example.com/mcp"})")});
    clear(registry);
    // The registry is already empty by now, so this call must add no second log line.
    clear(registry);
    EXPECT_TRUE(registry.snapshot()->empty());
    EXPECT_EQ(logs.with_message("managed MCP server registry cleared").size(), 1u);
}

// XDG_STATE_HOME points into the temporary folder, so the metadata folder resolves there and not
// in the state of the user running the tests. `tmp` has to be declared before `env`, whose
// initializer reads its path.
class McpRegistryCache : public ::testing::Test {
protected:
    testing::TempDir tmp;
    platform::Environment env{{{"XDG_STATE_HOME", (tmp / "state").string()}, {"HOME", tmp.path().string()}}};
    std::filesystem::path file() const { return *basedirs::metadata_dir(env) / kCacheFileName; }
    void write(std::string_view text) const {
        std::filesystem::create_directories(file().parent_path());
        testing::write_file(file(), text);
    }
    McpRegistry registry;
};

TEST_F(McpRegistryCache, LoadsTheFragmentOfTheSameGateway) {
    // The unknown key `extra` is ignored, and `servers` may come before `gateway`.
    write(R"json({"extra": 1, "servers": [{"name": "Jira Cloud (EU)", "url": "https://jira.example.com/mcp",
               "headers": {"x-tenant": "eu"}}], "gateway": "https://gw.example.com/"})json");
    // The stored gateway ends in a slash and the one passed in names port 443, yet both have the
    // same origin, so the fragment is accepted.
    ASSERT_TRUE(load_cache(registry, "https://gw.example.com:443", env));
    const auto table = registry.snapshot();
    ASSERT_EQ(table->count("jira-cloud-eu"), 1u);
    EXPECT_EQ(table->at("jira-cloud-eu").headers, (std::map<std::string, std::string>{{"x-tenant", "eu"}}));
    EXPECT_TRUE(cache_exists(env));
}

TEST_F(McpRegistryCache, LoadsTheArrayForm) {
    // The same fragment as a sequence: the gateway comes first, then the list of servers.
    write(R"(["https://gw.example.com", [{"name": "Docs", "url": "https://docs.example.com/mcp"}]])");
    ASSERT_TRUE(load_cache(registry, "https://gw.example.com", env));
    EXPECT_EQ(registry.snapshot()->count("docs"), 1u);
}

TEST_F(McpRegistryCache, AnotherGatewayLeavesTheRegistryAsItWas) {
    testing::LogCapture logs;
    update(registry, {server(R"({"name":"Kept","url":"https://kept.example.com/mcp"})")});
    write(R"({"gateway": "http://gw.example.com", "servers": [{"name": "Docs", "url": "https://d.example.com"}]})");
    // A fragment of another gateway is no error: the load succeeds, changes nothing and leaves a
    // log line. Here only the scheme differs, http against https.
    ASSERT_TRUE(load_cache(registry, "https://gw.example.com", env));
    EXPECT_EQ(registry.snapshot()->count("kept"), 1u);
    EXPECT_EQ(registry.snapshot()->count("docs"), 0u);
    const auto other = logs.with_message("MCP registry fragment belongs to another gateway; waiting for a sync");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].field("fragment_gateway"), "http://gw.example.com");
    EXPECT_EQ(other[0].field("gateway"), "https://gw.example.com");
}

TEST_F(McpRegistryCache, AbsentFileSucceedsUnchanged) {
    update(registry, {server(R"({"name":"Kept","url":"https://kept.example.com/mcp"})")});
    EXPECT_FALSE(cache_exists(env));
    // A missing file counts as success, unlike a file that is there but cannot be parsed.
    ASSERT_TRUE(load_cache(registry, "https://gw.example.com", env));
    EXPECT_EQ(registry.snapshot()->count("kept"), 1u);
}

TEST_F(McpRegistryCache, UnreadableFragmentsFailNamingTheFile) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"gateway": "https://gw.example.com"})", "missing field `servers`"},
        {R"({"gateway": "https://gw.example.com", "servers": [], "servers": []})", "duplicate field `servers`"},
        {R"({"gateway": "not a url", "servers": []})", "ValidatedUrl"},
        {R"({"gateway": "https://gw.example.com", "servers": [{"name": "x"}]})", "missing field `url`"},
        {"{not json", ""},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        write(text);
        const auto loaded = load_cache(registry, "https://gw.example.com", env);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind, io::ErrorKind::InvalidData);
        EXPECT_TRUE(loaded.error().text().starts_with(fmt::format("parse {}", file().string()))) << loaded.error().text();
        EXPECT_NE(loaded.error().text().find(reason), std::string::npos) << loaded.error().text();
        // The registry is shared by the cases, so it must still be empty after each failed load; a
        // half-applied fragment would show here.
        EXPECT_TRUE(registry.snapshot()->empty());
    }
}

TEST(McpRegistryCacheNoFolder, UnresolvableMetadataPathFails) {
    McpRegistry registry;
    // With neither XDG_STATE_HOME nor HOME there is nothing to derive the folder from. Loading
    // reports that as an error, while cache_exists just answers false.
    const platform::Environment empty{{}};
    const auto loaded = load_cache(registry, "https://gw.example.com", empty);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "MCP registry metadata path unresolvable");
    EXPECT_FALSE(cache_exists(empty));
}

}  // namespace
}  // namespace ostrel::mcp_registry
