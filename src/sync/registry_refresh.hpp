// The writers of the metadata records a sync renews once a manifest is accepted: the manifest
// envelope cache, the MCP registry cache, and the common verified writer they (and the user
// record) go through.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integration/reapply.hpp"
#include "platform/environment.hpp"
#include "sync/apply_error.hpp"
#include "sync/manifest.hpp"
#include "sync/manifest/mcp_server.hpp"

namespace ostrel::sync::registry_refresh {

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
