/*
 * Turns the tool policies of managed MCP servers into allow and deny rules and merges them into
 * settings files that also hold other people's entries. apply_permissions reads the previous run's
 * rules and the kept user rules, passes each settings file through merge_file, merge_into_settings
 * and merge_list, and then saves the kept rules and, last, the new record. Those two saved files
 * are what lets a later run tell the program's rules from the user's. apply_skill_budget follows a
 * separate path over the same two settings files, with a record of its own. Failures travel as
 * std::expected, and TRY hands the first one to the caller.
 */
#include "integration/claude_code_cli/permissions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "identifiers/text.hpp"
#include "install/mdm/claude_code_settings/helper.hpp"
#include "install/mdm/claude_code_settings/skill_budget.hpp"
#include "json/host_object.hpp"
#include "obs/event.hpp"

namespace ostrel::integration::claude_code_cli::permissions {

namespace fs = std::filesystem;
namespace helper = install::mdm::claude_code_settings::helper;
namespace skill_budget = install::mdm::claude_code_settings::skill_budget;
using install::InstallError;

namespace {

constexpr std::string_view kTarget = "ostrel::claude-code-cli";

// Lets a lookup that answers with an optional take part in a TRY chain: an empty one becomes a
// resolve error carrying `what`, the caller's words for the path that could not be found.
template <class T>
std::expected<T, InstallError> resolved(std::optional<T> value, std::string what) {
    if (!value) return std::unexpected(helper::resolve_error(std::move(what)));
    return std::move(*value);
}

// The two settings files of this program: the standalone one, then the settings target.
struct ManagedFiles {
    fs::path standalone;
    fs::path target;
};

// Both paths resolve or neither is returned, so apply_skill_budget fails before it touches the
// first file when the second is unknown. apply_permissions does not use this: it resolves the
// target only after the standalone file has been merged.
std::expected<ManagedFiles, InstallError> managed_files(const Surroundings& where) {
    auto standalone =
        TRY(resolved(helper::standalone_settings_path(where.env), "the user's config directory"));
    auto target = TRY(resolved(helper::settings_target(where.env, where.managed_dir), "the managed settings path"));
    return ManagedFiles{std::move(standalone), std::move(target)};
}

}  // namespace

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

// For example, id "git", assigned to plugin "dev", with "*" denied, "push" allowed and "log"
// denied gives the prefixes "mcp__git" and "mcp__plugin_dev_git". Deny becomes "mcp__git",
// "mcp__git__log", "mcp__plugin_dev_git", "mcp__plugin_dev_git__log", and allow stays empty
// because the denied "*" swallows "push".
PermissionRules mcp_tool_rules(std::span<const sync::manifest::ManagedMcpServerWire> servers,
                               const std::map<std::string, std::vector<std::string>>& plugin_mcp_servers) {
    using sync::manifest::ToolPermission;
    PermissionRules rules;
    for (const auto& server : servers) {
        if (!server.tool_policy) continue;
        // The name stands in only when there is no id. The same text is looked up in the plugin
        // assignments, so these must list a server by its id where it has one.
        const std::string id = server.id.value_or(server.name).str();
        std::vector<std::string> prefixes{"mcp__" + id};
        for (const auto& [plugin, assigned] : plugin_mcp_servers)
            if (std::ranges::find(assigned, id) != assigned.end()) prefixes.push_back("mcp__plugin_" + plugin + "_" + id);
        // The "*" entry is found before the loop because a denied one cancels the allows of single
        // tools, wherever it stands among the entries.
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
    // Sorting comes first because unique only drops neighbours that are equal. Repeats arise when,
    // say, two servers share an id and a tool.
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

namespace {

// A record of the metadata folder: an unresolvable path, a missing or blank file give an empty one.
template <class T>
std::expected<T, InstallError> read_metadata_record(const std::optional<fs::path>& path) {
    if (!path) return T{};
    const auto text = TRY(helper::read_text(*path));
    if (identifiers::is_blank(text)) return T{};
    auto record = json::read_text<T>(text);
    if (!record) return std::unexpected(InstallError{InstallError::Json{*path, std::move(record.error())}});
    return std::move(*record);
}

}  // namespace

std::expected<PermissionRules, InstallError> read_record(const platform::Environment& env) {
    return read_metadata_record<PermissionRules>(record_path(env));
}

std::optional<fs::path> kept_path(const platform::Environment& env) {
    auto dir = basedirs::metadata_dir(env);
    if (!dir) return std::nullopt;
    return *dir / "claude-code-permissions-kept.json";
}

std::expected<KeptRules, InstallError> read_kept(const platform::Environment& env) {
    return read_metadata_record<KeptRules>(kept_path(env));
}

std::expected<std::optional<json::Value>, InstallError> read_json_file(const fs::path& path) {
    const auto whole = TRY(helper::read_text(path));
    // One leading byte-order mark is no content, as for every host settings reader.
    std::string_view text = whole;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Blank text is told apart from broken JSON: merge_file takes none as a file to leave alone,
    // while a parse failure stops the whole run.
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

// One of "allow" and "deny": the list is rebuilt at the end of `permissions`, an emptied one goes.
void merge_list(json::Value& permissions, const char* key, const std::vector<std::string>& previous,
                const std::vector<std::string>& next, std::vector<std::string>& theirs) {
    // Take a list [A, B, C] with previous [B], next [C, D] and no `theirs`. A stays, B goes, C
    // stays as the user's and D is appended, giving [A, C, D] with `theirs` [C]. A later run with
    // previous [C, D] and an empty next drops D but keeps C, because `theirs` still names it.
    json::Value list = json::Value::array();
    std::vector<std::string> users;
    if (const auto current = permissions.find(key); current != permissions.end() && current->is_array()) {
        for (const auto& entry : *current) {
            if (!entry.is_string()) {
                list.push_back(entry);
                continue;
            }
            const auto& rule = entry.get_ref<const std::string&>();
            // `theirs` has to be asked as well as `previous`: once recorded, a user's rule that
            // the program also wanted is named in both, and `previous` alone would take it out.
            if (!contains(theirs, rule) && contains(previous, rule)) continue;
            list.push_back(entry);
            // A rule the user wrote twice keeps both entries in the list but is noted once.
            if (contains(next, rule) && !contains(users, rule)) users.push_back(rule);
        }
    } else if (current != permissions.end()) {
        // A member that is not a list is someone else's shape: left as it is.
        return;
    }
    // The program's own earlier rules were dropped in the loop, so those still wanted come back
    // here, behind everything that was kept.
    for (const auto& rule : next)
        if (!contains(users, rule)) list.push_back(rule);
    // Replaced only now, since the loop still needed the old contents to decide what belongs to
    // the user.
    theirs = std::move(users);
    // The key goes in either case, so an empty list leaves nothing behind. `current` pointed at
    // this member and must not be used after this line.
    json::remove_key(permissions, key);
    if (!list.empty()) permissions[key] = std::move(list);
}

}  // namespace

bool merge_into_settings(json::Value& settings, const PermissionRules& previous, const PermissionRules& next,
                         PermissionRules& theirs) {
    const auto current = settings.find("permissions");
    const bool present = current != settings.end();
    // A value of another shape is someone else's; it gives way only to rules to be written.
    if (present && !current->is_object() && next.empty()) return false;
    // The merge works on a copy, so the original is still there for the comparison below. A
    // missing member, or one that is not an object, starts from an empty object.
    json::Value permissions = present && current->is_object() ? *current : json::Value::object();
    merge_list(permissions, "allow", previous.allow, next.allow, theirs.allow);
    merge_list(permissions, "deny", previous.deny, next.deny, theirs.deny);
    // Nothing is left to hold. If the member was absent that is no change, but an empty object
    // that was already there is removed and counts as one.
    if (permissions.empty()) {
        if (!present) return false;
        json::remove_key(settings, "permissions");
        return true;
    }
    // `settings` has not been modified up to here, which keeps `current` valid. Equal content
    // returns false, and this spares merge_file a rewrite.
    if (present && json::same_content(*current, permissions)) return false;
    settings["permissions"] = std::move(permissions);
    return true;
}

namespace {

// Merges the rules into one settings file; true when it counts as managed. A changed file is
// written and gives its line.
std::expected<bool, InstallError> merge_file(const fs::path& path, bool require_helper, const PermissionRules& previous,
                                             const PermissionRules& next, KeptRules& kept,
                                             std::vector<std::string>& lines) {
    auto settings = TRY(read_json_file(path));
    // A missing or blank file is not created. Leaving before `kept` is touched means the user's
    // rules noted for this file survive a run in which it does not count as managed.
    if (!settings || (require_helper && !settings->contains("apiKeyHelper"))) return false;
    // The lookup adds an empty entry for a path not seen before. It is erased again below when no
    // user rules remain, because apply_permissions deletes the kept file only when the whole map
    // is empty.
    auto theirs = kept[path.string()];
    const bool changed = merge_into_settings(*settings, previous, next, theirs);
    if (theirs.empty()) kept.erase(path.string());
    else kept[path.string()] = std::move(theirs);
    // An unchanged file is still a managed one, so the caller does not report the rules as having
    // no place.
    if (!changed) return true;
    const auto bytes = TRY(helper::to_json_bytes(*settings, path));
    TRY(helper::write_verified(path, bytes));
    lines.push_back(fmt::format("wrote: {} (permissions, {} allow / {} deny)", path.string(), next.allow.size(),
                                next.deny.size()));
    return true;
}

}  // namespace

std::expected<PermissionsOutcome, InstallError> apply_permissions(const PermissionRules& rules,
                                                                 const Surroundings& where) {
    // This record and the kept rules are both read before the first merge, so an unreadable one
    // stops the run with the settings files untouched.
    const auto previous = TRY(read_record(where.env));
    const auto standalone =
        TRY(resolved(helper::standalone_settings_path(where.env), "the user's config directory"));
    auto kept = TRY(read_kept(where.env));
    std::vector<std::string> lines;
    const bool standalone_managed = TRY(merge_file(standalone, false, previous, rules, kept, lines));
    const auto target = TRY(resolved(helper::settings_target(where.env, where.managed_dir), "the managed settings path"));
    const bool target_managed = TRY(merge_file(target, true, previous, rules, kept, lines));
    const auto kept_record = TRY(resolved(kept_path(where.env), "the ostrel metadata directory"));
    if (!kept.empty()) {
        TRY(helper::write_verified(kept_record, json::host_file_text(json::Value(kept))));
    } else if (auto removed = fsutil::remove_file_if_exists(kept_record); !removed) {
        return std::unexpected(helper::io_error("remove", kept_record, std::move(removed.error())));
    }
    const auto record = TRY(resolved(record_path(where.env), "the ostrel metadata directory"));
    TRY(helper::write_verified(record, json::host_file_text(json::Value(rules))));
    // With no rules to place, the lack of a managed file is no problem and counts as applied, with
    // no lines.
    if (standalone_managed || target_managed || rules.empty()) return PermissionsApplied{std::move(lines)};
    return PermissionsNotApplied{target, rules.allow.size() + rules.deny.size()};
}

std::expected<void, sync::ApplyError> apply_skill_budget(std::optional<std::uint32_t> budget,
                                                         const Surroundings& where) {
    // The work sits in a lambda so that TRY leaves only the lambda, and each failure inside is
    // wrapped once below under the same step name.
    const auto applied = [&]() -> std::expected<std::vector<std::string>, InstallError> {
        // Read once, before anything is written, so both files are judged against the same earlier
        // budget.
        const auto recorded = TRY(skill_budget::read_recorded(where.env));
        const auto files = TRY(managed_files(where));
        std::vector<std::string> lines;
        if (auto line = TRY(skill_budget::write_budget(files.standalone, recorded, budget, false)))
            lines.push_back(std::move(*line));
        if (auto line = TRY(skill_budget::write_budget(files.target, recorded, budget, true)))
            lines.push_back(std::move(*line));
        // The record changes only after both files went through; a failure in either leaves the
        // old value recorded for the next run.
        if (budget) TRY(skill_budget::write_record(std::to_string(*budget), where.env));
        else TRY(skill_budget::remove_record(where.env));
        return lines;
    }();
    if (!applied)
        return std::unexpected(sync::ApplyError{sync::ApplyError::Step{"claude code skill listing budget", applied.error().text()}});
    // Lines are logged only when every step succeeded. If the second file fails, the first one's
    // line is not logged.
    for (const auto& line : *applied) LOG_INFO(kTarget, "skill listing budget", {"detail", line});
    return {};
}

}  // namespace ostrel::integration::claude_code_cli::permissions
