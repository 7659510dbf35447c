/*
 * Runs the Drive subcommands: `run` settles the folder, picks the subcommand and returns its exit
 * code. The two reading subcommands share `load_status`, which joins the saved state with a fresh
 * scan and does not save the pruned result. A sync goes through `sync_once`, which gathers
 * configuration, gateway, token, device id and lock path in turn and gives up at the first
 * failure, before the coroutine `sync_task` is started on the context. Failures travel up as
 * DriveError values and are turned into text where they are printed.
 */
#include "cli/drive.hpp"

#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "auth/chain.hpp"
#include "auth/identity.hpp"
#include "basedirs.hpp"
#include "cli/exit_code.hpp"
#include "cli/login/device_name.hpp"
#include "config/profile.hpp"
#include "drive/conflict.hpp"
#include "drive/scan.hpp"
#include "obs/event.hpp"
#include "rfc3339.hpp"
#include "stdio.hpp"

namespace ostrel::cli::drive {

namespace fs = std::filesystem;
using ostrel::drive::DriveError;
namespace drive_run = ostrel::drive::run;

namespace {

constexpr auto drive_command_target = "nimbrel_ostrel::cli::drive";

// An exception escaped the sync's task: reported as the drive error it ends the command with.
DriveError drive_panicked(const fs::path& folder, const context::Panicked& panic) {
    // The folder is there to place the message; the exception survives as text inside an I/O
    // error, so callers handle one error type.
    return DriveError{DriveError::Io{"run drive sync", folder, io::other(panic.text())}};
}

std::uint8_t show_status(const fs::path& folder) {
    auto view = load_status(folder);
    if (!view) {
        stdio::warn_to_log(fmt::format("drive: {}", view.error().text()));
        return exit_code::failure;
    }
    stdio::out_line(fmt::format("drive folder: {}", folder.string()));
    // A folder that does not exist yet is a normal state, so this ends with success and skips the
    // counts, which have nothing behind them in the empty view.
    if (!view->folder_exists) {
        stdio::out_line("  state: not set up (no Drive folder yet)");
        return exit_code::success;
    }
    stdio::out_line(fmt::format("  pending uploads: {}", view->pending_uploads));
    stdio::out_line(fmt::format("  conflicts: {}", view->state.conflicts.size()));
    stdio::out_line(fmt::format("  open proposals: {}", view->state.proposals.size()));
    for (const auto& proposal : view->state.proposals) {
        // A proposal without a path is named by its document id. The message follows after a colon
        // if there is one, so proposals with and without it share one layout.
        auto line = fmt::format("    {}  {}  by {}", proposal.proposal_id.str(),
                                proposal.path.value_or(proposal.document_id.str()), proposal.proposer_id.str());
        if (proposal.message) line += fmt::format(": {}", *proposal.message);
        stdio::out_line(line);
    }
    return exit_code::success;
}

std::uint8_t show_conflicts(const fs::path& folder) {
    auto view = load_status(folder);
    if (!view) {
        stdio::warn_to_log(fmt::format("drive: {}", view.error().text()));
        return exit_code::failure;
    }
    if (view->state.conflicts.empty()) {
        stdio::out_line("no drive conflicts");
        return exit_code::success;
    }
    for (const auto& notice : view->state.conflicts)
        stdio::out_line(fmt::format("{}  kept local edit as {}  (head {}, {})", notice.path, notice.sibling,
                                    notice.head_revision_id.str(), rfc3339::format(notice.detected_at)));
    return exit_code::success;
}

std::uint8_t sync_now(context::OstrelContext& app, const fs::path& folder) {
    auto report = sync_once(app, folder);
    if (!report) {
        // Taken once, so the logged event and the line for the user carry the same wording.
        const auto error = report.error().text();
        LOG_ERROR(drive_command_target, "drive sync failed", {"error", error});
        stdio::warn_to_log(fmt::format("drive sync failed: {}", error));
        return exit_code::failure;
    }
    stdio::out_line(drive_run::report_line(*report));
    return exit_code::success;
}

// The parameters come in by value because the coroutine frame must own what it uses across its
// suspension points; a reference could dangle once the caller moved on.
boost::asio::awaitable<std::expected<drive_run::DrivePassReport, DriveError>> sync_task(
    ostrel::drive::client::DriveClient client, fs::path folder, identifiers::DriveDeviceId device_id,
    fs::path lock_file, std::shared_ptr<tasks::Mutex> lock) {
    // The folder set-up and the pass share this one handle, so it is copied into the first call
    // and moved away only when the context is built.
    auto status = std::make_shared<ostrel::drive::status::DriveStatusHandle>();
    auto present = co_await drive_run::ensure_folder(folder, client, status);
    if (!present) co_return std::unexpected(std::move(present).error());
    // A false answer is not an error: the pass is skipped and a default report goes back, which
    // `sync_now` prints with exit code 0.
    if (!*present) co_return drive_run::DrivePassReport{};
    const auto who = login::default_device_name().value_or("this device");
    // Named first: g++ 12 mishandles a braced temporary inside a co_await.
    drive_run::DriveContext context{ostrel::drive::PassContext{std::move(client), std::move(folder), who, {}},
                                    std::move(device_id), std::move(lock_file), std::move(lock), std::move(status)};
    co_return co_await drive_run::sync_pass(std::move(context));
}

}  // namespace

std::expected<DriveStatusView, DriveError> load_status(const fs::path& folder) {
    std::error_code ec;
    // The error_code overload does not throw on a failed look-up. Such a path counts as not being
    // a directory and gives the empty view instead of an error.
    if (!fs::is_directory(folder, ec)) return DriveStatusView{};
    auto state = drive_run::load_state(drive_run::state_path(folder));
    if (!state) return std::unexpected(std::move(state).error());
    // Pruning comes before the scan because both use this state object; the scan and the returned
    // view then agree on which conflicts are left.
    ostrel::drive::conflict::prune_resolved(folder, *state);
    auto changes = ostrel::drive::scan::local_changes(folder, *state);
    if (!changes) return std::unexpected(std::move(changes).error());
    return DriveStatusView{std::move(*state), changes->changed.size(), true};
}

std::expected<drive_run::DrivePassReport, DriveError> sync_once(context::OstrelContext& app, const fs::path& folder) {
    auto config = config::profile::load_with_default_gateway();
    if (!config) return std::unexpected(DriveError{DriveError::Config{std::move(config).error()}});
    auto gateway = config::profile::resolve_gateway(config->gateway_url);
    if (!gateway) return std::unexpected(DriveError{DriveError::Config{std::move(gateway).error()}});
    // Two layers come back: the outer one fails when an exception escaped the task, the inner one
    // when no credential could be had. Both must be checked, outer first, before the token is
    // read.
    auto token = app.block_on(auth::bearer_token_or_mint(*config, auth::session_id(*config), app.http_client()));
    if (!token) return std::unexpected(drive_panicked(folder, token.error()));
    if (!*token) return std::unexpected(DriveError{DriveError::Credential{std::move(*token).error()}});
    // A missing install id goes to the parser as empty text, so the parser alone decides whether
    // the sync may go on.
    auto device_id = identifiers::DriveDeviceId::parse(app.install_id().value_or(""));
    if (!device_id) return std::unexpected(DriveError{DriveError::DeviceId{std::move(device_id).error()}});
    const auto metadata = basedirs::metadata_dir();
    if (!metadata)
        return std::unexpected(
            DriveError{DriveError::Io{"lock drive", folder, io::error(io::ErrorKind::NotFound, "no metadata folder")}});
    ostrel::drive::client::DriveClient client{app.http_client(), std::move(*gateway), std::move((*token)->token),
                                              app.blocking_executor()};
    // The mutex is made anew for this call, so separate calls and processes do not share it; what
    // they have in common is the lock file in the metadata folder.
    auto report = app.block_on(sync_task(std::move(client), folder, std::move(*device_id),
                                         *metadata / drive_run::kLockFileName,
                                         std::make_shared<tasks::Mutex>(app.executor())));
    if (!report) return std::unexpected(drive_panicked(folder, report.error()));
    return std::move(*report);
}

std::uint8_t run(context::OstrelContext& app, Args args, const brand::Brand& brand) {
    // The folder is settled before the subcommand is looked at, so a build without one answers 69
    // even to a misspelt subcommand.
    const auto folder = basedirs::drive_dir({}, brand);
    if (!folder) {
        stdio::warn_to_log("drive: this build has no workspace folder");
        return exit_code::unavailable;
    }
    // Index 2 may be read only after the size check: a bare `drive` gives two entries, the program
    // and the command word, and so means `status`.
    const std::string subcommand = args.size() > 2 ? args[2] : "status";
    if (subcommand == "status") return show_status(*folder);
    if (subcommand == "conflicts") return show_conflicts(*folder);
    if (subcommand == "sync") return sync_now(app, *folder);
    stdio::warn_to_log(fmt::format("drive: unknown subcommand {}; use status, sync or conflicts", subcommand));
    return exit_code::usage;
}

}  // namespace ostrel::cli::drive
