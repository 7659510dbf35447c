// The hook file of a plugin bundle ("hooks/hooks.json"): the records and their one JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/strict.hpp"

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

void to_json(json::Value& out, const HookEntry& entry);
void to_json(json::Value& out, const HookMatcher& matcher);
void to_json(json::Value& out, const HooksFile& file);

}  // namespace ostrel::integration::claude_code_cli::bundle
