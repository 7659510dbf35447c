// The processes of the machine, from the proc file system.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace ostrel::platform {

struct ProcessRecord {
    std::string exe;                             // the executable's file name
    std::optional<std::filesystem::path> path;   // its full path, when this user may read it
};

// Every process, in the order the proc file system lists them; one that ends during the walk
// is left out. The name comes from the "exe" link; when that cannot be read (another user's
// process), from "comm", or from argv[0] where "comm" is the kernel's 15-character cut of it.
// The error is the one of reading `proc_root` itself.
std::expected<std::vector<ProcessRecord>, std::error_code> list_processes(
    const std::filesystem::path& proc_root = "/proc");

// This process's executable (the "exe" link of /proc/self), or the error of reading it.
std::expected<std::filesystem::path, std::error_code> current_executable();

// This process's arguments as the kernel recorded them at exec, program first (the
// "cmdline" file of /proc/self); an empty list when it cannot be read.
std::vector<std::string> current_arguments();

}  // namespace ostrel::platform
