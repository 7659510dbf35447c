/*
 * Connects a sync run to the Claude Desktop policy code. desktop_sync gathers what the policy sync
 * needs from the apply context into one value, with callbacks for refreshing the profile and
 * probing the servers; emit passes that value to sync_desktop_policy and awaits the result. clear
 * builds no such value and acts directly on the policy store.
 */
#include "install/mdm/claude_desktop_emitter.hpp"

#include <utility>

#include "auth/profile.hpp"
#include "config/profile.hpp"
#include "context.hpp"
#include "gateway/client.hpp"
#include "integration/host_app/probe.hpp"
#include "proxy/mcp_probe/probe.hpp"
#include "sysproc.hpp"

namespace ostrel::install::mdm::sync {

namespace {

namespace asio = boost::asio;
using ostrel::sync::ApplyContext;

}  // namespace

DesktopSync ClaudeDesktopEmitter::desktop_sync(const ApplyContext& context) const {
    auto& app = *context.context;
    const auto env = app.environment();
    DesktopSync sync;
    // This is the address of the app's store, not a copy, so the store must outlive the returned
    // value.
    sync.store = &app.policy_store();
    sync.endpoint = context.endpoint;
    sync.gateway = context.gateway;
    sync.context = DesktopPolicyContext{
        .registry = context.registry,
        .overrides = context.manifest ? integration::host_app::probe::host_model_overrides(*context.manifest)
                                      : integration::ProtocolOverrides{},
        .env = env,
        .layout = config::store::default_layout(env),
    };
    sync.elevated = sysproc::is_elevated();
    sync.writer = writer_;
    sync.blocking = app.blocking_executor();
    // A coroutine lambda's captures live in the closure, not in the coroutine frame, so the
    // closure must stay alive until its awaitable has finished.
    sync.refresh_profile = [gateway = context.gateway, http = app.http_client(),
                            env]() -> asio::awaitable<std::expected<void, std::string>> {
        auto fetching = auth::profile::resolve_ostrel_profile(gateway::GatewayClient{gateway, http}, env);
        auto profile = co_await std::move(fetching);
        // Only success or the error text is passed on; the resolved profile itself is dropped.
        if (!profile) co_return std::unexpected(profile.error().text());
        co_return std::expected<void, std::string>{};
    };
    sync.probe_servers = [endpoint = context.endpoint, registry = context.registry,
                          inputs = proxy::mcp_probe::ProbeInputs{.install_id = app.install_id().value_or(""),
                                                                 .env = env,
                                                                 .blocking = app.blocking_executor()}]() {
        return proxy::mcp_probe::probe_all(endpoint, registry, inputs);
    };
    return sync;
}

// The shared pointer is taken by value, so the coroutine frame keeps the context alive while the
// sync is suspended.
asio::awaitable<integration::EmitResult> ClaudeDesktopEmitter::emit(std::shared_ptr<const ApplyContext> context) const {
    auto syncing = sync_desktop_policy(desktop_sync(*context));
    co_return co_await std::move(syncing);
}

std::expected<void, integration::IntegrationError> ClaudeDesktopEmitter::clear(const ApplyContext& context) const {
    return clear_managed_mcp_servers(context.context->policy_store(), sysproc::is_elevated());
}

}  // namespace ostrel::install::mdm::sync
