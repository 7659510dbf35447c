// "mcp.auth.probe" through the command table, probing through a proxy this test process serves
// (the real ports, hence the suite's name: a network namespace of its own) to the test gateway's
// MCP servers and their failure switches, in a scratch HOME. Plus the desktop-unlisted rule
// over a table of registries and catalogs, and the tool catalog's failure paths.
#include "gui/handlers/mcp_auth_probe.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "gui/support/page_harness.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_identity_routes.hpp"
#include "support/gateway_mcp_routes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::gui {
namespace {

namespace e = ui_event;
using J = json::Value;
using proxy::mcp_probe::McpAuthState;
using ostrel::sync::manifest::ToolPermission;
using namespace std::chrono_literals;

// One value serves as both the configured token and the account's token, so the gateway accepts it
// and the leak search has a distinctive string to look for.
constexpr std::string_view kMcpCanaryPat = "ostrel_pat_mcpcanary0123456789";

class ProxyPortsMcpAuthProbe : public testing::PageHarness {
protected:
    // Routes are added before the gateway starts, and its URL is stored in the configuration
    // before the context is created in Serve mode.
    ProxyPortsMcpAuthProbe() {
        testing::add_identity_routes(gateway);
        gateway.start();
        configure_gateway(gateway.base_url(), std::string(kMcpCanaryPat));
        auto store = std::make_shared<config::store::RegistryPolicyStore>(
            config::store::StoreLayout{dir / "machine", dir / "user", "SOFTWARE\\Policies\\test"});
        auto served = context::OstrelContext::create(context::ProxyMode::Serve, std::move(store));
        // Fatal assertions cannot be used in a constructor, so a failure here is recorded without
        // stopping it.
        EXPECT_TRUE(served);
        context = std::move(*served);
        EXPECT_TRUE(context->proxy().serving()) << fmt::format("{}", context->proxy());
    }

    // The registry the proxy routes by: each key to the gateway's MCP route of that slug, with a
    // tool policy allowing every tool.
    void registry(const std::vector<std::string>& keys) const {
        mcp_registry::McpRegistryTable table;
        for (const auto& key : keys) {
            mcp_registry::McpRegistryEntry entry;
            entry.url = fmt::format("{}/api/v1/mcp/{}/mcp", gateway.base_url(), key);
            entry.name = key;
            entry.tool_policy = {{"*", ToolPermission::Allow}};
            table.emplace(key, std::move(entry));
        }
        // The whole table is replaced, so keys from an earlier call are dropped unless named
        // again, and registry({}) leaves the proxy with no servers.
        context->mcp_registry_cell()->swap_in(std::make_shared<const mcp_registry::McpRegistryTable>(std::move(table)));
    }

    // Without arguments every registered server is probed; a "serverId" limits the probe to one.
    // If no reply comes, the failure is recorded and a null value is returned, so the empty
    // optional is not read.
    J probe_from_page(std::uint64_t id, const J& args = J::object()) {
        send(id, "mcp.auth.probe", args);
        EXPECT_TRUE(deliver_until([&] { return reply(id).has_value(); }));
        return reply(id).value_or(J());
    }

    // The stored results as "id state" lines, in list order.
    std::vector<std::string> stored() {
        std::vector<std::string> lines;
        for (const auto& entry : state::snapshot(app().state()).mcp_auth)
            lines.push_back(fmt::format("{} {}", entry.id, proxy::mcp_probe::text(entry.state)));
        return lines;
    }

