/*
 * Sets or clears one budget value in the `env` object of a settings file and keeps a record of the
 * value set. largest_limit picks the budget, read_recorded gives the value of an earlier run, and
 * write_budget passes such values to apply_budget and saves the file when that returns true.
 * write_budget does not touch the record, so its caller has to read the record beforehand and
 * write or remove it separately.
 */
#include "install/mdm/claude_code_settings/skill_budget.hpp"

#include <charconv>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "identifiers/text.hpp"
#include "install/mdm/claude_code_settings/helper.hpp"
#include "integration/claude_code_cli/permissions.hpp"
#include "json/host_object.hpp"

namespace ostrel::install::mdm::claude_code_settings::skill_budget {

namespace fs = std::filesystem;

std::expected<RecordedBudget, json::Error> json_read(const json::Value& v, json::Tag<RecordedBudget>) {
    const auto fields = TRY(json::Fields::open(v, "RecordedBudget"));
    auto value = TRY(fields.required<std::string>("value"));
    return RecordedBudget{std::move(value)};
}

void to_json(json::Value& out, const RecordedBudget& record) { out = json::Value{{"value", record.value}}; }

std::optional<std::uint32_t> largest_limit(const std::vector<ostrel::sync::manifest::ManifestMarketplace>& marketplaces) {
    std::optional<std::uint32_t> largest;
    for (const auto& marketplace : marketplaces) {
        if (!marketplace.claude_code || !marketplace.claude_code->skill_listing_budget_chars) continue;
        const auto limit = *marketplace.claude_code->skill_listing_budget_chars;
        if (!largest || limit > *largest) largest = limit;
    }
    // The maximum is 0 only when no marketplace sets a higher limit, so one test after the loop is
    // enough. An unset `largest` does not equal 0 and is returned as none below.
    if (largest == 0u) return std::nullopt;
    return largest;
}

std::optional<fs::path> record_path(const platform::Environment& env) {
    auto dir = basedirs::metadata_dir(env);
    if (!dir) return std::nullopt;
    return *dir / "claude-code-skill-budget.json";
}

namespace {

// Turns an unknown metadata folder into an error for the functions that read, write or remove the
// record.
std::expected<fs::path, InstallError> resolved_record_path(const platform::Environment& env) {
    auto path = record_path(env);
    if (!path) return std::unexpected(helper::resolve_error("the ostrel metadata directory"));
    return std::move(*path);
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "500" reads as 500, while "+500", " 500", "500x" and an empty
    // text give none. So does a number too large for 64 bits.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::expected<std::optional<std::string>, InstallError> read_recorded(const platform::Environment& env) {
    const auto path = TRY(resolved_record_path(env));
    const auto text = TRY(helper::read_text(path));
    if (identifiers::is_blank(text)) return std::nullopt;
    auto record = json::read_text<RecordedBudget>(text);
    if (!record) return std::unexpected(InstallError{InstallError::Json{path, std::move(record.error())}});
    return std::move(record->value);
}

std::expected<void, InstallError> write_record(const std::string& value, const platform::Environment& env) {
    const auto path = TRY(resolved_record_path(env));
    return helper::write_verified(path, json::host_file_text(json::Value(RecordedBudget{value})));
}

std::expected<void, InstallError> remove_record(const platform::Environment& env) {
    const auto path = TRY(resolved_record_path(env));
    auto removed = fsutil::remove_file_if_exists(path);
    if (!removed) return std::unexpected(helper::io_error("remove", path, std::move(removed.error())));
    return {};
}

bool apply_budget(json::Value& settings, const std::optional<std::string>& recorded,
                  std::optional<std::uint32_t> budget) {
    const auto env = settings.find("env");
    // Applies to both modes. The assignment at the end relies on `env` being an object or absent
    // by then.
    if (env != settings.end() && !env->is_object()) return false;
    // Stays empty when the entry is missing or not a string. A number such as 9000 without quotes
    // is therefore overwritten in set mode and left alone in clear mode.
    std::optional<std::string> current;
    if (env != settings.end())
        if (const auto entry = env->find(kBudgetKey); entry != env->end() && entry->is_string())
            current = entry->get<std::string>();

    if (!budget) {
        // The texts are compared, not the numbers, so "08000" does not match a recorded "8000".
        // Without a record no entry matches, and nothing is removed.
        if (!current || current != recorded) return false;
        auto& object = *env;
        json::remove_key(object, kBudgetKey);
        if (object.empty()) json::remove_key(settings, "env");
        return true;
    }
    // With a budget of 8000 and "6000" recorded, an entry of "9000" stays, while "5000" or "abc"
    // is replaced. An entry equal to the record skips this test, so the program can also lower its
    // own value: a recorded "9000" becomes "8000".
    if (current && current != recorded)
        if (const auto value = decimal(*current); value && *value >= *budget) return false;
    // Creates `env` when it is absent. The number is stored as text, the form in which the entry
    // is read back and compared with the record.
    settings["env"][kBudgetKey] = std::to_string(*budget);
    return true;
}

std::expected<std::optional<std::string>, InstallError> write_budget(const fs::path& path,
                                                                     const std::optional<std::string>& recorded,
                                                                     std::optional<std::uint32_t> budget,
                                                                     bool require_helper) {
    auto settings = TRY(integration::claude_code_cli::permissions::read_json_file(path));
    if (!settings) return std::nullopt;
    if (require_helper && !settings->contains("apiKeyHelper")) return std::nullopt;
    if (!apply_budget(*settings, recorded, budget)) return std::nullopt;
    const auto bytes = TRY(helper::to_json_bytes(*settings, path));
    TRY(helper::write_verified(path, bytes));
    return fmt::format("wrote: {} ({})", path.string(), kBudgetKey);
}

}  // namespace ostrel::install::mdm::claude_code_settings::skill_budget
