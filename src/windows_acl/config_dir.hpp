// The configuration-folder repair request: when the configuration folder or its files belong
// to another account (typically root, after an elevated run wrote there), only an elevated run
// can give them back. This asks the elevated job to do it and checks that it landed.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "io/error.hpp"
#include "platform/elevation.hpp"

namespace ostrel::windows_acl {

// Hands the folder of `config_file` and everything below it to `user_sid` (the current user)
// through the elevated job, staged in `staging_dir`, a private folder of this user (created
// when missing; never the shared temporary folder). Blocking: run it on the blocking pool.
// Errors: "config path unresolvable on this platform" (no configuration path), "config path
// has no parent directory", or the job's failure as its message (kind PermissionDenied when the
// administrator approval was dismissed).
// The same for this user: the configuration file's path and the staging folder of the base
// folders, the current user's SID, and pkexec.
std::expected<void, io::Error> repair_config_dir_elevated();

std::expected<void, io::Error> repair_config_dir_elevated(const std::optional<std::filesystem::path>& config_file,
                                                          std::string_view user_sid,
                                                          const std::filesystem::path& staging_dir,
                                                          platform::ElevatedLauncher& launcher);

}  // namespace ostrel::windows_acl
