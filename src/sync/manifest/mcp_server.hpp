// Managed MCP servers (the manifest's "managed_mcp_servers" and the registry cache
// "mcp-servers.json" hold the same form) and the access-rule record of the OpenCode
// configuration. Reading rules: plugin.hpp.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "identifiers/ids.hpp"
#include "identifiers/url.hpp"
#include "json/strict.hpp"

namespace ostrel::sync::manifest {

using identifiers::McpServerId;
using identifiers::McpToolName;
using identifiers::ValidatedUrl;

// A repeated key in a server's "headers" or "tool_policy" keeps its last value: documents
// that hold managed servers are parsed with json::ParseOptions{kMcpServerLastWinsMaps}.
inline constexpr std::array<std::string_view, 2> kMcpServerLastWinsMaps = {"headers", "tool_policy"};

enum class ToolPermission { Allow, Deny, Prompt };
inline constexpr std::array<std::string_view, 3> kToolPermissionTexts = {"allow", "deny", "prompt"};

std::string_view text(ToolPermission permission);
std::expected<ToolPermission, json::Error> json_read(const json::Value& v, json::Tag<ToolPermission>);
void to_json(json::Value& out, ToolPermission permission);

// Maps ordered by key bytes; an empty object is a present, empty map.
using McpHeaders = std::map<std::string, std::string>;
using ToolPolicy = std::map<McpToolName, ToolPermission>;

// A server as published. Required: "name", then "url"; every other key absent or null is none.
struct ManagedMcpServerWire {
    std::optional<McpServerId> id;
    McpServerId name;
    ValidatedUrl url;
    std::optional<std::string> transport;
    std::optional<McpHeaders> headers;
    std::optional<bool> oauth;
    std::optional<ToolPolicy> tool_policy;
    friend bool operator==(const ManagedMcpServerWire&, const ManagedMcpServerWire&) = default;
};

std::expected<ManagedMcpServerWire, json::Error> json_read(const json::Value& v, json::Tag<ManagedMcpServerWire>);

// The record the program works with: the wire form with "id" defaulted from "name".
struct ManagedMcpServer {
    McpServerId id;
    McpServerId name;
    ValidatedUrl url;
    std::optional<std::string> transport;
    std::optional<McpHeaders> headers;
    std::optional<bool> oauth;
    std::optional<ToolPolicy> tool_policy;

    static ManagedMcpServer from_wire(ManagedMcpServerWire wire);
    friend bool operator==(const ManagedMcpServer&, const ManagedMcpServer&) = default;
};

// Reads the wire form and makes the working record.
std::expected<ManagedMcpServer, json::Error> json_read(const json::Value& v, json::Tag<ManagedMcpServer>);
// "id", "name", "url", then "transport" and "oauth" when set, "headers" and "tool_policy" when
// not empty.
void to_json(json::Value& out, const ManagedMcpServer& server);

enum class PolicyEffect { Allow, Deny };
inline constexpr std::array<std::string_view, 2> kPolicyEffectTexts = {"allow", "deny"};

enum class PolicyAction { ToolUse, ProviderUse, IntegrationUse };
inline constexpr std::array<std::string_view, 3> kPolicyActionTexts = {"tool.use", "provider.use", "integration.use"};

// One access rule of the OpenCode configuration's "policies" list: `resource` is the tool,
// provider or integration it is about. Written "effect", "action", "resource".
struct Policy {
    PolicyEffect effect = PolicyEffect::Deny;
    PolicyAction action = PolicyAction::ToolUse;
    std::string resource;
    friend bool operator==(const Policy&, const Policy&) = default;
};

void to_json(json::Value& out, const Policy& policy);

// A policy as found in a configuration read back: each member's text, "" when it is absent
// or not a string. Nothing is validated.
struct PolicyTexts {
    std::string effect;
    std::string action;
    std::string resource;
    friend bool operator==(const PolicyTexts&, const PolicyTexts&) = default;
};

PolicyTexts read_policy_texts(const json::Value& element);

}  // namespace ostrel::sync::manifest
