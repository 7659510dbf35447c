// The facts every host probe compares an app's settings with, gathered once per round of
// probes: the profile inputs (with the stored manifest's model protocols per host), the
// proxy's port and the shared app-lookup state. Also what probes, re-apply and enrolment take
// from the application context.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "integration/app_launch/lookup.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "mcp_registry.hpp"
#include "net/client.hpp"
#include "platform/environment.hpp"
#include "proxy/handle.hpp"
#include "sync/manifest.hpp"

namespace ostrel::context {
class OstrelContext;
}

namespace ostrel::integration {

// What the host operations use of the application context.
struct HostContext {
    proxy::handle::LoopbackEndpoint endpoint;
    // Tells this install's proxy from another install's on the same port.
    std::string install_id;
    std::shared_ptr<const mcp_registry::McpRegistryTable> registry;
    std::shared_ptr<AppLookup> lookup;
    net::HttpClient http;
    boost::asio::any_io_executor blocking;
    platform::Environment env;
};

HostContext host_context(const context::OstrelContext& context);

struct ProfileFacts {
    std::expected<reapply::ProfileInputs, reapply::ProfileFactsError> inputs;
    std::uint16_t proxy_port = 0;
    // Passed to `app_installed`.
    std::shared_ptr<AppLookup> lookup;
    // Whether the machine's policy writer would serve a request (spool::probe).
    bool writer_available = false;
};

}  // namespace ostrel::integration

namespace ostrel::integration::host_app::probe {

using StoredManifest = std::expected<std::optional<sync::manifest::SignedManifest>, reapply::ProfileFactsError>;

// The stored manifest of the gateway in force: none without a stored envelope or for an
// envelope of another gateway (mcp_registry::same_gateway). Errors: StoredEnvelope (the
// envelope does not read), Config (the configuration does not load or names no usable
// gateway), StoredDecode (the payload does not read).
StoredManifest stored_manifest(const platform::Environment& env = {});

// The manifest's model protocols per host; protocol names this build does not know are left out.
ProtocolOverrides host_model_overrides(const sync::manifest::SignedManifest& manifest);

// Never fails: the stored manifest, then the profile inputs with its overrides; when either
// fails the error stands for the inputs and WARN "host profile facts are unreadable; host
// probes report their settings as unverifiable" {error} is logged once.
ProfileFacts profile_facts(const HostContext& context);

}  // namespace ostrel::integration::host_app::probe
