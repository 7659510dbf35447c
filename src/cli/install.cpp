/*
 * Runs the install and uninstall commands and turns their results into log messages, printed
 * reports and exit codes. Install reads and checks its arguments first, then the invoking user,
 * then refreshes the model catalog if policy is to be applied, and only then runs the installer;
 * host enrolment comes last, on top of a finished install. Uninstall either removes the whole
 * integration or just the named hosts. Arguments that are refused end with the usage code and
 * operations that fail with the failure code, so scripts can tell the two apart.
 */
#include "cli/install.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/exit_code.hpp"
#include "cli/hosts_option.hpp"
#include "cli/reapply_report.hpp"
#include "auth/profile.hpp"
#include "config/profile.hpp"
#include "config/trust.hpp"
#include "gateway/client.hpp"
#include "install/apply/run.hpp"
#include "identifiers/text.hpp"
#include "install/mdm/policy.hpp"
#include "install/uninstall.hpp"
#include "integration/reapply/host.hpp"
#include "integration/uninstall.hpp"
#include "stdio.hpp"
#include "sync/registry_refresh.hpp"
#include "sync/summary.hpp"
#include "sysproc.hpp"

namespace ostrel::cli {

namespace {

namespace enrol = integration::enrol;
using Outcomes = std::vector<enrol::HostEnrolOutcome>;

bool any_failed(const Outcomes& outcomes) {
    return std::ranges::any_of(outcomes,
                               [](const auto& o) { return o.status == enrol::HostEnrolOutcome::Status::Failed; });
}

// One failed host is enough for the failure code: with three outcomes and one Failed, the report
// is printed and the command still exits as failed.
std::uint8_t report(const Outcomes& outcomes) {
    stdio::out(enrol::format_report(outcomes));
    return any_failed(outcomes) ? exit_code::failure : exit_code::success;
}

// Claude Desktop reads its model list from the policy the installer writes, so the gateway's
// catalog must be current before anything is applied.
std::expected<void, std::string> refresh_model_catalog(context::OstrelContext& app,
                                                       const InstallRequest::Installer& installer) {
    const auto& env = app.environment();
    // The configuration is loaded even when `--gateway` is given, so a file that cannot be loaded
    // stops the install here.
    auto config = config::profile::load_with_default_gateway(env);
    if (!config) return std::unexpected(config.error().text());
    // The URL on the command line wins over the configured one, because at this point the
    // installer has not run and the file may still name the old gateway.
    auto gateway = installer.gateway ? std::expected<std::string, config::ConfigFileError>(installer.gateway->str())
                                     : config::profile::resolve_gateway(config->gateway_url);
    if (!gateway) return std::unexpected(gateway.error().text());
    auto profile = app.block_on(auth::profile::resolve_ostrel_profile(gateway::GatewayClient{*gateway, app.http_client()}, env));
    // Two layers can fail: the outer one is the blocking run itself, the inner one the profile
    // call. Both end in the same message, and the resolved profile is not kept.
    const auto failure = !profile ? std::optional(profile.error().text())
                         : !*profile ? std::optional(profile->error().text())
                                     : std::nullopt;
    if (failure)
        return std::unexpected(
            fmt::format("Cannot refresh the Desktop model catalog: {}. Install was not applied.", *failure));
    return {};
}

install::InstallOptions installer_options(const InstallRequest::Installer& installer) {
    return install::InstallOptions{
        .gateway = installer.gateway,
        .pubkey = installer.pubkey,
        .egress_allowed_hosts = installer.egress_allowed_hosts,
        .apply = installer.apply,
        .apply_mobileconfig = installer.apply_mobileconfig,
        .apply_schedule = installer.apply_schedule,
        .print_mdm = installer.print_mdm,
        .emit_schedule_template = installer.emit_schedule_template,
    };
}

// The last sync's enabled hosts for the gateway in force; none when it never synced.
using Enabled = std::optional<std::vector<models::HostKind>>;
// The outer optional is empty when the record could not be read; the warning is then already
// logged and callers just return failure. An empty inner optional means no sync has happened,
// which is not an error.
std::optional<Enabled> enabled_hosts_or_warn(const context::OstrelContext& app) {
    auto enabled = ostrel::sync::summary::last_synced_enabled_hosts(app.environment());
    if (!enabled) {
        stdio::warn_to_log(fmt::format("last-sync sentinel: {}", enabled.error().text()));
        return std::nullopt;
    }
    return std::move(*enabled);
}

}  // namespace

// An absent option is a success holding none; only a present but unknown word is an error.
// `--print-mdm solaris` gives "--print-mdm: expected macos, windows or linux, got solaris".
std::expected<std::optional<install::Platform>, std::string> platform_option(Args args, std::string_view option) {
    const auto value = option_value(args, option);
    if (!value) return std::nullopt;
    if (auto platform = install::parse_platform(*value)) return platform;
    return std::unexpected(fmt::format("{}: expected macos, windows or linux, got {}", option, *value));
}

// Has no effect beyond its result, so a refusal leaves the machine as it was. The first error ends
// the reading, which makes the order of the blocks the order in which mistakes are reported.
std::expected<InstallRequest, std::string> read_install_args(Args args, const enrol::Catalogue& catalogue) {
    InstallRequest request;
    auto& installer = request.installer;
    auto print_mdm = platform_option(args, "--print-mdm");
    if (!print_mdm) return std::unexpected(std::move(print_mdm.error()));
    installer.print_mdm = *print_mdm;
    auto schedule = platform_option(args, "--emit-schedule-template");
    if (!schedule) return std::unexpected(std::move(schedule.error()));
    installer.emit_schedule_template = *schedule;

    if (const auto gateway = option_value(args, "--gateway")) {
        auto url = identifiers::ValidatedUrl::parse(identifiers::trim_unicode(*gateway));
        if (!url) return std::unexpected(fmt::format("--gateway: invalid URL: {}", url.error().text()));
        // Stored, any other scheme would break every later command that reads it.
        if (auto base = config::trust::normalize_gateway_url(url->str()); !base)
            return std::unexpected(fmt::format("--gateway: {}", base.error().text()));
        // The parsed URL is stored; the normalized form above serves only as a test.
        installer.gateway = std::move(*url);
    }
    if (const auto egress = option_value(args, "--egress-allowed-hosts")) {
        auto hosts = install::mdm::policy::parse_egress_hosts(*egress);
        if (!hosts) return std::unexpected(fmt::format("--egress-allowed-hosts: {}", hosts.error()));
        installer.egress_allowed_hosts = std::move(*hosts);
    }
    auto selection = install_selection(args, catalogue);
    if (!selection) return std::unexpected(selection.error().text());
    request.hosts = std::move(*selection);

    // Taken as typed, with no check of the key at this stage.
    installer.pubkey = option_value(args, "--pubkey");
    installer.apply = has_flag(args, "--apply");
    installer.apply_mobileconfig = has_flag(args, "--apply-mobileconfig");
    installer.apply_schedule = has_flag(args, "--apply-schedule");
    return request;
}

std::uint8_t install(context::OstrelContext& app, Args args) {
    auto request = read_install_args(args, enrol::registered_catalogue());
    if (!request) {
        stdio::warn_to_log(request.error());
        return exit_code::usage;
    }
    const auto& installer = request->installer;
    // Comes before the catalog refresh and the installer, so a refused user causes neither network
    // traffic nor changes.
    if (auto invoker = install::apply::check_invoker(installer_options(installer), sysproc::is_elevated(),
                                                     app.environment());
        !invoker) {
        stdio::warn_to_log(invoker.error().text());
        return exit_code::failure;
    }
    if (installer.apply || installer.apply_mobileconfig) {
        if (auto refreshed = refresh_model_catalog(app, installer); !refreshed) {
            stdio::warn_to_log(refreshed.error());
            return exit_code::failure;
        }
    }
    const auto report = install::apply::run(installer_options(installer), app);
    if (!report) {
        stdio::warn_to_log(report.error().text());
        return exit_code::failure;
    }
    stdio::out_line(install::print_report(*report));
    if (installer.apply) {
        // Runs only for `--apply`, after the installer has succeeded. Its result does not affect
        // the exit code: an error prints nothing, and failed hosts appear only in the report.
        const auto outcomes = integration::reapply::reapply_stale_hosts(app, false);
        if (outcomes) {
            const auto text = reapply_report(*outcomes);
            stdio::out(text);
            // The one-line report has no line end of its own; the enrolment report must not
            // continue it.
            if (request->hosts && !text.ends_with('\n')) stdio::out("\n");
        }
    }
    if (!request->hosts) return exit_code::success;
    // From here the exit code is that of the enrolment, so a failure can be returned although the
    // install itself is already in place.
    return enrol_selected(app, *request->hosts);
}

std::uint8_t uninstall(context::OstrelContext& app, Args args) {
    auto kinds = host_kinds(option_values(args, "--host"), enrol::registered_catalogue());
    if (!kinds) {
        stdio::warn_to_log(kinds.error().text());
        return exit_code::usage;
    }
    // No named host means the whole integration goes. `--purge` is read only on this path, so with
    // `--host codex` it has no effect.
    if (kinds->empty()) {
        const auto report = integration::uninstall::run_uninstall(has_flag(args, "--purge"), app);
        if (!report) {
            stdio::warn_to_log(report.error().text());
            return exit_code::failure;
        }
        stdio::out_line(install::print_warnings(*report));
        return exit_code::success;
    }
    return remove_selected(app, *kinds);
}

std::uint8_t enrol_selected(context::OstrelContext& app, const enrol::Selection& selection) {
    auto enabled = enabled_hosts_or_warn(app);
    if (!enabled) return exit_code::failure;

    auto refreshed = app.block_on(ostrel::sync::registry_refresh::refresh_registry(app));
    const auto refresh_error = !refreshed     ? std::optional(refreshed.error().text())
                               : !*refreshed ? std::optional(refreshed->error().text())
                                             : std::nullopt;
    // A failed refresh is only a warning, and enrolment goes on with the server list already
    // stored.
    if (refresh_error)
        stdio::warn_to_log(fmt::format("managed MCP servers not refreshed from the gateway ({}); the profiles are "
                                       "written from the last sync's server list",
                                       *refresh_error));

    auto enrolled = enrol::enrol_hosts(selection, std::move(*enabled), app);
    if (!enrolled) {
        stdio::warn_to_log(enrolled.error().text());
        return exit_code::failure;
    }
    // The outer error above is a failed run; this inner one refuses the request and so exits with
    // the usage code.
    if (!*enrolled) {
        stdio::warn_to_log(enrolled->error().text());
        return exit_code::usage;
    }
    return report(**enrolled);
}

std::uint8_t remove_selected(context::OstrelContext& app, const std::vector<models::HostKind>& kinds) {
    auto enabled = enabled_hosts_or_warn(app);
    if (!enabled) return exit_code::failure;
    // A sibling keeps a shared configuration only when the last sync says it is enabled: without a
    // record nothing is known to be, and the named host's own configuration goes as asked.
    const auto still_enabled = enabled->value_or(std::vector<models::HostKind>{});
    // The ids were checked against the registered catalogue, but removal works with the one held
    // by `reach`, so the selection can still be refused below and is then answered as a usage
    // error.
    const auto reach = integration::uninstall::HostReach::of(app.environment());
    auto removed = integration::reapply::select_hosts(enrol::Selection{kinds}, still_enabled, reach.catalogue,
                                                      reach.claude);
    if (!removed) {
        stdio::warn_to_log(removed.error().text());
        return exit_code::usage;
    }
    return report(*removed);
}

}  // namespace ostrel::cli
