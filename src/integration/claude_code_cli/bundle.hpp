// A plugin bundle: the copy of a staged plugin that Claude Code loads from its plugin folders,
// and the records of its hooks file ("hooks/hooks.json").
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/strict.hpp"
#include "models/host.hpp"
#include "platform/environment.hpp"
#include "sync/apply_context.hpp"
#include "sync/apply_error.hpp"
#include "sync/manifest/skill.hpp"

namespace ostrel::integration::claude_code_cli::bundle {

// A hook the host calls over HTTP. Written {"type": "http", "url", "headers",
// "allowedEnvVars" (even when empty), "timeout", "async" when set, "event" when set}.
struct HttpHook {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> allowed_env_vars;
    std::uint32_t timeout = 0;
    std::optional<bool> async;
    std::optional<std::string> event;
    friend bool operator==(const HttpHook&, const HttpHook&) = default;
};

// A hook the host runs as a shell command. Written {"type": "command", "command", "timeout"
// when set, "async" when set, "event"}.
struct CommandHook {
    std::string command;
    std::optional<std::uint32_t> timeout;
    std::optional<bool> async;
    std::string event;
    friend bool operator==(const CommandHook&, const CommandHook&) = default;
};

struct HookEntry {
    std::variant<HttpHook, CommandHook> value;
    friend bool operator==(const HookEntry&, const HookEntry&) = default;
};

// Written {"matcher", "hooks"}.
struct HookMatcher {
    std::string matcher;
    std::vector<HookEntry> hooks;
    friend bool operator==(const HookMatcher&, const HookMatcher&) = default;
};

// Written {"hooks": {event: [matcher, ...]}}, events in byte order.
struct HooksFile {
    std::map<std::string, std::vector<HookMatcher>> hooks;
    friend bool operator==(const HooksFile&, const HooksFile&) = default;
};

// Reading keeps only the keys above: a hooks file read and written again loses unknown keys.
// An entry's "type" must be "http" or "command".
std::expected<HookEntry, json::Error> json_read(const json::Value& v, json::Tag<HookEntry>);
std::expected<HookMatcher, json::Error> json_read(const json::Value& v, json::Tag<HookMatcher>);
std::expected<HooksFile, json::Error> json_read(const json::Value& v, json::Tag<HooksFile>);

void to_json(json::Value& out, const HookEntry& entry);
void to_json(json::Value& out, const HookMatcher& matcher);
void to_json(json::Value& out, const HooksFile& file);

// Copies `source` into `destination` (created with its parents). Links to missing targets are
// skipped; a link is followed only when its target lies inside `source`, and a link to a folder
// only when that folder is not being copied around it and no other link led to it yet (device
// and inode), so link cycles, links leading out of the plugin and links multiplying one folder
// copy nothing. Errors (Io):
// "create <destination>", "read dir <source>", "copy <entry> -> <target>".
std::expected<void, sync::ApplyError> mirror_tree(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination);

// Removes from `destination`/skills the skill folders (or files) named after the skills that do
// not target `host` ("_" read as "-"). A missing skills folder is fine.
std::expected<void, sync::ApplyError> remove_excluded_skills(const std::filesystem::path& destination,
                                                            std::span<const sync::manifest::SkillEntry> skills,
                                                            models::HostKind host);

// Replaces `destination` by a Claude Code copy of the staged plugin at `source`: mirrored, the
// skills kept from Claude Code removed, the standard hooks pointer dropped from its plugin.json,
// its hooks stamped for Claude Code, and ".mcp.json" naming the given managed MCP servers
// through the local proxy with the Claude Code host token. A destination that is a link is
// unlinked, never followed.
std::expected<void, sync::ApplyError> install_bundle(const sync::ApplyContext& context,
                                                    const std::filesystem::path& source,
                                                    const std::filesystem::path& destination,
                                                    std::span<const std::string> mcp_server_ids,
                                                    std::span<const sync::manifest::SkillEntry> skills,
                                                    const platform::Environment& env = {});

}  // namespace ostrel::integration::claude_code_cli::bundle
