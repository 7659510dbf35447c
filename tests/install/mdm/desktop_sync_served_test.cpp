// The Claude Desktop policy sync end to end: the profile refreshed from the test gateway, the
// managed MCP servers probed through the served local proxy to the gateway's MCP route, and the
// tool policy spelled out from what the probe listed.
#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "auth/profile.hpp"
#include "gateway/client.hpp"
#include "mcp_registry.hpp"
#include "net/client.hpp"
#include "proxy/drive_signal.hpp"
#include "proxy/handle.hpp"
#include "basedirs.hpp"
#include "install/mdm/desktop_sync.hpp"
#include "json/strict.hpp"
#include "proxy/mcp_probe/probe.hpp"
#include "proxy/scoped_token.hpp"
#include "proxy/token_home.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_identity_routes.hpp"
#include "support/gateway_mcp_routes.hpp"
#include "support/proxy_inputs.hpp"
#include "support/scripted_listener.hpp"
#include "support/threaded_runtime.hpp"

namespace ostrel::install::mdm::sync {
namespace {

namespace asio = boost::asio;
namespace store = config::store;
using namespace std::chrono_literals;
namespace manifest = ostrel::sync::manifest;

// The fixture gives this one value both to the gateway's account and to the home's configuration,
// so the client presents the token that the gateway was told to expect.
constexpr std::string_view kPat = "ostrpat_desktop_sync_served";

// Members are built in declaration order, and several depend on earlier ones: ports reads first,
// auth and mcp take the gateway, and drive takes its executor from runtime. Keep that order when
// adding members; destruction runs the other way, so runtime outlives the rest.
class DesktopSyncServed : public ::testing::Test {
protected:
    // The range includes both ends: if first is 40000, the ports are 40000 to 40009, matching the
    // ten asked for in free_port_run(10). The cast is needed because the sum is an int, which
    // braces would refuse to narrow.
    DesktopSyncServed() : ports{first, static_cast<std::uint16_t>(first + 9)} {
        testing::add_identity_routes(gateway);
        // The auth and MCP routes were attached while the members were built, so the gateway
        // starts with its routes in place.
        gateway.start();
        home.configure(gateway.base_url(), kPat);
    }

    // The proxy shares the fixture's registry, so a case has to fill the registry before calling
    // this. The check on serving() is an EXPECT because an ASSERT cannot be used in a function
    // that returns a value.
    proxy::handle::ProxyHandle serve() {
        auto in = testing::proxy_inputs("installDS01", runtime, home.env(), ports);
        in.mcp_registry = registry;
        in.drive_signals = drive.sender;
        // An hour is far longer than the case runs, so no periodic heartbeat falls due in the
        // middle of it.
        in.timings.heartbeat_period = 1h;
        proxy::handle::Faults faults;
        auto served = proxy::handle::serve(std::move(in), faults);
        EXPECT_TRUE(served.serving()) << fmt::format("{}", served);
        return served;
    }

