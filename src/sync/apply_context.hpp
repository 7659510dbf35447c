// What every host emitter's `emit` and `clear` receive from the apply step of a sync run, built
// once per step after the plugin store and the registry have been brought up to date.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/sync_gate.hpp"
#include "mcp_registry.hpp"
#include "proxy/handle.hpp"
#include "sync/manifest.hpp"

namespace ostrel::context {
class OstrelContext;
}

namespace ostrel::sync {

struct ApplyContext {
    // The verified manifest of this run.
    std::shared_ptr<const manifest::SignedManifest> manifest;
    // One sub-folder per plugin id holding the plugin's files at their manifest paths.
    std::filesystem::path staged_plugins;
    // The Cowork org-plugins folder of this run, when there is one.
    std::optional<std::filesystem::path> org_plugins_dir;
    // Plugin id to the managed MCP server ids that travel with it, in key order.
    std::map<std::string, std::vector<std::string>> plugin_mcp_servers;
    // Proxy port and loopback secret: the base URL and the host tokens derive from them.
    proxy::handle::LoopbackEndpoint endpoint;
    std::string gateway;
    // The sync permit this run holds; emitters pass it on and never release it.
    const context::SyncPermit* guard = nullptr;
    // The MCP registry as the run left it.
    std::shared_ptr<const mcp_registry::McpRegistryTable> registry;
    // The application context; not owned.
    context::OstrelContext* context = nullptr;
};

}  // namespace ostrel::sync
