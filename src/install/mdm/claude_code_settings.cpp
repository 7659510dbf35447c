/*
 * Cleans the program's values out of each Claude Code settings file and gives back what enrolment
 * had replaced. clean loads the standalone settings and the expected helper command once, then
 * passes each file's parsed object through clean_object, which edits it in memory and says whether
 * the file qualifies. Qualifying files are then rewritten, or deleted if nothing remains. The
 * record of replaced values is shared by all files: entries are taken from it along the way and
 * the remainder is saved after the last one.
 */
#include "install/mdm/claude_code_settings.hpp"

#include <optional>

#include <fmt/format.h>

#include "fsutil/files.hpp"
#include "identifiers/text.hpp"
#include "install/mdm/claude_code_settings/helper.hpp"
#include "install/mdm/claude_code_settings/model_picker/merge.hpp"
#include "install/mdm/claude_code_settings/skill_budget.hpp"
#include "integration/claude_code_cli.hpp"
#include "integration/claude_code_cli/permissions.hpp"
#include "integration/enrol/claude_code.hpp"
#include "json/host_object.hpp"
#include "obs/event.hpp"

namespace ostrel::install::mdm::claude_code_settings {

namespace fs = std::filesystem;
namespace enrol = integration::enrol::claude_code;
namespace permissions = integration::claude_code_cli::permissions;

namespace {

// Other env entries are not looked at, so the user's own variables stay.
constexpr const char* kRoutingKeys[] = {"ANTHROPIC_BASE_URL", "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY",
                                        "CLAUDE_CODE_ATTRIBUTION_HEADER"};

std::expected<std::string, InstallError> expected_helper(const json::Value& standalone) {
    // The recorded command wins over one built from the running executable, so files written for
    // the recorded path still match exactly after the executable has moved.
    if (const auto* helper = json::member(standalone, "apiKeyHelper"); helper && helper->is_string())
        return helper->get<std::string>();
    auto exe = enrol::current_exe();
    if (!exe) return std::unexpected(helper::resolve_error("credential helper"));
    return enrol::api_key_helper_command(*exe);
}

// Takes the program's values out of the settings object of `path`; false when the file is not
// the program's to clean.
std::expected<bool, InstallError> clean_object(json::Value& settings, const fs::path& path, const json::Value& standalone,
                                               const std::string& expected, const platform::Environment& env) {
    const auto* helper_value = json::member(settings, "apiKeyHelper");
    // Both ownership tests return before the first edit, so a false result leaves the object
    // unchanged.
    if (!helper_value || !helper_value->is_string()) return false;
    const auto& command = helper_value->get_ref<const std::string&>();
    bool stale = false;
    // A different command that is still one of the program's helpers marks the file stale: its
    // routing values may belong to another installation and need not match today's standalone
    // settings.
    if (command != expected) {
        if (!enrol::is_own_api_key_helper(command)) return false;
        stale = true;
    }
    json::remove_key(settings, "apiKeyHelper");

    const auto picked = TRY(model_picker::merge::read_recorded(env));
    // The recorded options go in as the old set with an empty new set, so they are taken out and
    // nothing replaces them.
    if (!picked.empty()) model_picker::merge::merge_into(settings, picked, {});

    const auto rules = TRY(permissions::read_record(env));
    if (!rules.empty()) {
        // The user's own rules equal to the program's stay.
        auto kept = TRY(permissions::read_kept(env));
        // The kept rules are looked up by this file's path, so a rule spared in one file is not
        // thereby spared in another.
        permissions::merge_into_settings(settings, rules, {}, kept[path.string()]);
    }

    const auto budget = TRY(skill_budget::read_recorded(env));
    if (!budget || !skill_budget::apply_budget(settings, budget, std::nullopt))
        LOG_DEBUG("ostrel::claude-code-settings", "skill listing budget left in place: not the value the ostrel wrote");

    if (const auto env_it = settings.find("env"); env_it != settings.end() && env_it->is_object()) {
        auto& entries = *env_it;
        const auto* standalone_env = json::member(standalone, "env");
        for (const auto* key : kRoutingKeys) {
            const auto* value = json::member(entries, key);
            if (!value) continue;
            const auto* ours = standalone_env ? json::member(*standalone_env, key) : nullptr;
            // In a file that is not stale, a base URL the user has changed differs from the
            // standalone one and stays; with no standalone env, ours is null and every routing key
            // stays. A stale file loses all three.
            if (stale || (ours && json::same_content(*value, *ours))) json::remove_key(entries, key);
        }
        // An empty env left behind would keep the object from becoming empty, and clean would then
        // rewrite the file instead of removing it.
        if (entries.empty()) json::remove_key(settings, "env");
    }
    return true;
}

}  // namespace

std::expected<std::vector<std::string>, InstallError> clean(const platform::Environment& env,
                                                            const fs::path& managed_dir) {
    const auto standalone_path = helper::standalone_settings_path(env);
    if (!standalone_path) return std::unexpected(helper::resolve_error("standalone settings"));
    const auto standalone = TRY(enrol::read_settings_object(*standalone_path));
    const auto expected = TRY(expected_helper(standalone));

    const auto record = enrol::replaced_record_path(env);
    // Without a known record path an empty object stands in, so nothing is restored and the save
    // at the end is skipped.
    auto replaced = record ? TRY(enrol::read_replaced(*record)) : json::Value::object();
    std::vector<std::string> lines;
    for (const auto& path : integration::claude_code_cli::settings_paths(std::nullopt, env, managed_dir)) {
        auto settings = TRY(permissions::read_json_file(path));
        // Skipping happens before take_replaced, so the values recorded for a file that does not
        // qualify stay in the record.
        if (!settings || !TRY(clean_object(*settings, path, standalone, expected, env))) continue;
        // What enrolment replaced of the user's own comes back.
        integration::reapply::put_back_replaced(*settings, integration::reapply::take_replaced(replaced, path.string()));
        // Tested after the user's values are back: a file that held just the helper becomes {} and
        // is removed, but one restored value is enough to keep it.
        if (!settings->empty()) {
            const auto bytes = TRY(helper::to_json_bytes(*settings, path));
            TRY(helper::write_verified(path, bytes));
            lines.push_back(fmt::format("cleaned: {} (ostrel keys)", path.string()));
        } else {
            if (auto removed = fsutil::remove_file_if_exists(path); !removed)
                return std::unexpected(helper::io_error("remove", path, std::move(removed.error())));
            lines.push_back(fmt::format("removed: {}", path.string()));
        }
    }
    // Saved once, after the loop, so a failure on any file returns with the record on disk as it
    // was.
    if (record)
        if (auto written = integration::reapply::write_replaced(*record, replaced); !written)
            return std::unexpected(helper::io_error("write", *record, std::move(written.error())));
    return lines;
}

}  // namespace ostrel::install::mdm::claude_code_settings
