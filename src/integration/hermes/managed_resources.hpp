// What a sync gives Hermes: the managed skills folder among its external skill folders, and the
// managed MCP servers under "mcp_servers" (through the local proxy, with the Hermes host token),
// recorded in the MCP sidecar beside config.yaml so that only those are ever taken out again.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "host_sync.hpp"

#include "platform/environment.hpp"
#include "proxy/handle.hpp"
#include "sync/apply_context.hpp"
#include "sync/apply_error.hpp"
#include "sync/manifest/mcp_server.hpp"

namespace ostrel::integration::hermes::managed_resources {

// Hermes's home + "skills".
std::filesystem::path skills_dir(const platform::Environment& env = {});

struct ConfigTarget {
    std::filesystem::path config;      // config.yaml
    std::filesystem::path skills_dir;  // the folder entered into skills.external_dirs
};

// Takes the program's servers (the sidecar's slugs) and skills folder out of config.yaml, then,
// when enabled, puts the skills folder and `servers` in; rewrites the sidecar and writes
// config.yaml only when it changed. A server whose name the user's own entry holds is left out
// and that entry kept; the slugs left out are yielded. Errors: Io "read config.yaml <path>", "hermes config.yaml:
// parse", "derive hermes host token for mcp_servers", "hermes config.yaml: serialize", "write
// config.yaml <path>"; ForeignShape for a root that is not a mapping or a server path through a
// value of another shape; the sidecar's own errors.
std::expected<std::vector<std::string>, sync::ApplyError> sync_config(const ConfigTarget& target, bool enabled,
                                                  std::span<const sync::manifest::ManagedMcpServerWire> servers,
                                                  const proxy::handle::LoopbackEndpoint& endpoint,
                                                  const platform::Environment& env = {});

// The emit: with any skill or managed MCP server in the manifest, the skills written (their own
// names kept) and config.yaml enabled with the servers; otherwise the same as `clear`. Yields a
// warning for each skill or server left out because the user's item of that name is in place.
std::expected<std::vector<host_sync::HostWarning>, sync::ApplyError> apply(const sync::ApplyContext& context,
                                                                          const platform::Environment& env = {});

// The managed skills removed and config.yaml disabled with no servers.
std::expected<void, sync::ApplyError> clear(const sync::ApplyContext& context, const platform::Environment& env = {});

}  // namespace ostrel::integration::hermes::managed_resources
