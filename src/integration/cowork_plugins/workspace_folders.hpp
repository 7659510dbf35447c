// The Claude Desktop policy value "allowedWorkspaceFolders": a JSON array whose entries are a
// path text or an object {"path", "mode"?, "isDefaultSelected"?}. Validation reports each entry
// that is not a usable folder.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"

namespace ostrel::integration::cowork_plugins {

// Unknown keys and a missing path are errors.
struct WorkspaceFolder {
    std::string path;
    std::optional<std::string> mode;
    std::optional<bool> is_default_selected;
    friend bool operator==(const WorkspaceFolder&, const WorkspaceFolder&) = default;
};

std::expected<WorkspaceFolder, json::Error> json_read(const json::Value& v, json::Tag<WorkspaceFolder>);

struct WorkspaceFolderProblem {
    std::string entry;   // the entry's JSON text
    std::string reason;  // the read error, or "empty path"
    friend bool operator==(const WorkspaceFolderProblem&, const WorkspaceFolderProblem&) = default;
};

struct WorkspaceFolders {
    std::vector<WorkspaceFolder> folders;
    std::vector<WorkspaceFolderProblem> problems;
};

// The usable folders in order and a problem per other entry; text that is not a JSON array is
// the reader's error.
std::expected<WorkspaceFolders, json::Error> parse_workspace_folders(std::string_view text);

}  // namespace ostrel::integration::cowork_plugins
