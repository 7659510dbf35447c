// Writes the gateway's non-Claude models into Claude Code's model picker.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "install/error.hpp"
#include "install/managed_mcp.hpp"
#include "install/mdm/claude_code_settings/model_picker/merge.hpp"
#include "platform/environment.hpp"

namespace ostrel::install::mdm::claude_code_settings::model_picker {

// Merges `entries` into the standalone settings file (when it exists and is not blank) and
// into the settings target (only when it holds `apiKeyHelper`, the mark of a routed file),
// writing only files that change, then records the entry ids when they differ from the
// recorded ones. Lines: "wrote: {path} (modelPicker, {n} gateway model(s))" for the
// standalone file, "wrote: {path} (modelPicker)" for the target. An empty list takes the
// program's options out again.
std::expected<std::vector<std::string>, InstallError> write_model_picker(
    const std::vector<merge::Entry>& entries, const platform::Environment& env = {},
    const std::filesystem::path& managed_dir = managed_mcp::managed_settings_dir());

}  // namespace ostrel::install::mdm::claude_code_settings::model_picker
