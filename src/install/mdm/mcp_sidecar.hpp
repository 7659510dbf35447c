// The MCP sidecar ".nimbrel-mcp.json" beside a host app's configuration file: the slugs of the
// MCP server entries the program wrote into that file (policy::Recorded), so that the next
// write takes back exactly those and leaves the user's own entries alone. It is private to the
// user and written whole; a corrupt sidecar is never read as an empty one.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/apply_error.hpp"

namespace ostrel::install::mdm::policy {

inline constexpr std::string_view kMcpSidecarName = ".nimbrel-mcp.json";

// The sidecar in the folder of `host_file`.
std::filesystem::path mcp_sidecar_path(const std::filesystem::path& host_file);

// The recorded slugs; a missing file gives none. A read failure is Io "read {path}"; content
// that does not read is Serialize "{path} is corrupt; refusing to treat a corrupt sidecar as
// empty".
std::expected<std::vector<std::string>, ostrel::sync::ApplyError> read_mcp_sidecar(const std::filesystem::path& path);

// Writes the slugs (pretty, two-space indent, mode 0600), or removes the file when there are
// none (a missing file being fine). Failures: Serialize "mcp sidecar", Io "write {path}", Io
// "remove {path}".
std::expected<void, ostrel::sync::ApplyError> write_mcp_sidecar(const std::filesystem::path& path,
                                                                std::span<const std::string> slugs);

}  // namespace ostrel::install::mdm::policy