    // Declaration order matters: auth takes the gateway and mcp takes both, so each must be
    // constructed after what it uses. All three exist before the constructor body starts the
    // gateway.
    testing::TestGateway gateway;
    testing::AuthRoutes auth{gateway, [] {
                                 testing::AuthAccount account;
                                 account.pat = std::string(kMcpCanaryPat);
                                 return account;
                             }()};
    // The gateway begins with "docs" alone. Tests add slugs or change them with set_server, and a
    // registry key without a slug here probes as not-registered.
    testing::McpRoutes mcp{gateway, auth, {{"docs", {}}}};
};

// Follows the notice through its life: two failing servers raise it, a repeat of the same failures
// stays silent, a clean probe clears it, and a later failure raises a new one that names just the
// server now failing.
TEST_F(ProxyPortsMcpAuthProbe, EveryServerIsProbedThroughTheProxyAndFailuresRaiseOneNotice) {
    // "gone" and "retired" are slugs the gateway does not serve.
    registry({"docs", "gone", "retired"});
    // Started before the first probe so that the leak search at the end covers the log events of
    // all four.
    const testing::LogCapture capture;

    EXPECT_EQ(probe_from_page(1), (J{{"ok", true}, {"value", J::object()}}));
    EXPECT_EQ(stored(), (std::vector<std::string>{"docs authenticated", "gone not-registered", "retired not-registered"}));
    const auto snapshot = state::snapshot(app().state());
    // Index 0 is "docs", as the order checked above shows. The size is asserted first because the
    // next line reads tools[0].
    ASSERT_EQ(snapshot.mcp_auth[0].tools.size(), 1u);
    EXPECT_EQ(snapshot.mcp_auth[0].tools[0].name, "search_docs");
    EXPECT_FALSE(snapshot.mcp_auth_probe_in_flight);
    // "gone" and "retired" allow every tool but the catalog lists none for them.
    EXPECT_EQ(snapshot.desktop_unlisted_mcp, (std::vector<std::string>{"gone", "retired"}));

    const auto catalog = ostrel::install::mdm::sync::load_tool_catalog();
    ASSERT_TRUE(catalog) << catalog.error().text();
    // The probe itself writes this catalog. Servers that did not authenticate get no entry, which
    // is why "gone" and "retired" count as unlisted above.
    EXPECT_EQ(*catalog, (ostrel::install::mdm::sync::ToolCatalog{{"docs", {"search_docs"}}}));
    EXPECT_TRUE(std::filesystem::exists(*basedirs::metadata_dir() / "mcp-tools.json"));

    const auto changes = page_events("mcp.changed");
    // One event marks the start and one the end. More may come between them, so just the first and
    // last are checked.
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes.front().payload.at("probing"), true);
    EXPECT_EQ(changes.back().payload.at("probing"), false);
    EXPECT_EQ(changes.back().payload.at("servers").size(), 3u);

    const auto title = fmt::format("{} cannot authenticate to MCP", brand::current().display_name);
    const auto notice = title + " | Affected servers: gone, retired";
    EXPECT_EQ(toolkit.notifications, std::vector<std::string>{notice});
    probe_from_page(2);
    EXPECT_EQ(toolkit.notifications, std::vector<std::string>{notice}) << "shown once until it clears";
    // Default settings make both slugs answer normally, so the third probe finds no failure and
    // clears the notice.
    mcp.set_server("gone", {});
    mcp.set_server("retired", {});
    probe_from_page(3);
    EXPECT_EQ(stored(), (std::vector<std::string>{"docs authenticated", "gone authenticated", "retired authenticated"}));
    // With the servers answering, the catalog now lists tools for them, and their wildcard
    // policies have something to admit.
    EXPECT_TRUE(state::snapshot(app().state()).desktop_unlisted_mcp.empty());
    // The failure has to come after a clean probe; without the third probe this would still belong
    // to the first notice.
    mcp.remove_server("retired");
    probe_from_page(4);
    EXPECT_EQ(toolkit.notifications, (std::vector<std::string>{notice, title + " | Affected servers: retired"}));

