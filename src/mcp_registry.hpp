// The managed MCP server registry. For now only the rule by which two gateway URL texts name
// the same gateway, which everything that keeps per-gateway state goes by.
#pragma once

#include <string_view>

namespace ostrel::mcp_registry {

// Whether two gateway URL texts name the same gateway. Never fails. When both parse as URLs
// (web_url.hpp), they match exactly when their origins match: scheme, host and port, with the
// scheme's default port filled in, so path, query and a trailing "/" do not count while http
// and https differ; a scheme other than http, https, ws, wss and ftp has an opaque origin that
// matches nothing. When either does not parse, the texts match when they are equal once every
// trailing "/" is removed from each.
bool same_gateway(std::string_view a, std::string_view b);

}  // namespace ostrel::mcp_registry
