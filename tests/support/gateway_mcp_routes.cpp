/*
 * Plays a set of MCP servers behind one POST prefix, each with its own settings under a slug.
 * State::respond takes a request through fixed stages: find the server, apply its faults, parse
 * the JSON-RPC body, issue or check a session, build the result, count the call. An early return
 * skips the later stages, so a failed request is not counted. The handler shares State with the
 * McpRoutes object, and the mutex is taken afresh wherever the shared maps are used.
 */
#include "support/gateway_mcp_routes.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

namespace ostrel::testing {

namespace {

using json = nlohmann::json;

constexpr std::string_view prefix = "/api/v1/mcp/";
constexpr std::string_view suffix = "/mcp";

Response rpc_answer(const McpServerSettings& server, unsigned status, const json& body) {
    if (!server.sse) return Response::json(status, body);
    // dump() without an indent writes one line and escapes newlines inside strings, so a single
    // "data:" line holds the whole body.
    return Response{.status = status,
                    .headers = {{"Content-Type", "text/event-stream"}},
                    .body = "event: message\ndata: " + body.dump() + "\n\n"};
}

json rpc_error(const json& id, int code, std::string_view message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace

struct McpRoutes::State {
    mutable std::mutex mutex;
    std::map<std::string, McpServerSettings, std::less<>> servers;
    std::set<std::string, std::less<>> sessions;
    std::map<std::pair<std::string, std::string>, std::uint64_t> calls;
    std::uint64_t issued = 0;

    Response respond(const RecordedRequest& request);
};

Response McpRoutes::State::respond(const RecordedRequest& request) {
    std::string_view path = request.path;
    // Relies on being reached only through the prefix route: removing more characters than the
    // path has would be undefined.
    path.remove_prefix(prefix.size());
    const auto slash = path.find('/');
    const auto slug = path.substr(0, slash);
    McpServerSettings server;
    {
        std::lock_guard lock(mutex);
        const auto it = servers.find(slug);
        // "docs/mcp" splits into slug "docs" and the rest "/mcp"; "docs/mcp/x" leaves "/mcp/x" and
        // gets 404. The npos test must come first, since substr(npos) would throw.
        if (slash == std::string_view::npos || path.substr(slash) != suffix || it == servers.end())
            return Response::json(404, {{"error", "not_found"}});
        // A copy, so set_server or remove_server can run meanwhile without changing the settings
        // this request is answered with.
        server = it->second;
    }
    // The delay is handed over in the response, not waited here. Every answer after the 404 above
    // carries it.
    Response fault{.status = 200, .headers = {}, .body = {}, .delay = server.delay};
    if (server.drop) fault.fault = Fault::Drop;
    if (server.fail_status) {
        fault.status = *server.fail_status;
        fault.headers.add("Content-Type", "text/plain");
        fault.body = server.fail_body;
    }
    // Returns before the body is parsed, so a faulted request neither issues a session nor counts
    // as a call.
    if (server.drop || server.fail_status) return fault;

    auto answer = [&](unsigned status, const json& body) {
        auto response = rpc_answer(server, status, body);
        response.delay = server.delay;
        return response;
    };
    // With exceptions off, bad JSON yields a discarded value that is not an object, so it takes
    // the same 400 as an array or a missing method.
    const auto body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("method") || !body["method"].is_string())
        return answer(400, rpc_error(nullptr, -32700, "Parse error"));
    const std::string method = body["method"];
    // Only an absent "id" makes a notification; "id": null goes on as a request. Notifications
    // need no session and are not counted.
    if (!body.contains("id")) return Response{.status = 202, .headers = {}, .body = {}, .delay = server.delay};
    const auto& id = body["id"];
    const auto params = body.value("params", json::object());

    std::string session;
    if (method == "initialize") {
        std::lock_guard lock(mutex);
        // Incremented first, so the first session is "mcp-session-1" and issued equals the number
        // handed out.
        session = "mcp-session-" + std::to_string(++issued);
        sessions.insert(session);
    } else if (!server.stateless && (method == "tools/list" || method == "tools/call")) {
        // Only these two methods need a session, and only on a server that is not stateless.
        const auto presented = request.headers.get("mcp-session-id");
        if (!presented) return answer(400, rpc_error(id, -32000, "Bad Request: missing session id"));
        std::lock_guard lock(mutex);
        if (!sessions.contains(*presented)) return answer(404, rpc_error(id, -32001, "Session not found"));
    }

    json result;
    if (method == "initialize") {
        result = {{"protocolVersion", params.value("protocolVersion", "2025-11-25")},
                  {"capabilities", {{"tools", json::object()}}},
                  {"serverInfo", {{"name", slug}, {"version", "1.0.0"}}}};
    } else if (method == "server/discover") {
        if (!server.stateless) return answer(server.discover_status, rpc_error(id, -32601, "Method not found"));
        result = {{"supportedVersions", {"2025-11-25", "2026-07-28"}},
                  {"capabilities", {{"tools", json::object()}}},
                  {"serverInfo", {{"name", slug}, {"version", "1.0.0"}}}};
    } else if (method == "tools/list") {
        result = {{"tools", server.tools}};
    } else if (method == "tools/call") {
        const auto name = params.value("name", std::string());
        const bool known = std::ranges::any_of(server.tools, [&](const json& tool) { return tool.value("name", "") == name; });
        // An unknown tool is a JSON-RPC error under HTTP 200, and returning here keeps it out of
        // calls().
        if (!known) return answer(200, rpc_error(id, -32602, "Unknown tool: " + name));
        const auto arguments = params.value("arguments", json::object()).dump();
        result = {{"content", {{{"type", "text"}, {"text", name + " called with " + arguments}}}}, {"isError", false}};
    } else {
        return answer(200, rpc_error(id, -32601, "Method not found"));
    }
    {
        std::lock_guard lock(mutex);
        // Reached only with a result in hand, so calls() leaves out the error answers sent with
        // status 200.
        ++calls[{std::string(slug), method}];
    }
    auto response = answer(200, {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
    if (!session.empty()) response.headers.add("mcp-session-id", session);
    return response;
}

McpRoutes::McpRoutes(TestGateway& gateway, const AuthRoutes& auth, std::map<std::string, McpServerSettings> servers)
    : state_(std::make_shared<State>()) {
    // No lock is needed, as the route that shares this state is not added yet.
    for (auto& [slug, settings] : servers) state_->servers.emplace(slug, std::move(settings));
    gateway.route_prefix("POST", std::string(prefix),
                         auth.with_gateway_bearer([state = state_](const RecordedRequest& request) {
                             return state->respond(request);
                         }));
}

void McpRoutes::set_server(const std::string& slug, McpServerSettings settings) {
    std::lock_guard lock(state_->mutex);
    state_->servers.insert_or_assign(slug, std::move(settings));
}

void McpRoutes::remove_server(const std::string& slug) {
    std::lock_guard lock(state_->mutex);
    state_->servers.erase(slug);
}

std::uint64_t McpRoutes::sessions() const {
    std::lock_guard lock(state_->mutex);
    return state_->issued;
}

std::uint64_t McpRoutes::calls(const std::string& slug, const std::string& method) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->calls.find({slug, method});
    return it == state_->calls.end() ? 0 : it->second;
}

}  // namespace ostrel::testing