    // Neither the PAT nor the loopback secret reaches the page, a log event or the activity.
    const auto secret = context->proxy().loopback.load_secret();
    ASSERT_TRUE(secret) << secret.error().text();
    // Both credentials are looked for in the scripts sent to the page, in each log event's message
    // and fields, and in the activity lines. A new output that could carry them belongs in this
    // loop.
    for (const auto& canary : std::vector<std::string>{std::string(kMcpCanaryPat), *secret}) {
        for (const auto& script : scripts) EXPECT_EQ(script.find(canary), std::string::npos) << script;
        for (const auto& event : capture.events()) {
            EXPECT_EQ(event.message.find(canary), std::string::npos) << event.message;
            for (const auto& [name, shown] : event.fields) EXPECT_EQ(shown.find(canary), std::string::npos) << name;
        }
        for (const auto& line : activity_lines()) EXPECT_EQ(line.find(canary), std::string::npos) << line;
    }
}

// Each upstream status maps to its own result: 403 gives loopback-mismatch, 502 gives
// upstream-error and 401 gives gateway-unauthorized. The command answers ok in all three cases,
// and of these only the 401 raises a notice.
TEST_F(ProxyPortsMcpAuthProbe, TheProxysOwnRefusalAndAnUpstreamFailureAreResultsNotErrors) {
    testing::McpServerSettings forbidden;
    forbidden.fail_status = 403;
    mcp.set_server("walled", forbidden);
    testing::McpServerSettings broken;
    broken.fail_status = 502;
    mcp.set_server("broken", broken);
    registry({"broken", "walled"});
    EXPECT_EQ(probe_from_page(1), (J{{"ok", true}, {"value", J::object()}}));
    EXPECT_EQ(stored(), (std::vector<std::string>{"broken upstream-error", "walled loopback-mismatch"}));
    EXPECT_TRUE(toolkit.notifications.empty());

    // A token the gateway refuses (probed alone: the proxy's sign-in latch then holds for all).
    testing::McpServerSettings refused;
    refused.fail_status = 401;
    mcp.set_server("locked", refused);
    // Replacing the registry also drops "broken" and "walled" from the stored results, so the list
    // below holds one line.
    registry({"locked"});
    EXPECT_EQ(probe_from_page(2), (J{{"ok", true}, {"value", J::object()}}));
    EXPECT_EQ(stored(), std::vector<std::string>{"locked gateway-unauthorized"});
    EXPECT_EQ(toolkit.notifications,
              std::vector<std::string>{fmt::format("{} cannot authenticate to MCP | Affected servers: locked",
                                                   brand::current().display_name)});
}

// A time-out says nothing certain about a server, so it must not overwrite a conclusive result.
// Here "docs" stays authenticated and "other" stays not-registered, while "third", which has no
// earlier result, shows probe-timeout.
TEST_F(ProxyPortsMcpAuthProbe, AReCheckThatTimesOutKeepsTheAuthenticatedResultAndTheOthers) {
    testing::McpServerSettings slow;
    // No delay is set here; the 404 comes back at once and is stored as not-registered.
    slow.fail_status = 404;
    mcp.set_server("other", slow);
    registry({"docs", "other"});
    probe_from_page(1);
    ASSERT_EQ(stored(), (std::vector<std::string>{"docs authenticated", "other not-registered"}));
    // A copy of the whole entry, so the later comparison also covers its tools and not just its
    // state.
    const auto first = state::snapshot(app().state()).mcp_auth[0];

    testing::McpServerSettings hanging;
    // Ten times the 300 ms limit passed to the handler below, so the limit is reached well before
    // the server answers.
    hanging.delay = 3s;
    mcp.set_server("docs", hanging);
    app().note_mount(kPageMount);
    // The handler is called directly because the shorter limit is passed as its last argument. The
    // mount noted above is the one named in the reply target.
    handlers::mcp_auth_probe::on_mcp_auth_probe_requested(app(), e::McpAuthProbeRequested{"docs", ReplyTarget{kPageMount, 2}},
                                                          300ms);
    ASSERT_TRUE(deliver_until([&] { return reply(2).has_value(); }));
    EXPECT_EQ(reply(2), (J{{"ok", true}, {"value", J::object()}}));
    EXPECT_EQ(stored(), (std::vector<std::string>{"docs authenticated", "other not-registered"}));
    EXPECT_EQ(state::snapshot(app().state()).mcp_auth[0], first);

    // A server never authenticated shows the time-out.
    mcp.set_server("other", hanging);
    handlers::mcp_auth_probe::on_mcp_auth_probe_requested(app(), e::McpAuthProbeRequested{"other", ReplyTarget{kPageMount, 3}},
                                                          300ms);
    ASSERT_TRUE(deliver_until([&] { return reply(3).has_value(); }));
    EXPECT_EQ(stored(), (std::vector<std::string>{"docs authenticated", "other not-registered"}))
        << "not-registered is conclusive";
    // The registry grows, but just "third" is probed. The results for the other two must survive,
    // as a probe of one server updates that server's entry and leaves the rest.
    registry({"docs", "other", "third"});
    mcp.set_server("third", hanging);
    handlers::mcp_auth_probe::on_mcp_auth_probe_requested(app(), e::McpAuthProbeRequested{"third", ReplyTarget{kPageMount, 4}},
                                                          300ms);
    ASSERT_TRUE(deliver_until([&] { return reply(4).has_value(); }));
    EXPECT_EQ(stored(), (std::vector<std::string>{"docs authenticated", "other not-registered", "third probe-timeout"}));
}

