#include "integration/claude_code_cli/bundle.hpp"

namespace ostrel::integration::claude_code_cli::bundle {

namespace {

json::Value http_json(const HttpHook& hook) {
    json::Value out = json::Value::object();
    out["type"] = "http";
    out["url"] = hook.url;
    json::Value headers = json::Value::object();
    for (const auto& [name, value] : hook.headers) headers[name] = value;
    out["headers"] = std::move(headers);
    out["allowedEnvVars"] = hook.allowed_env_vars;
    out["timeout"] = hook.timeout;
    if (hook.async) out["async"] = *hook.async;
    if (hook.event) out["event"] = *hook.event;
    return out;
}

json::Value command_json(const CommandHook& hook) {
    json::Value out = json::Value::object();
    out["type"] = "command";
    out["command"] = hook.command;
    if (hook.timeout) out["timeout"] = *hook.timeout;
    if (hook.async) out["async"] = *hook.async;
    out["event"] = hook.event;
    return out;
}

}  // namespace

void to_json(json::Value& out, const HookEntry& entry) {
    if (const auto* http = std::get_if<HttpHook>(&entry.value)) out = http_json(*http);
    else out = command_json(std::get<CommandHook>(entry.value));
}

void to_json(json::Value& out, const HookMatcher& matcher) {
    out = json::Value::object();
    out["matcher"] = matcher.matcher;
    json::Value hooks = json::Value::array();
    for (const auto& entry : matcher.hooks) {
        json::Value one;
        to_json(one, entry);
        hooks.push_back(std::move(one));
    }
    out["hooks"] = std::move(hooks);
}

void to_json(json::Value& out, const HooksFile& file) {
    json::Value events = json::Value::object();
    for (const auto& [event, matchers] : file.hooks) {
        json::Value list = json::Value::array();
        for (const auto& matcher : matchers) {
            json::Value one;
            to_json(one, matcher);
            list.push_back(std::move(one));
        }
        events[event] = std::move(list);
    }
    out = json::Value::object();
    out["hooks"] = std::move(events);
}

}  // namespace ostrel::integration::claude_code_cli::bundle
