// What the program asks about its own process, the machine and the other processes on it.
// Plain blocking functions without state.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/environment.hpp"
#include "platform/processes.hpp"

namespace ostrel::sysproc {

using ProcessRecord = platform::ProcessRecord;

// A process of an agent, as `find_processes` reports it.
struct AgentProcess {
    std::string label;  // the image path, else the lower-cased executable name
    bool outside;       // none of the caller's path fragments is in the image path

    friend auto operator<=>(const AgentProcess&, const AgentProcess&) = default;
};

struct ProcessListError {
    std::error_code source;

    // "process enumeration failed: {source}"
    std::string text() const;
};

// The SID text of this process's user: "S-1-22-1-<effective uid>".
std::string current_user_sid();

// True exactly when the effective uid is 0.
bool is_elevated();

// The first program found for `name` on PATH (platform::search_path: empty entries never stand
// for the current folder): the folders in order, and within each the name as given, then with
// ".exe", then with ".cmd". Only a regular file this process may execute counts (a link to one
// too); a folder or a file without an execute bit for this user never does.
std::optional<std::filesystem::path> find_on_path(std::string_view name, const platform::Environment& env = {});

// Every process of the machine.
std::expected<std::vector<ProcessRecord>, ProcessListError> list_processes();

// The running processes of the program `name` (lower case), sorted by label, then `outside`.
std::expected<std::vector<AgentProcess>, ProcessListError> find_processes(
    std::string_view name, const std::vector<std::string_view>& fragments);

// The matching step of `find_processes`: an executable named `name` or `name`.exe in any ASCII
// letter case. A process is not `outside` when its image path holds one of the fragments
// (lower-cased) or the bundle segment "/{name}.app/"; "\" and "/" match each other.
std::vector<AgentProcess> agent_process_filter(std::span<const ProcessRecord> processes, std::string_view name,
                                               const std::vector<std::string_view>& fragments);

// The executable names, unchanged, of the desktop app's processes among `processes`: "claude"
// or "claude.exe" or a name beginning "claude helper" (any ASCII case), except command-line
// installs of the same name (a name with "claude code", "claude-code[.exe]", or an image path
// under ".local/bin", "npm" or "node_modules").
std::vector<std::string> desktop_app_process_filter(std::span<const ProcessRecord> processes);

}  // namespace ostrel::sysproc
