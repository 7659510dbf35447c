// `uninstall`: takes back what `install` and the syncs put on the machine outside the host apps'
// own files: the Claude Code records and settings the program manages, the metadata, staging
// and update folders, the plugin folders the last sync placed in the org-plugins folder, the
// sync schedule, the Claude Desktop policy values, the policy writer, and with `purge` the
// stored credentials. Kept: the org-plugins folder itself and the plugin folders no sync
// listed, the program's own policy key, the start-at-login entry, and (without purge) the
// configuration file. A Claude policy key the run leaves without values (the user's, and the
// machine's when elevated) goes with its files and the emptied folders of its path.
//
// Blocking. The first failure ends the run (what was done stays done); the policy writer's
// failures are only warnings. Not elevated, the machine-wide parts an administrator must take
// back (the machine policy values, the policy writer) are warnings too, "{what} needs an
// administrator ({error}); finish with `sudo {app slug} uninstall`", and the run goes on to
// the user's own parts.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "context.hpp"
#include "install/apply/run.hpp"
#include "install/apply/schedule.hpp"
#include "install/error.hpp"
#include "install/managed_mcp.hpp"

namespace ostrel::install {

struct ManagedProfileRemoval {
    bool removed = false;
    std::string label;
    friend bool operator==(const ManagedProfileRemoval&, const ManagedProfileRemoval&) = default;
};

inline constexpr std::string_view kMachineProfileLabel =
    "machine policy folder Policies\\Claude (+ any user policy folder copy)";
inline constexpr std::string_view kMcpProfileLabel =
    "machine policy folder Policies\\Claude managedMcpServers (+ any user policy folder copy)";
inline constexpr std::string_view kNoProfileLabel = "policy folder Policies\\Claude";

struct UninstallReport {
    std::vector<std::string> kept_plugins;  // sorted
    std::vector<std::string> warnings;      // what needs an administrator, then the host-app clean-up's
    std::optional<std::filesystem::path> metadata_removed;
    std::optional<std::filesystem::path> metadata_absent;
    std::optional<std::filesystem::path> credentials;  // with purge: the secret file
    apply::ScheduleRemoval schedule;
    ManagedProfileRemoval managed_profile;
};

// What the run reaches besides the context; tests point it elsewhere.
struct UninstallMachine {
    bool elevated = sysproc::is_elevated();
    policy_writer::spool::Machine writer = policy_writer::spool::machine_from_env();
    // Approval for the machine policy values when not elevated; none: pkexec.
    platform::ElevatedLauncher* launcher = nullptr;
};

std::expected<UninstallReport, UninstallError> uninstall(bool purge, const context::OstrelContext& context,
                                                         const UninstallMachine& machine = {});

// The Claude policy keys left without values (the user's, and the machine's when elevated) go
// with their files and the emptied folders of their path, as at the end of the run; for the
// host clean-up after it, whose removals may open a key again. Best effort.
void drop_empty_claude_keys(const platform::Environment& env, const UninstallMachine& machine);

// The report's lines joined by "\n", no final line end.
std::string print_warnings(const UninstallReport& report);

}  // namespace ostrel::install
