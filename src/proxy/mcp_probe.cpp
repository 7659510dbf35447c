/*
 * Turns a probe result into JSON and a probe state into its word. Each key is written whether or
 * not the result has a value for it, so a reader can count on one fixed shape.
 */
#include "proxy/mcp_probe.hpp"

#include "models/enum_text.hpp"

namespace ostrel::proxy::mcp_probe {

// The words are listed in the enumerators' order, so a new state needs its word at the same place.
std::string_view text(McpAuthState state) { return models::detail::enum_text(state, kMcpAuthStateTexts); }

void to_json(json::Value& out, const McpServerAuth& result) {
    const auto optional = [](const auto& value) { return value ? json::Value(*value) : json::Value(nullptr); };
    json::Value tools = json::Value::array();
    for (const auto& tool : result.tools) {
        json::Value entry = json::Value::object();
        entry["name"] = tool.name;
        entry["description"] = optional(tool.description);
        tools.push_back(std::move(entry));
    }
    out = json::Value::object();
    out["id"] = result.id;
    out["url"] = result.url;
    out["state"] = text(result.state);
    out["tools"] = std::move(tools);
    out["http_status"] = optional(result.http_status);
    out["latency_ms"] = optional(result.latency_ms);
    out["error"] = optional(result.error);
    out["session_id"] = optional(result.session_id);
    out["probed_at_unix"] = result.probed_at_unix;
}

}  // namespace ostrel::proxy::mcp_probe
