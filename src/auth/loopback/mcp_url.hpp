// Whether a URL points at one of the local proxy's MCP routes.
#pragma once

#include <string_view>

namespace ostrel::auth::loopback {

// True when `text` parses as a URL with the scheme "http", the host "127.0.0.1", "localhost"
// or "[::1]", and a path "/mcp/" followed by a non-empty server id (more segments allowed).
bool is_local_mcp_url(std::string_view text);

}  // namespace ostrel::auth::loopback
