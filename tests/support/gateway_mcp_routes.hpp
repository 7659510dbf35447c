// Managed MCP servers of the test gateway, over streamable HTTP: POST
// "/api/v1/mcp/{slug}/mcp" for each configured slug (another slug answers 404
// {"error":"not_found"}), behind a gateway token the AuthRoutes minted and did not revoke
// (else 401 {"error":"invalid_token"}). After a server's faults (delay, drop, status), the
// JSON-RPC body decides:
//   "initialize"                 the result with a new "mcp-session-id" header ("mcp-session-{n}")
//   a notification (no "id")     202 with no body ("notifications/initialized" among them)
//   "tools/list", "tools/call"   the tools, or a text result naming the tool and its
//                                arguments; a classic server wants a session it issued in
//                                "mcp-session-id" (none: 400, unknown: 404)
//   "server/discover"            a stateless server: result.supportedVersions with
//                                "2026-07-28"; a classic one: discover_status with a
//                                JSON-RPC error
//   anything else                a JSON-RPC error -32601
// Answers are JSON, or one SSE event ("event: message", "data: {json}") when sse is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/gateway_auth_routes.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::testing {

struct McpServerSettings {
    bool stateless = false;
    unsigned discover_status = 405;
    bool sse = false;
    std::vector<nlohmann::json> tools = {{{"name", "search_docs"},
                                          {"description", "Searches the documentation."},
                                          {"inputSchema",
                                           {{"type", "object"},
                                            {"properties", {{"query", {{"type", "string"}}}}},
                                            {"required", {"query"}}}}}};
    // Faults, applied to every request of the server in this order.
    std::chrono::milliseconds delay{0};
    bool drop = false;  // read the request, close without an answer
    std::optional<unsigned> fail_status;  // answered with fail_body as text/plain
    std::string fail_body;
};

class McpRoutes {
public:
    // Adds the route to `gateway` with these servers; it keeps answering after this object is gone.
    McpRoutes(TestGateway& gateway, const AuthRoutes& auth,
              std::map<std::string, McpServerSettings> servers = {{"docs", {}}});

    // Adds the server or replaces its settings.
    void set_server(const std::string& slug, McpServerSettings settings);
    void remove_server(const std::string& slug);
    // Sessions issued so far, over all servers.
    std::uint64_t sessions() const;
    // JSON-RPC requests (not notifications) `slug` answered 200, by method.
    std::uint64_t calls(const std::string& slug, const std::string& method) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ostrel::testing
