// The Claude Desktop managed policy: the values the program owns under
// "SOFTWARE\Policies\Claude", rendered from the local proxy's connection, the signed desktop
// settings, the Cowork egress list, the workspace folders and the managed MCP servers; and the
// names the managed MCP policy derives from the organisation's server list.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brand.hpp"
#include "config/store/store.hpp"
#include "install/error.hpp"
#include "install/mdm/desktop_policy.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::install::mdm::policy {

// A policy value of one of three kinds; registry_text (sync.hpp) tells how each is written.
struct Json {
    json::Value value;
    friend bool operator==(const Json&, const Json&) = default;
};
struct Text {
    std::string value;
    friend bool operator==(const Text&, const Text&) = default;
};
struct Flag {
    bool value = false;
    friend bool operator==(const Flag&, const Flag&) = default;
};

struct ValueEntry {
    std::string name;
    std::variant<Json, Text, Flag> value;
    friend bool operator==(const ValueEntry&, const ValueEntry&) = default;
};

// Every value name the program considers its own in the Claude policy key: what it reads back
// and removes, a superset of what one rendering writes.
inline constexpr std::array<std::string_view, 35> kOwnedValueNames = {
    "inferenceProvider",
    "inferenceGatewayBaseUrl",
    "inferenceGatewayApiKey",
    "inferenceGatewayAuthScheme",
    "inferenceModels",
    "modelPrefer1mContext",
    "disableEssentialTelemetry",
    "disableNonessentialTelemetry",
    "disableNonessentialServices",
    "disableAutoUpdates",
    "disableDeploymentModeChooser",
    "isLocalDevMcpEnabled",
    "coworkEgressAllowedHosts",
    "allowedWorkspaceFolders",
    "inferenceCustomHeaders",
    "deploymentOrganizationUuid",
    "managedMcpServers",
    "inferenceStreamIdleTimeoutSec",
    "modelDiscoveryEnabled",
    "alwaysStartWithDefaultModel",
    "builtinToolPolicy",
    "toolSearchEnabled",
    "disableBundledSkills",
    "chatAdvancedFileAnalysisEnabled",
    "mcpToolTimeoutSec",
    "autoUpdaterEnforcementHours",
    "relaunchEnforcementHours",
    "configRecheckIntervalMinutes",
    "otlpDesktopLogLevel",
    "otlpContentCapture",
    "otlpTracesEnabled",
    "deploymentDisplayName",
    "otlpEndpoint",
    "otlpProtocol",
    "otlpAuthMode",
};

// One managed MCP server as Claude Desktop gets it. `id` is the server's route key (the slug
// of its name), so `url` ("{loopback base URL}/mcp/{id}") reaches the proxy's route.
struct ManagedMcpEntry {
    std::string id;
    std::string url;
    std::map<std::string, std::string> tool_policy;  // tool name → "allow", "blocked" or "ask"
    friend bool operator==(const ManagedMcpEntry&, const ManagedMcpEntry&) = default;
};

// What one rendering is made of, besides the signed desktop settings.
struct RenderInputs {
    std::optional<std::string> models;  // a JSON array of model ids; absent or blank: the default model
    std::string loopback_base_url;      // "http://127.0.0.1:{port}"
    std::string host_token;             // Claude Desktop's scoped token; a secret
    std::map<std::string, std::string> custom_headers;
    std::optional<std::vector<std::string>> egress_hosts;  // none: the brand's environment variable decides
    std::optional<std::string> organization_uuid;
    std::optional<std::vector<ManagedMcpEntry>> mcp_servers;  // none: no managedMcpServers value
};

// The default model list when the inputs name none.
inline constexpr std::string_view kDefaultModel = "claude-sonnet-5[1m]";

// The policy values in their fixed order: the proxy connection, the fixed switches, the signed
// desktop settings and the telemetry values (desktop_policy_render.hpp), the Cowork egress
// hosts, the workspace folders, then the custom headers, the organisation UUID and the managed
// MCP servers where there are any. Failures: ConfigJson "inferenceModels" for a model list
// that is not an array of texts; Egress for an egress list naming no host; InvalidConfig
// "deploymentOrganizationUuid" for a UUID that is not 36 characters with four hyphens; the
// signed settings' failures. No error text ever holds the host token.
std::expected<std::vector<ValueEntry>, InstallError> render_values(
    const RenderInputs& inputs, const std::optional<desktop_policy::Raw>& signed_policy,
    const platform::Environment& env = {}, const brand::Brand& brand = brand::current());

// render_values over the signed desktop policy the last sync kept (read_signed_policy), whose
// failures are passed on. The second form reads the given environment and policy hives.
std::expected<std::vector<ValueEntry>, InstallError> render_desktop_policy(const RenderInputs& inputs);
std::expected<std::vector<ValueEntry>, InstallError> render_desktop_policy(
    const RenderInputs& inputs, const platform::Environment& env, const config::store::StoreLayout& layout,
    const brand::Brand& brand = brand::current());

// {"Authorization": value}.
std::map<std::string, std::string> authorization_header(std::string_view value);

// The "allowedWorkspaceFolders" value: the brand's workspace folder (default) and its Drive
// folder when the brand has one, then the home folder.
json::Value workspace_folders(const brand::Brand& brand = brand::current());

// The hosts of a comma-separated list: each piece trimmed, empty ones dropped, "loopback" (in
// any ASCII case) read as "127.0.0.1". No host left: the text itself as the error.
std::expected<std::vector<std::string>, std::string> parse_egress_hosts(std::string_view text);

// The route key of a server name: ASCII letters lower-cased, ASCII digits and "_" kept, every
// other byte a separator; leading separators dropped, each inner run one "-", none at the end;
// "mcp-server" when nothing is left.
std::string mcp_server_slug(std::string_view name);

// The slugs of the MCP entries the program wrote into one host app's file, in writing order.
// JSON {"slugs": [...]}; also read from the one-element array [[...]].
struct Recorded {
    std::vector<std::string> slugs;
    friend bool operator==(const Recorded&, const Recorded&) = default;
};

void to_json(json::Value& out, const Recorded& recorded);
std::expected<Recorded, json::Error> json_read(const json::Value& v, json::Tag<Recorded>);

}  // namespace ostrel::install::mdm::policy