TEST_F(ProxyPortsMcpAuthProbe, ASecondRequestWhileOneRunsIsAnsweredInFlight) {
    testing::McpServerSettings slow;
    // The delay keeps the first probe running while the second request is sent and answered.
    slow.delay = 1s;
    mcp.set_server("docs", slow);
    registry({"docs"});
    send(1, "mcp.auth.probe", J::object());
    deliver();
    EXPECT_TRUE(state::snapshot(app().state()).mcp_auth_probe_in_flight);
    send(2, "mcp.auth.probe", J{{"serverId", "docs"}});
    deliver();
    // The second request is neither queued nor refused: it is answered as a success marked
    // inFlight, while the first probe runs on to its own reply.
    EXPECT_EQ(reply(2), (J{{"ok", true}, {"value", {{"inFlight", true}}}}));
    ASSERT_TRUE(deliver_until([&] { return reply(1).has_value(); }));
    EXPECT_EQ(stored(), std::vector<std::string>{"docs authenticated"});
}

TEST_F(ProxyPortsMcpAuthProbe, AnUnknownIdIsNotFoundAndAnEmptyRegistryHasNoServers) {
    registry({"docs"});
    probe_from_page(1);
    // Held for comparison, because a request for an unknown id must leave the earlier results
    // untouched.
    const auto before = state::snapshot(app().state()).mcp_auth;
    const auto answer = probe_from_page(2, J{{"serverId", "retired"}});
    EXPECT_EQ(answer, (J{{"ok", false},
                         {"error", {{"scope", "internal"}, {"code", "not_found"}, {"message", "no managed MCP server with that id"}}}}))
        << answer.dump();
    EXPECT_EQ(state::snapshot(app().state()).mcp_auth, before);
    EXPECT_FALSE(state::snapshot(app().state()).mcp_auth_probe_in_flight);
    EXPECT_EQ(page_events("error").size(), 1u);

    registry({});
    probe_from_page(3);
    const auto none = state::snapshot(app().state()).mcp_auth;
    // An empty registry is stored as a single entry with blank id and URL and the state NoServers,
    // not as an empty list. Code that walks mcp_auth has to expect that entry.
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].id, "");
    EXPECT_EQ(none[0].url, "");
    EXPECT_EQ(none[0].state, McpAuthState::NoServers);
    EXPECT_EQ(page_events("mcp.changed").back().payload.at("tone"), "warn");
}

