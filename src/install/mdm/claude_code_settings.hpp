// Takes every value the program wrote out of Claude Code's managed and user settings files,
// leaving everything else in place.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "install/error.hpp"
#include "install/managed_mcp.hpp"
#include "platform/environment.hpp"

namespace ostrel::install::mdm::claude_code_settings {

// For the managed settings file in `managed_dir`, then the user's settings file: a file whose
// `apiKeyHelper` is the expected helper (the standalone settings' one, else this executable's)
// or another of the program's helpers (a stale file, written for an executable elsewhere)
// loses the helper, the recorded model picker options, permission rules and skill budget, and
// the routing `env` entries (in a stale file all of them; otherwise those equal to the
// standalone settings'), then gets back the user's own values enrolment replaced there
// (enrol::replaced_record_path). A file with no `apiKeyHelper` or a foreign one is left untouched.
// Lines: "cleaned: {path} (ostrel keys)", or "removed: {path}" when nothing was left.
// The first failure ends the cleaner.
std::expected<std::vector<std::string>, InstallError> clean(
    const platform::Environment& env = {},
    const std::filesystem::path& managed_dir = managed_mcp::managed_settings_dir());

}  // namespace ostrel::install::mdm::claude_code_settings
