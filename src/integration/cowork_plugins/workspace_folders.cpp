/*
 * Reads the list of workspace folders leniently per entry but strictly within each one. Only text
 * that is not a JSON array fails the whole read; a bad entry becomes a problem and the rest are
 * still read. Each entry therefore ends up in exactly one of the two result lists.
 */
#include "integration/cowork_plugins/workspace_folders.hpp"

#include <array>

#include "identifiers/text.hpp"

namespace ostrel::integration::cowork_plugins {

std::expected<WorkspaceFolder, json::Error> json_read(const json::Value& v, json::Tag<WorkspaceFolder>) {
    static constexpr std::array<std::string_view, 3> kKnown = {"path", "mode", "isDefaultSelected"};
    // Rejecting unknown keys turns a misspelt optional key into a reported problem, where it would
    // otherwise be silently ignored.
    TRY(json::deny_unknown_fields(v, kKnown));
    const auto f = TRY(json::Fields::open(v, "WorkspaceFolder"));
    auto path = TRY(f.required<std::string>("path"));
    auto mode = TRY(f.optional<std::string>("mode"));
    auto selected = TRY(f.optional<bool>("isDefaultSelected"));
    return WorkspaceFolder{std::move(path), std::move(mode), selected};
}

std::expected<WorkspaceFolders, json::Error> parse_workspace_folders(std::string_view text) {
    const auto entries = TRY(json::read_text<std::vector<json::Value>>(text));
    WorkspaceFolders out;
    for (const auto& entry : entries) {
        WorkspaceFolder folder;
        if (entry.is_string()) {
            // The short form carries only a path, so `mode` and `is_default_selected` stay unset.
            folder.path = entry.get<std::string>();
        } else if (auto read = json::read<WorkspaceFolder>(entry)) {
            folder = std::move(*read);
        } else {
            out.problems.push_back({entry.dump(), read.error().text()});
            continue;
        }
        // Checked after both forms have been read, so "" and {"path": " "} are reported alike.
        if (identifiers::is_blank(folder.path)) out.problems.push_back({entry.dump(), "empty path"});
        else out.folders.push_back(std::move(folder));
    }
    return out;
}

}  // namespace ostrel::integration::cowork_plugins