// The tool catalog cannot be written: unreadable content is removed with a warning; a folder in
// its place can be neither written nor removed.
TEST_F(ProxyPortsMcpAuthProbe, ACatalogThatCannotBeUpdatedIsRemovedOrReported) {
    registry({"docs"});
    const auto file = *basedirs::metadata_dir() / "mcp-tools.json";
    // The probe has not run yet, so the folder may not exist, and the write below needs it.
    std::filesystem::create_directories(file.parent_path());
    testing::write_file(file, "not json");
    const testing::LogCapture capture;
    probe_from_page(1);
    EXPECT_EQ(capture.with_message("mcp tool catalog not updated from probe").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(file));
    const auto lines = activity_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("tool catalog not updated from the probe (")) << lines.back();
    EXPECT_TRUE(lines.back().ends_with("; connectors with a wildcard tool policy are withheld from the desktop policy "
                                       "until the next sync refreshes it"))
        << lines.back();

    // The child folder matters: a plain remove deletes an empty folder but fails on one that has
    // content.
    std::filesystem::create_directories(file / "blocked");
    probe_from_page(2);
    EXPECT_TRUE(activity_lines().back().ends_with("; run sync before repairing Claude Desktop")) << activity_lines().back();
    EXPECT_EQ(capture.with_message("mcp tool catalog unreadable; desktop-unlisted servers not refreshed").size(), 1u);
    // Trouble with the catalog file leaves the probe's own result unaffected.
    EXPECT_EQ(stored(), std::vector<std::string>{"docs authenticated"});
}

// A server is unlisted when it has a policy but none of the tools in its catalog entry is
// admitted. Prompt admits a tool just as Allow does, and a rule for a named tool wins over the
// wildcard.
TEST(McpDesktopUnlisted, ServersWithAPolicyAdmittingNoListedToolAreUnlisted) {
    using Policy = std::map<std::string, ToolPermission>;
    struct UnlistedCase {
        const char* name;
        Policy policy;
        std::vector<std::string> listed;  // the catalog's names; none: no entry
        bool unlisted;
    };
    // In the last case the wildcard would admit "search", but the rule by name denies it, so
    // nothing is left and the server is unlisted. In the "fetch" case the one allowed tool is not
    // in the catalog, and "search" has no rule that admits it.
    const std::vector<UnlistedCase> cases = {
        {"no policy is not the desktop's concern", {}, {}, false},
        {"a wildcard with no names listed", {{"*", ToolPermission::Allow}}, {}, true},
        {"a wildcard with a name listed", {{"*", ToolPermission::Prompt}}, {"search"}, false},
        {"a blocked wildcard", {{"*", ToolPermission::Deny}}, {"search"}, true},
        {"a named tool the catalog does not list", {{"fetch", ToolPermission::Allow}}, {"search"}, true},
        {"a named tool the catalog lists", {{"search", ToolPermission::Allow}}, {"search", "other"}, false},
        {"every listed tool denied by name", {{"*", ToolPermission::Allow}, {"search", ToolPermission::Deny}}, {"search"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mcp_registry::McpRegistryTable registry;
        registry["b-server"].tool_policy = c.policy;
        // A control that must stay out of the result in every case: its wildcard always has the
        // listed tool "x" to admit.
        registry["a-plain"].tool_policy = {{"*", ToolPermission::Allow}};
        ostrel::install::mdm::sync::ToolCatalog catalog{{"a-plain", {"x"}}};
        if (!c.listed.empty()) catalog["b-server"] = c.listed;
        const auto unlisted = handlers::mcp_auth_probe::desktop_unlisted_servers(registry, catalog);
        EXPECT_EQ(unlisted, c.unlisted ? std::vector<std::string>{"b-server"} : std::vector<std::string>{});
    }
    mcp_registry::McpRegistryTable both;
    both["zeta"].tool_policy = {{"*", ToolPermission::Allow}};
    both["alpha"].tool_policy = {{"*", ToolPermission::Allow}};
    // With an empty catalog both wildcards admit nothing. "zeta" was added first, yet the result
    // is in alphabetical order.
    EXPECT_EQ(handlers::mcp_auth_probe::desktop_unlisted_servers(both, {}), (std::vector<std::string>{"alpha", "zeta"}));
}

}  // namespace
}  // namespace ostrel::gui
