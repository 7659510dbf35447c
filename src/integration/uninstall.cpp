/*
 * Removes the installation, then its traces in host apps, and for a purge also the sign-in state
 * and the proxy's private files. purge_device calls run_uninstall, which calls
 * cleanup_host_integrations once the installation side has succeeded. Host problems are gathered
 * as warning texts and never stop the run, whereas a failure in the installation, sign-in or
 * private-file steps returns an error at once. Steps already done are not rolled back.
 */
#include "integration/uninstall.hpp"

#include <typeinfo>
#include <utility>

#include <fmt/format.h>

#include "auth/setup.hpp"
#include "fsutil/files.hpp"
#include "fsutil/remove.hpp"
#include "install/managed_mcp.hpp"
#include "integration/claude_code_cli/emitter.hpp"
#include "integration/cowork_plugins/emitter.hpp"
#include "integration/cowork_plugins/session.hpp"
#include "integration/cowork_plugins/settings.hpp"
#include "integration/reapply/host.hpp"
#include "obs/span.hpp"
#include "proxy/bind.hpp"
#include "proxy/peer.hpp"
#include "proxy/secret.hpp"
#include "stdio.hpp"

namespace ostrel::integration::uninstall {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::integration::uninstall";

using Status = enrol::HostEnrolOutcome::Status;

// Three outcomes are told apart: a failed lookup warns, a lookup that finds no session returns
// silently because there is nothing to clear, and a found session has its enables cleared.
void cowork_cleanup(const platform::Environment& env, std::vector<std::string>& warnings) {
    const auto resolved = cowork_plugins::session_dir(env);
    if (!resolved) {
        warnings.push_back(fmt::format("Cowork session could not be resolved: {}", resolved.error().text()));
        return;
    }
    if (!*resolved) return;
    if (auto cleared = cowork_plugins::clear_enables((*resolved)->session); !cleared)
        warnings.push_back(fmt::format("Cowork enable-key cleanup failed: {}", cleared.error().text()));
}

std::optional<std::string> removal_warning(const enrol::HostEnrolOutcome& outcome) {
    switch (outcome.status) {
        case Status::Declined:
            return fmt::format("{}: administrator approval declined; its profile is still installed", outcome.host);
        case Status::FinishByHand: return fmt::format("{}: {}", outcome.host, outcome.finish_text);
        // The error is optional, so a failure without one still yields a warning, with nothing
        // after the colon.
        case Status::Failed:
            return fmt::format("{}: profile removal failed: {}", outcome.host,
                               outcome.error ? outcome.error->text() : std::string());
        // Any other status yields no text, and the caller then adds no warning for that host.
        default: return std::nullopt;
    }
}

}  // namespace

// Both the reach and its Claude Code surroundings carry the same `env`, so the clears and the
// profile removal work on one environment. Code that builds a HostReach by hand has to keep the
// two in step.
HostReach HostReach::of(const platform::Environment& env) {
    enrol::claude_code::Surroundings claude;
    claude.env = env;
    claude.managed_dir = install::managed_mcp::managed_settings_dir(env);
    return HostReach{env, enrol::registered_catalogue(), std::move(claude), registered_emitters()};
}

std::vector<std::string> cleanup_host_integrations(const HostReach& reach, context::OstrelContext& app) {
    std::vector<std::string> warnings;
    cowork_cleanup(reach.env, warnings);
    // Kept apart from the warnings because the profile removal further down compares its own error
    // with this text.
    std::optional<std::string> clear_failure;
    if (auto cleared = claude_code_cli::clear(reach.claude); !cleared) {
        clear_failure = cleared.error().text();
        warnings.push_back(fmt::format("Claude Code CLI cleanup failed: {}", *clear_failure));
    }
    // A clear takes back only what its records list and derives no token: a run without a
    // manifest or an endpoint serves.
    sync::ApplyContext no_run;
    no_run.context = &app;
    for (const auto* emitter : reach.emitters) {
        // Theirs are the steps above.
        if (emitter->type_id() == typeid(claude_code_cli::Emitter) ||
            emitter->type_id() == typeid(cowork_plugins::CoworkPluginsEmitter))
            continue;
        // A failing emitter adds its warning and the loop goes on, so one host cannot keep the
        // others from being cleared.
        if (auto cleared = emitter->clear(no_run); !cleared)
            warnings.push_back(fmt::format("{} cleanup failed: {}", emitter->id(), cleared.error().text()));
    }
    // No host counts as enabled, so a configuration shared by two hosts goes too.
    const auto removed = reapply::select_hosts(enrol::Selection{}, {}, reach.catalogue, reach.claude);
    if (!removed) {
        warnings.push_back(fmt::format("host profile removal failed: {}", removed.error().text()));
    } else {
        for (const auto& outcome : *removed) {
            // Claude Code's removal repeats the clear above; its failure is warned once.
            const bool repeated = outcome.kind == models::HostKind::ClaudeCode && outcome.error &&
                                  clear_failure && outcome.error->text() == *clear_failure;
            // Only an identical text is dropped. If the clear failed with "A" and Claude Code's
            // removal fails with "B", both are reported; if both say "A", the clear's warning
            // stands alone.
            if (auto warning = removal_warning(outcome); warning && !repeated) warnings.push_back(std::move(*warning));
        }
    }
    // Logged in one pass at the end, so the log and the returned list hold the same texts in the
    // same order. The "warning: " prefix goes to the log only.
    for (const auto& warning : warnings) stdio::warn_to_log(fmt::format("warning: {}", warning));
    return warnings;
}

