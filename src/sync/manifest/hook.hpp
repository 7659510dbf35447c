// Hook and artifact entries of the manifest (reading rules: plugin.hpp). Read only.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identifiers/ids.hpp"
#include "json/strict.hpp"
#include "sync/manifest/plugin.hpp"

namespace ostrel::sync::manifest {

// The host events a hook runs on; names exact and case-sensitive.
enum class HookEvent {
    PreToolUse,
    PostToolUse,
    PostToolUseFailure,
    SessionStart,
    SessionEnd,
    UserPromptSubmit,
    Notification,
    Stop,
    SubagentStart,
    SubagentStop,
};
inline constexpr std::array<std::string_view, 10> kHookEventTexts = {
    "PreToolUse", "PostToolUse",      "PostToolUseFailure", "SessionStart",  "SessionEnd",
    "UserPromptSubmit", "Notification", "Stop",             "SubagentStart", "SubagentStop",
};

enum class HookCategory { System, Custom };
inline constexpr std::array<std::string_view, 2> kHookCategoryTexts = {"system", "custom"};

std::string_view text(HookEvent event);
std::string_view text(HookCategory category);
std::expected<HookEvent, json::Error> json_read(const json::Value& v, json::Tag<HookEvent>);
std::expected<HookCategory, json::Error> json_read(const json::Value& v, json::Tag<HookCategory>);

// One element of the manifest's "hooks" list; plugin hook selections name it by `id` (exact
// comparison). Required, in this order: "id", "name", "description", "version", "event",
// "matcher", "command", "category", "sha256". "is_async" absent is false; "timeout" absent or
// null is none; "tags" absent is empty.
struct HookEntry {
    identifiers::HookId id;
    std::string name;
    std::string description;
    std::string version;
    HookEvent event = HookEvent::PreToolUse;
    std::string matcher;
    std::string command;
    bool is_async = false;
    std::optional<std::uint32_t> timeout;
    HookCategory category = HookCategory::Custom;
    std::vector<std::string> tags;
    Sha256Digest sha256;
    friend bool operator==(const HookEntry&, const HookEntry&) = default;
};

std::expected<HookEntry, json::Error> json_read(const json::Value& v, json::Tag<HookEntry>);

// One element of the manifest's "artifacts" list. Every key but "plugins" is required, in
// this order: "id", "name", "description", "version", "mcp_tools", "content", "starred",
// "sha256".
struct ArtifactEntry {
    identifiers::LibraryArtifactId id;
    std::string name;
    std::string description;
    std::string version;
    std::vector<std::string> mcp_tools;
    std::string content;
    bool starred = false;
    Sha256Digest sha256;
    std::vector<PluginId> plugins;
    friend bool operator==(const ArtifactEntry&, const ArtifactEntry&) = default;
};

std::expected<ArtifactEntry, json::Error> json_read(const json::Value& v, json::Tag<ArtifactEntry>);

}  // namespace ostrel::sync::manifest
