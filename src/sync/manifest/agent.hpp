// Agent entries of the manifest (reading rules: plugin.hpp). Read only.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identifiers/ids.hpp"
#include "json/strict.hpp"

namespace ostrel::sync::manifest {

enum class ComponentSource { Instance, Explicit };
inline constexpr std::array<std::string_view, 2> kComponentSourceTexts = {"instance", "explicit"};

enum class ComponentFilter { Enabled };
inline constexpr std::array<std::string_view, 1> kComponentFilterTexts = {"enabled"};

std::expected<ComponentSource, json::Error> json_read(const json::Value& v, json::Tag<ComponentSource>);
std::expected<ComponentFilter, json::Error> json_read(const json::Value& v, json::Tag<ComponentFilter>);

// Which MCP servers or skills an agent takes. Every key optional: source "explicit", no
// filter ("filter": null too), empty lists. What the values select is the host side's call.
struct PluginComponentRef {
    ComponentSource source = ComponentSource::Explicit;
    std::optional<ComponentFilter> filter;
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    friend bool operator==(const PluginComponentRef&, const PluginComponentRef&) = default;
};

std::expected<PluginComponentRef, json::Error> json_read(const json::Value& v, json::Tag<PluginComponentRef>);

// One element of the manifest's "agents" list. Required, in this order: "id" (any text),
// "name", "display_name", "description", "version", "endpoint", "enabled", "is_default",
// "is_primary". "provider", "model", "system_prompt" absent or null are none; "mcp_servers"
// and "skills" absent are the default selection (null fails); "tags" absent is empty.
struct AgentEntry {
    std::string id;
    identifiers::AgentName name;
    std::string display_name;
    std::string description;
    std::string version;
    std::string endpoint;
    bool enabled = false;
    bool is_default = false;
    bool is_primary = false;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    PluginComponentRef mcp_servers;
    PluginComponentRef skills;
    std::vector<std::string> tags;
    std::optional<std::string> system_prompt;
    friend bool operator==(const AgentEntry&, const AgentEntry&) = default;
};

std::expected<AgentEntry, json::Error> json_read(const json::Value& v, json::Tag<AgentEntry>);

}  // namespace ostrel::sync::manifest