    testing::ThreadedRuntime runtime;
    std::uint16_t first = testing::free_port_run(10);
    proxy::bind::PortRange ports;
    testing::TestGateway gateway;
    testing::AuthRoutes auth{gateway, [] {
                                 testing::AuthAccount a;
                                 a.pat = std::string(kPat);
                                 return a;
                             }()};
    testing::McpRoutes mcp{gateway, auth, {{"docs", {}}}};
    testing::TokenHome home;
    std::shared_ptr<mcp_registry::McpRegistry> registry = std::make_shared<mcp_registry::McpRegistry>();
    proxy::drive_signal::Channel drive = proxy::drive_signal::channel(runtime.io.get_executor());
};

TEST_F(DesktopSyncServed, AWildcardPolicyIsSpelledOutFromTheProbeThroughTheProxy) {
    const auto env = home.env();
    // The registry as a sync leaves it: the table the proxy routes by and its cache file.
    manifest::ManagedMcpServerWire wire{
        std::nullopt,
        manifest::McpServerId::parse("docs").value(),
        manifest::ValidatedUrl::parse(fmt::format("{}/api/v1/mcp/docs/mcp", gateway.base_url())).value(),
        std::nullopt,
        std::nullopt,
        std::nullopt,
        manifest::ToolPolicy{{manifest::McpToolName::parse("*").value(), manifest::ToolPermission::Allow}}};
    const std::vector servers = {manifest::ManagedMcpServer::from_wire(wire)};
    // This comes before serve() and before both snapshot() calls below, so the proxy, the policy
    // context and the probe work from a table that holds "docs".
    mcp_registry::update(*registry, servers);
    const auto metadata = *basedirs::metadata_dir(env);
    std::filesystem::create_directories(metadata);
    json::Value fragment;
    mcp_registry::to_json(fragment, mcp_registry::McpServersFragment{
                                        identifiers::ValidatedUrl::parse(gateway.base_url()).value(), servers});
    testing::write_file(metadata / mcp_registry::kCacheFileName, fragment.dump());

    auto served = serve();
    net::ClientOptions options;
    options.environment = env;
    auto http = net::HttpClient::build(runtime.io.get_executor(), std::move(options));
    ASSERT_TRUE(http) << http.error().text();
    const store::StoreLayout layout{home.dir / "machine", home.dir / "user", brand::policy_key()};
    store::RegistryPolicyStore policies{layout};

    DesktopSync sync;
    // The sync keeps a plain pointer. It stays valid because the get() below waits for the sync to
    // end while policies is still in scope.
    sync.store = &policies;
    sync.endpoint = served.loopback;
    sync.gateway = gateway.base_url();
    sync.context = {.registry = registry->snapshot(), .overrides = {}, .env = env, .layout = layout};
    sync.elevated = true;
    sync.blocking = runtime.blocking.get_executor();
    // This lambda is itself a coroutine, so client and env live in the closure and not in the
    // coroutine's frame. The closure has to stay alive until the refresh has finished.
    sync.refresh_profile = [client = gateway::GatewayClient{gateway.base_url(), *http},
                            env]() -> asio::awaitable<std::expected<void, std::string>> {
        auto fetching = auth::profile::resolve_ostrel_profile(client, env);
        auto profile = co_await std::move(fetching);
        if (!profile) co_return std::unexpected(profile.error().text());
        co_return std::expected<void, std::string>{};
    };
    sync.probe_servers = [endpoint = served.loopback, table = registry->snapshot(),
                          inputs =
                              proxy::mcp_probe::ProbeInputs{"installDS01", env, runtime.blocking.get_executor()}]() {
        return proxy::mcp_probe::probe_all(endpoint, table, inputs);
    };

    // get() blocks the test's thread, so the sync can finish only because runtime.io is run by
    // another thread.
    const auto warnings = asio::co_spawn(runtime.io, sync_desktop_policy(std::move(sync)), asio::use_future).get();
    ASSERT_TRUE(warnings) << warnings.error().text();
    EXPECT_TRUE(warnings->empty());
    EXPECT_FALSE(gateway.requests_to("/v1/ostrel/profile").empty());

    const std::vector<std::string> names = {"managedMcpServers", "inferenceGatewayApiKey"};
    const auto written = policies.read_values(store::PolicyHive::Machine, store::PolicyKey::Claude, names);
    ASSERT_TRUE(written) << written.error().text();
    const auto token = proxy::scoped_token::host_token(*served.loopback.secret, models::HostKind::ClaudeDesktop);
    EXPECT_EQ(written->at("inferenceGatewayApiKey"), token);
    // Both sides are parsed, so spacing and key order do not matter. The policy names the proxy's
    // address instead of the gateway's, and the "*" rule has become an entry for search_docs, the
    // tool that the probe listed.
    EXPECT_EQ(json::Value::parse(written->at("managedMcpServers")),
              json::Value::parse(fmt::format(
                  R"([{{"name": "docs", "url": "http://127.0.0.1:{}/mcp/docs", "transport": "http",
                        "headers": {{"Authorization": "Bearer {}"}}, "toolPolicy": {{"search_docs": "allow"}}}}])",
                  served.loopback.port, token)));
    ASSERT_TRUE(served.served()->shutdown_and_wait(5s));
}

}  // namespace
}  // namespace ostrel::install::mdm::sync
