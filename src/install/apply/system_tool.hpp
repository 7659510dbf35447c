// What registering the program's systemd units needs besides writing their files: running
// systemctl and pointing an enablement link at a unit.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "install/command_error.hpp"
#include "io/error.hpp"

namespace ostrel::install::apply {

// Runs a system tool to its end (argv, never a shell; see platform/child_process.hpp); a tool
// still running after the deadline is stopped and counts as failed to run. `what` names it in
// the error.
std::expected<void, CommandError> run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                                           const std::string& what);

// Points `link` at `target`, replacing whatever is at `link`: a fresh link beside it, renamed
// over. The link's folder is created when missing.
std::expected<void, io::Error> replace_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace ostrel::install::apply
