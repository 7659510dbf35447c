// The skill listing budget Claude Code gets through `env`.`SLASH_COMMAND_TOOL_CHAR_BUDGET`,
// and its record, so that only the value the program wrote is ever replaced or taken back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "install/error.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"
#include "sync/manifest/marketplace.hpp"

namespace ostrel::install::mdm::claude_code_settings::skill_budget {

inline constexpr char kBudgetKey[] = "SLASH_COMMAND_TOOL_CHAR_BUDGET";

// "claude-code-skill-budget.json": {"value": the budget last written, as decimal text}.
struct RecordedBudget {
    std::string value;
    friend bool operator==(const RecordedBudget&, const RecordedBudget&) = default;
};

std::expected<RecordedBudget, json::Error> json_read(const json::Value& v, json::Tag<RecordedBudget>);
void to_json(json::Value& out, const RecordedBudget& record);

// The largest `claude_code`.`skill_listing_budget_chars` of the marketplaces; none when none
// sets one above zero.
std::optional<std::uint32_t> largest_limit(const std::vector<ostrel::sync::manifest::ManifestMarketplace>& marketplaces);

// The record in the metadata folder; none when that is unknown.
std::optional<std::filesystem::path> record_path(const platform::Environment& env = {});

// The recorded value; none when the record is missing or blank. A record that does not read
// is Json with the path; an unresolvable record path is Resolve "the ostrel metadata directory".
std::expected<std::optional<std::string>, InstallError> read_recorded(const platform::Environment& env = {});

// Writes {"value": `value`} as the record.
std::expected<void, InstallError> write_record(const std::string& value, const platform::Environment& env = {});

// Deletes the record; a missing one is fine, another failure is Io "remove".
std::expected<void, InstallError> remove_record(const platform::Environment& env = {});

// Set mode when `budget` holds a value, clear mode otherwise. Set: the entry becomes the
// budget unless it holds a value that is not `recorded` and reads as a number at least as
// large. Clear: the entry goes only when it equals `recorded`, and `env` with it when left
// empty. An `env` that is not an object is never touched. True when the object changed.
bool apply_budget(json::Value& settings, const std::optional<std::string>& recorded,
                  std::optional<std::uint32_t> budget);

// apply_budget on one file (missing or blank: nothing to do; with `require_helper`, a file
// without `apiKeyHelper` is left alone too); a changed file is written and gives
// "wrote: {path} (SLASH_COMMAND_TOOL_CHAR_BUDGET)".
std::expected<std::optional<std::string>, InstallError> write_budget(const std::filesystem::path& path,
                                                                     const std::optional<std::string>& recorded,
                                                                     std::optional<std::uint32_t> budget,
                                                                     bool require_helper);

}  // namespace ostrel::install::mdm::claude_code_settings::skill_budget
