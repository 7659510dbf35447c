#include "integration/claude_code_cli/permissions.hpp"

#include <algorithm>

#include "basedirs.hpp"
#include "identifiers/text.hpp"
#include "install/mdm/claude_code_settings/helper.hpp"
#include "json/host_object.hpp"

namespace ostrel::integration::claude_code_cli::permissions {

namespace fs = std::filesystem;
namespace helper = install::mdm::claude_code_settings::helper;
using install::InstallError;

std::expected<PermissionRules, json::Error> json_read(const json::Value& v, json::Tag<PermissionRules>) {
    const auto fields = TRY(json::Fields::open(v, "PermissionRules"));
    auto allow = TRY(fields.required<std::vector<std::string>>("allow"));
    auto deny = TRY(fields.required<std::vector<std::string>>("deny"));
    return PermissionRules{std::move(allow), std::move(deny)};
}

void to_json(json::Value& out, const PermissionRules& rules) {
    out = json::Value::object();
    out["allow"] = rules.allow;
    out["deny"] = rules.deny;
}

PermissionRules mcp_tool_rules(std::span<const sync::manifest::ManagedMcpServerWire> servers,
                               const std::map<std::string, std::vector<std::string>>& plugin_mcp_servers) {
    using sync::manifest::ToolPermission;
    PermissionRules rules;
    for (const auto& server : servers) {
        if (!server.tool_policy) continue;
        const std::string id = server.id.value_or(server.name).str();
        std::vector<std::string> prefixes{"mcp__" + id};
        for (const auto& [plugin, assigned] : plugin_mcp_servers)
            if (std::ranges::find(assigned, id) != assigned.end()) prefixes.push_back("mcp__plugin_" + plugin + "_" + id);
        const auto whole = std::ranges::find_if(*server.tool_policy,
                                                [](const auto& entry) { return entry.first.str() == "*"; });
        const bool whole_denied = whole != server.tool_policy->end() && whole->second == ToolPermission::Deny;
        for (const auto& [tool, permission] : *server.tool_policy) {
            if (permission == ToolPermission::Prompt) continue;
            if (permission == ToolPermission::Allow && whole_denied) continue;
            auto& list = permission == ToolPermission::Allow ? rules.allow : rules.deny;
            for (const auto& prefix : prefixes) list.push_back(tool.str() == "*" ? prefix : prefix + "__" + tool.str());
        }
    }
    for (auto* list : {&rules.allow, &rules.deny}) {
        std::ranges::sort(*list);
        const auto repeated = std::ranges::unique(*list);
        list->erase(repeated.begin(), repeated.end());
    }
    return rules;
}

std::optional<fs::path> record_path(const platform::Environment& env) {
    auto dir = basedirs::metadata_dir(env);
    if (!dir) return std::nullopt;
    return *dir / "claude-code-permissions.json";
}

std::expected<PermissionRules, InstallError> read_record(const platform::Environment& env) {
    const auto path = record_path(env);
    if (!path) return PermissionRules{};
    const auto text = TRY(helper::read_text(*path));
    if (identifiers::is_blank(text)) return PermissionRules{};
    auto rules = json::read_text<PermissionRules>(text);
    if (!rules) return std::unexpected(InstallError{InstallError::Json{*path, std::move(rules.error())}});
    return std::move(*rules);
}

std::expected<std::optional<json::Value>, InstallError> read_json_file(const fs::path& path) {
    const auto text = TRY(helper::read_text(path));
    if (identifiers::is_blank(text)) return std::nullopt;
    auto parsed = json::parse(text, json::kLastWinsEverywhere);
    if (!parsed) return std::unexpected(InstallError{InstallError::Json{path, std::move(parsed.error())}});
    if (!parsed->is_object())
        return std::unexpected(InstallError{InstallError::Json{path, json::invalid_type(*parsed, "a JSON object")}});
    return std::move(*parsed);
}

namespace {

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::ranges::find(list, text) != list.end();
}

// One of "allow" and "deny": a changed list keeps its place, an emptied one goes.
void merge_list(json::Value& permissions, const char* key, const std::vector<std::string>& previous,
                const std::vector<std::string>& next) {
    json::Value list = json::Value::array();
    if (const auto current = permissions.find(key); current != permissions.end() && current->is_array()) {
        for (const auto& entry : *current) {
            const bool ours = entry.is_string() && (contains(previous, entry.get_ref<const std::string&>()) ||
                                                    contains(next, entry.get_ref<const std::string&>()));
            if (!ours) list.push_back(entry);
        }
    } else if (current != permissions.end()) {
        // A member that is not a list is someone else's shape: left as it is.
        return;
    }
    for (const auto& rule : next) list.push_back(rule);
    if (list.empty()) json::remove_key(permissions, key);
    else permissions[key] = std::move(list);
}

}  // namespace

bool merge_into_settings(json::Value& settings, const PermissionRules& previous, const PermissionRules& next) {
    const auto current = settings.find("permissions");
    const bool present = current != settings.end();
    // A value of another shape is someone else's; it gives way only to rules to be written.
    if (present && !current->is_object() && next.empty()) return false;
    json::Value permissions = present && current->is_object() ? *current : json::Value::object();
    merge_list(permissions, "allow", previous.allow, next.allow);
    merge_list(permissions, "deny", previous.deny, next.deny);
    if (permissions.empty()) {
        if (!present) return false;
        json::remove_key(settings, "permissions");
        return true;
    }
    if (present && json::same_content(*current, permissions)) return false;
    settings["permissions"] = std::move(permissions);
    return true;
}

}  // namespace ostrel::integration::claude_code_cli::permissions
