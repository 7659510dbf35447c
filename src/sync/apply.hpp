// The apply step of a sync attempt: brings the machine in line with a verified manifest.
// Under the install lock it prepares its folders, reconciles the plugin store, checks that the
// gateway has not changed, publishes the user record and the managed MCP server list, renews
// the MCP registry, runs every host emitter once and checks installation evidence per host.
// Host failures become HostFailure records; failures of the plugin store, the gateway check and
// the published records end the step.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/plugin_oauth/token.hpp"
#include "context/sync_gate.hpp"
#include "feedback/sync.hpp"
#include "integration/host_app.hpp"
#include "mcp_registry.hpp"
#include "platform/environment.hpp"
#include "proxy/handle.hpp"
#include "sync/apply/fetch.hpp"
#include "sync/apply/hooks.hpp"
#include "sync/apply/hosts.hpp"
#include "sync/apply/node_deps.hpp"
#include "sync/apply/plugin.hpp"
#include "sync/apply_error.hpp"
#include "sync/manifest.hpp"
#include "sync/outcome.hpp"
#include "sync/progress.hpp"
#include "tasks/cancel.hpp"

namespace ostrel::context {
class OstrelContext;
}

namespace ostrel::sync::apply {

// What the attempt applies and for which gateway.
struct ApplyRequest {
    // The gateway the attempt started for.
    std::string gateway;
    // The sync permit the attempt holds; passed on to the emitters.
    const context::SyncPermit* guard = nullptr;
    std::shared_ptr<const manifest::SignedManifest> payload;
    // Every managed plugin lives here as one folder named by its id.
    std::filesystem::path org_plugins_dir;
    // Watched while the install lock is awaited and while the plugins are reconciled.
    std::shared_ptr<const tasks::CancelToken> cancel;
};

// What the step uses of the application context.
struct ApplyServices {
    // Handed to the emitters; not owned, may be null.
    context::OstrelContext* context = nullptr;
    boost::asio::any_io_executor blocking;
    fetch::Source source;
    hooks::LoopbackHooks loopback;
    proxy::handle::LoopbackEndpoint endpoint;
    auth::plugin_oauth::token::HookTokenCache* hook_tokens = nullptr;
    std::shared_ptr<mcp_registry::McpRegistry> registry;
    std::function<void(const SyncProgress&)> progress;
    node_deps::Options node;
    // The emitter catalogue and the host adapters, in their order.
    std::vector<const integration::HostEmitter*> emitters;
    std::vector<const integration::HostApp*> adapters;
    // Answers whether the adapters' apps are installed; none counts every app as installed.
    std::shared_ptr<const integration::AppLookup> lookup;
    // The outbox's evidence check; none checks nothing.
    const feedback::sync::EvidenceCheck* evidence = feedback::sync::evidence_check();
    platform::Environment env;
};

inline constexpr std::string_view kUserRecordFile = "user.json";

using Applied = std::variant<ApplyOutcome, plugin::Cancelled>;

// The step. Cancelled while the install lock is awaited: 0 applied, nothing touched; during
// the plugins: the reconciliation's count. Errors: Io "serialize native host installation"
// (the lock), the folders' Io errors, the reconciliation's, Superseded or Io "re-read gateway
// before publishing sync", Serialize "user", and the record writers' Io errors.
boost::asio::awaitable<std::expected<Applied, ApplyError>> apply_manifest(const ApplyRequest& request,
                                                                          const ApplyServices& services);

}  // namespace ostrel::sync::apply
