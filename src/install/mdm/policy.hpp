// Names the managed MCP policy derives from the organisation's server list.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::install::mdm::policy {

// The route key of a server name: ASCII letters lower-cased, ASCII digits and "_" kept, every
// other byte a separator; leading separators dropped, each inner run one "-", none at the end;
// "mcp-server" when nothing is left.
std::string mcp_server_slug(std::string_view name);

}  // namespace ostrel::install::mdm::policy