std::expected<install::UninstallReport, install::UninstallError> run_uninstall(bool purge,
                                                                               context::OstrelContext& context,
                                                                               const Reach& reach) {
    auto report = install::uninstall(purge, context, reach.machine);
    if (!report) return std::unexpected(std::move(report.error()));
    auto warnings =
        cleanup_host_integrations(reach.hosts ? *reach.hosts : HostReach::of(context.environment()), context);
    // Comes after the host clean-up so that it looks at the settings as the clears have left them.
    install::drop_empty_claude_keys(context.environment(), reach.machine);
    // The clean-up writes its emptied records back into the metadata folder the uninstall has
    // just removed (or found absent); they go again, so the folder does not come back.
    if (const auto& gone = report->metadata_removed ? report->metadata_removed : report->metadata_absent)
        fsutil::remove::remove_leftover_dir(*gone);
    // Appended after the leftover folder is dealt with; `warnings` holds moved-from strings from
    // here on and must not be read again.
    report->warnings.insert(report->warnings.end(), std::make_move_iterator(warnings.begin()),
                            std::make_move_iterator(warnings.end()));
    return report;
}

std::expected<std::vector<fs::path>, PrivateFileError> remove_private_files(const platform::Environment& env) {
    std::vector<fs::path> removed;
    for (const auto& path : {proxy::secret::loopback_key_path(env), proxy::identity::install_id_path(env),
                             proxy::bind::proxy_port_path(env)}) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a link whose target is missing still counts
        // as present and is removed; following it would report nothing there. The error_code
        // overload keeps a failed lookup from throwing.
        if (!path || !fs::exists(fs::symlink_status(*path, ec))) continue;
        // The paths removed so far are dropped with the vector on failure. If the secret goes and
        // the install identity then fails, the caller learns only the identity's path, though the
        // secret is already gone.
        if (auto gone = fsutil::remove_file_if_exists(*path); !gone)
            return std::unexpected(PrivateFileError{*path, std::move(gone.error())});
        removed.push_back(*path);
    }
    return removed;
}

std::expected<PurgeReport, install::UninstallError> purge_device(context::OstrelContext& context,
                                                                 const Reach& reach) {
    const obs::Span span(kTarget, "purge_device");
    const auto& env = context.environment();
    PurgeReport report;
    auto uninstalled = run_uninstall(true, context, reach);
    if (!uninstalled) return std::unexpected(std::move(uninstalled.error()));
    report.uninstall = std::move(*uninstalled);

    // A failed sign-in reset returns before remove_private_files runs, and the finished
    // uninstall's report, warnings included, is not handed back.
    if (auto cleaned = auth::setup::clean(context.plugin_oauth().secrets(), env); !cleaned)
        return std::unexpected(
            install::UninstallError{install::UninstallError::CleanLocalState{cleaned.error().text()}});

    auto removed = remove_private_files(env);
    if (!removed) {
        // The removal's own text already names the path; the error names it once.
        auto& failure = removed.error();
        // With an OS code the error is rebuilt from that number alone, which leaves the path out.
        // A zero code offers nothing to rebuild from, so the original error is kept with its text.
        auto cause = failure.source.os_code != 0 ? io::os_error(failure.source.os_code) : std::move(failure.source);
        return std::unexpected(
            install::UninstallError{install::UninstallError::Remove{std::move(failure.path), std::move(cause)}});
    }
    report.removed_files = std::move(*removed);

    const auto own_id = context.install_id().value_or(std::string());
    // Only the first port of the default range is asked, and own_id is what lets the probe tell
    // this installation from another.
    auto probe = proxy::peer::probe_whoami(proxy::bind::PortRange{}.first, own_id);
    // Other probe results leave other_install empty. None of them fails the purge, whose removals
    // are complete by now.
    if (probe.kind == proxy::peer::PeerProbe::Kind::OtherInstall) report.other_install = std::move(probe.whoami);
    span.close({});
    return report;
}

}  // namespace ostrel::integration::uninstall
