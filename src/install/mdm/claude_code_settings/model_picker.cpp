/*
 * Puts the given entries into the `modelPicker` of two Claude Code settings files and keeps a
 * record of their ids. The record is read first, because its ids tell the merge which existing
 * options to replace. Each file is then read, merged in memory and written only when the merge
 * reports a change. The record is written last, so an error in either file leaves the old ids
 * recorded.
 */
#include "install/mdm/claude_code_settings/model_picker.hpp"

#include <fmt/format.h>

#include "install/mdm/claude_code_settings/helper.hpp"
#include "integration/claude_code_cli/permissions.hpp"
#include "json/host_object.hpp"

namespace ostrel::install::mdm::claude_code_settings::model_picker {

namespace fs = std::filesystem;
using integration::claude_code_cli::permissions::read_json_file;

namespace {

// Merges and writes one file; true when it was written.
std::expected<bool, InstallError> merge_file(const fs::path& path, json::Value& settings,
                                             const std::vector<std::string>& recorded,
                                             const std::vector<merge::Entry>& entries) {
    if (!merge::merge_into(settings, recorded, entries)) return false;
    const auto bytes = TRY(helper::to_json_bytes(settings, path));
    TRY(helper::write_verified(path, bytes));
    return true;
}

}  // namespace

std::expected<std::vector<std::string>, InstallError> write_model_picker(const std::vector<merge::Entry>& entries,
                                                                        const platform::Environment& env,
                                                                        const fs::path& managed_dir) {
    std::vector<std::string> lines;
    const auto recorded = TRY(merge::read_recorded(env));

    const auto standalone = helper::standalone_settings_path(env);
    if (!standalone) return std::unexpected(helper::resolve_error("the user's config directory"));
    // A file without settings is skipped, so none is created here. A read error ends the run
    // before the second file is looked at.
    if (auto settings = TRY(read_json_file(*standalone))) {
        if (TRY(merge_file(*standalone, *settings, recorded, entries)))
            lines.push_back(
                fmt::format("wrote: {} (modelPicker, {} gateway model(s))", standalone->string(), entries.size()));
    }

    const auto target = helper::settings_target(env, managed_dir);
    if (!target) return std::unexpected(helper::resolve_error("the managed settings path"));
    if (auto settings = TRY(read_json_file(*target)); settings && settings->contains("apiKeyHelper")) {
        if (TRY(merge_file(*target, *settings, recorded, entries)))
            lines.push_back(fmt::format("wrote: {} (modelPicker)", target->string()));
    }

    std::vector<std::string> ids;
    ids.reserve(entries.size());
    for (const auto& entry : entries) ids.push_back(entry.model);
    // The comparison covers order too; collect_entries sorts its ids, so an unchanged set compares
    // equal and the record is not rewritten. When the entries are gone but ids are recorded, an
    // empty array replaces them and the next run finds nothing to take out.
    if (ids != recorded) {
        const auto record = merge::record_path(env);
        if (!record) return std::unexpected(helper::resolve_error("the ostrel metadata directory"));
        TRY(helper::write_verified(*record, json::host_file_text(json::Value(ids))));
    }
    return lines;
}

}  // namespace ostrel::install::mdm::claude_code_settings::model_picker
