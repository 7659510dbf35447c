/*
 * Reads and writes managed MCP server records, and writes and leniently reads the access rules of
 * the OpenCode configuration. A server is read in two steps: the wire reader checks keys and
 * types, then from_wire settles the id, so later code works with a record that has one. Policies
 * go the other way: they are written from enums, but read back as bare texts that need not match
 * one.
 */
#include "sync/manifest/mcp_server.hpp"

#include "json/write.hpp"
#include "models/enum_text.hpp"

namespace ostrel::sync::manifest {

namespace {

using models::detail::enum_text;

}  // namespace

std::string_view text(ToolPermission permission) { return enum_text(permission, kToolPermissionTexts); }

std::expected<ToolPermission, json::Error> json_read(const json::Value& v, json::Tag<ToolPermission>) {
    return models::detail::read_enum_text<ToolPermission>(v, kToolPermissionTexts);
}

void to_json(json::Value& out, ToolPermission permission) { out = text(permission); }

std::expected<ManagedMcpServerWire, json::Error> json_read(const json::Value& v, json::Tag<ManagedMcpServerWire>) {
    const auto f = TRY(json::Fields::open(v, "ManagedMcpServerWire"));
    auto id = TRY(f.optional<McpServerId>("id"));
    auto name = TRY(f.required<McpServerId>("name"));
    auto url = TRY(f.required<ValidatedUrl>("url"));
    auto transport = TRY(f.optional<std::string>("transport"));
    // An absent key gives none and {} gives a present, empty map. The two differ in memory, though
    // to_json writes neither.
    auto headers = TRY(f.optional<McpHeaders>("headers"));
    const auto oauth = TRY(f.optional<bool>("oauth"));
    auto tool_policy = TRY(f.optional<ToolPolicy>("tool_policy"));
    return ManagedMcpServerWire{std::move(id),      std::move(name), std::move(url),        std::move(transport),
                                std::move(headers), oauth,           std::move(tool_policy)};
}

ManagedMcpServer ManagedMcpServer::from_wire(ManagedMcpServerWire wire) {
    // The name is copied, not moved, because it is still needed for the record's own name below. A
    // server "search" without an id gets the id "search"; an id that was given is kept.
    auto id = wire.id ? std::move(*wire.id) : wire.name;
    return ManagedMcpServer{std::move(id),           std::move(wire.name),    std::move(wire.url),
                            std::move(wire.transport), std::move(wire.headers), wire.oauth,
                            std::move(wire.tool_policy)};
}

std::expected<ManagedMcpServer, json::Error> json_read(const json::Value& v, json::Tag<ManagedMcpServer>) {
    return ManagedMcpServer::from_wire(TRY(json::read<ManagedMcpServerWire>(v)));
}

// The id is written even when it was defaulted from the name, so reading the output back finds it
// explicit.
void to_json(json::Value& out, const ManagedMcpServer& server) {
    out = json::Value::object();
    out["id"] = server.id;
    out["name"] = server.name;
    out["url"] = server.url;
    json::put_optional(out, "transport", server.transport);
    // An empty map is left out, so it reads back as none, and the record read back does not
    // compare equal to the one written. The same holds for the tool policy below.
    if (server.headers && !server.headers->empty()) out["headers"] = *server.headers;
    json::put_optional(out, "oauth", server.oauth);
    if (server.tool_policy && !server.tool_policy->empty()) {
        // A reference to the new member inside `out`, so the loop fills the policy in place.
        auto& policy = out["tool_policy"] = json::Value::object();
        for (const auto& [tool, permission] : *server.tool_policy) policy[tool.str()] = text(permission);
    }
}

void to_json(json::Value& out, const Policy& policy) {
    out = json::Value::object();
    out["effect"] = enum_text(policy.effect, kPolicyEffectTexts);
    out["action"] = enum_text(policy.action, kPolicyActionTexts);
    out["resource"] = policy.resource;
}

// Returns plain texts and no error, so a damaged element still gives a result. {"effect": "deny",
// "action": 7} gives "deny", "", "", and an element that is not an object gives three empty texts.
// A caller cannot tell a missing member from one that holds an empty text.
PolicyTexts read_policy_texts(const json::Value& element) {
    auto member = [&](const char* key) {
        if (!element.is_object()) return std::string();
        const auto it = element.find(key);
        return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return PolicyTexts{member("effect"), member("action"), member("resource")};
}

}  // namespace ostrel::sync::manifest
