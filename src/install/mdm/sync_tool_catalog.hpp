// The MCP tool catalog "mcp-tools.json" in the metadata folder: for each managed MCP server
// (by route key) the names of the tools its last successful probe listed. It lets a wildcard
// tool policy be spelled out per tool for Claude Desktop. The file is a JSON object of sorted
// keys to sorted, repeat-free name lists, written pretty with a final line break; a missing
// file is an empty catalog. The sync and the GUI both replace it whole; the last writer wins.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/error.hpp"
#include "platform/environment.hpp"
#include "proxy/mcp_probe.hpp"

namespace ostrel::install::mdm::sync {

inline constexpr std::string_view kToolCatalogFileName = "mcp-tools.json";

// Route key → tool names.
using ToolCatalog = std::map<std::string, std::vector<std::string>>;

// In the metadata folder; none when that cannot be resolved.
std::optional<std::filesystem::path> tool_catalog_path(const platform::Environment& env = {});

// Errors: "ostrel metadata directory unresolvable"; the read error; content that does not read
// is InvalidData "parse {path}: {reason}".
std::expected<ToolCatalog, io::Error> load_tool_catalog(const platform::Environment& env = {});

// Each result with a route key replaces that server's entry by the sorted, repeat-free names
// of its tools when it authenticated, and removes the entry otherwise; the catalog is then
// written and returned.
std::expected<ToolCatalog, io::Error> update_tool_catalog(std::span<const proxy::mcp_probe::McpServerAuth> results,
                                                          const platform::Environment& env = {});

// Drops the entries of servers not in `current`; writes only when something was dropped.
std::expected<void, io::Error> prune_tool_catalog(std::span<const std::string> current,
                                                  const platform::Environment& env = {});

// Deletes the file; a missing file is success.
std::expected<void, io::Error> remove_tool_catalog(const platform::Environment& env = {});

}  // namespace ostrel::install::mdm::sync
