// `drive [status|sync|conflicts]`: the Drive folder's sync from the terminal. `status` (the
// default) and `conflicts` read the state and scan the folder in memory, writing nothing of
// their own; `sync` runs one sync pass, serialised with any other pass on this machine's
// Drive folder by the pass's lock file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "brand.hpp"
#include "cli/grammar.hpp"
#include "context.hpp"
#include "drive/error.hpp"
#include "drive/run.hpp"

namespace ostrel::cli::drive {

struct DriveStatusView {
    ostrel::drive::run::DriveState state;  // conflicts pruned in memory
    std::uint64_t pending_uploads = 0;
    bool folder_exists = false;
};

// Empty with folder_exists false when the folder is not a directory; else the loaded state
// with resolved conflicts dropped in memory and the count of changed files.
std::expected<DriveStatusView, ostrel::drive::DriveError> load_status(const std::filesystem::path& folder);

// One sync pass for `folder` with the configured gateway and the signed-in credential.
std::expected<ostrel::drive::run::DrivePassReport, ostrel::drive::DriveError> sync_once(context::OstrelContext& app,
                                                                                        const std::filesystem::path& folder);

// The command: `args` is the whole argument vector, the subcommand at index 2. 0 success; 1
// a drive error; 64 an unknown subcommand; 69 no workspace folder in this build (`brand`).
std::uint8_t run(context::OstrelContext& app, Args args, const brand::Brand& brand);

}  // namespace ostrel::cli::drive
