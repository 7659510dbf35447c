// The registry refresh, which renews the manifest envelope cache, the MCP server cache and the
// in-memory MCP registry from a fresh manifest without touching any host app; and the writers
// of the metadata records a sync renews once a manifest is accepted: the manifest envelope
// cache, the MCP registry cache, and the common verified writer they (and the user record) go
// through.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/store/store.hpp"
#include "integration/reapply.hpp"
#include "platform/environment.hpp"
#include "sync/error.hpp"
#include "sync/apply_error.hpp"
#include "sync/manifest.hpp"
#include "sync/manifest/mcp_server.hpp"

namespace ostrel::context {
class OstrelContext;
}

namespace ostrel::sync::registry_refresh {

// Under the sync gate and then the sync lock (waiting for a running attempt): a Fresh manifest
// fetch, verification that trusts on first use only when no key is pinned anywhere (neither for
// this gateway nor another, in the file or by policy), the replay and publish checks, then
// "manifest-envelope.json", "mcp-servers.json" (the servers' loopback URLs moved to the
// gateway) and the context's registry, and INFO "managed MCP registry refreshed from a fresh
// manifest" {servers, fragment, envelope}. Records written before a failure stay; the
// registry changes only at the end. The layout and environment are taken by value: the
// coroutine runs only once awaited, after a caller's temporaries are gone.
boost::asio::awaitable<std::expected<void, SyncError>> refresh_registry(context::OstrelContext& ctx);
boost::asio::awaitable<std::expected<void, SyncError>> refresh_registry(context::OstrelContext& ctx,
                                                                        config::store::StoreLayout layout,
                                                                        platform::Environment env);

using integration::reapply::FileReceipt;

// Writes `bytes` to `path` atomically as an ordinary file (the folder created when missing),
// reads it back and yields its receipt. Io "write {path}" or "verify {path}".
std::expected<FileReceipt, ApplyError> write_record(const std::filesystem::path& path, std::string_view bytes);

// "manifest-envelope.json" in `metadata_dir`: {gateway, envelope, etag when present}, pretty.
std::expected<FileReceipt, ApplyError> write_envelope_record(const std::filesystem::path& metadata_dir,
                                                             std::string_view gateway,
                                                             const manifest::SignedManifestEnvelope& envelope,
                                                             const std::optional<std::string>& etag);

// "mcp-servers.json" in `metadata_dir`: {gateway, servers}, pretty.
std::expected<FileReceipt, ApplyError> write_mcp_record(const std::filesystem::path& metadata_dir,
                                                        std::string_view gateway,
                                                        const std::vector<manifest::ManagedMcpServer>& servers);

// The metadata folder, created with its parents when missing. Io "resolve ostrel metadata dir"
// without one, "create metadata dir at {dir}" when it cannot be made.
std::expected<std::filesystem::path, ApplyError> ensure_metadata_dir(const platform::Environment& env = {});

}  // namespace ostrel::sync::registry_refresh
