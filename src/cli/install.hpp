// `install` and `uninstall`: every option is read and checked before anything is written (a
// refused option is a WARN and exit 64).
//
// `install` with `--apply` or `--apply-mobileconfig` first refreshes the gateway profile that
// carries Claude Desktop's model catalog (a failure ends it with exit 1, nothing written), then
// runs the installer and prints its report; `--apply` adds the re-apply report of the installed
// host profiles; named hosts are then enrolled with the local proxy.
//
// `uninstall` with `--host` ids takes the program's settings back out of those hosts only;
// without them it runs the whole uninstall (integration::uninstall::run_uninstall, purging the
// credentials with `--purge`) and prints its report, host problems being warnings in it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar.hpp"
#include "context.hpp"
#include "identifiers/url.hpp"
#include "install/platform.hpp"
#include "integration/enrol/enrol.hpp"

namespace ostrel::cli {

// A platform option's value: none when the option is absent; a word outside
// install::parse_platform's list is the refusal "{option}: expected macos, windows or linux,
// got {value}".
std::expected<std::optional<install::Platform>, std::string> platform_option(Args args, std::string_view option);

// What `install` was asked for.
struct InstallRequest {
    // The options the installer takes.
    struct Installer {
        std::optional<identifiers::ValidatedUrl> gateway;
        std::optional<std::string> pubkey;  // as typed
        std::optional<std::vector<std::string>> egress_allowed_hosts;
        std::optional<install::Platform> print_mdm;
        std::optional<install::Platform> emit_schedule_template;
        bool apply = false;
        bool apply_mobileconfig = false;
        bool apply_schedule = false;
    };
    Installer installer;
    // None: enrol no host.
    std::optional<integration::enrol::Selection> hosts;
};

// The options in the order they are checked, the first refusal ending the read with its text:
// `--print-mdm`, `--emit-schedule-template`, `--gateway` (trimmed; "--gateway: invalid URL:
// {error}"), `--egress-allowed-hosts` ("--egress-allowed-hosts: {error}"), the host selection
// (HostsOptionError's text), then `--pubkey` and the flags. Reads only.
std::expected<InstallRequest, std::string> read_install_args(Args args, const integration::enrol::Catalogue& catalogue);

// The `install` command.
std::uint8_t install(context::OstrelContext& app, Args args);

// The `uninstall` command: `--host` ids are checked as install checks them (64); with ids the
// named hosts' integration is removed (`--purge` has no effect there); without them the whole
// uninstall runs: its failure is a WARN and exit 1, else its report and 0.
std::uint8_t uninstall(context::OstrelContext& app, Args args);

// Enrols the selected hosts: the last sync's enabled hosts for the gateway in force (unreadable:
// WARN "last-sync sentinel: {error}", 1; no record: every host enabled), the managed MCP
// registry refreshed from the gateway (a failure is only a WARN), then enrolment and its report
// on standard output; 1 when a host failed, 64 for a selection the catalogue refuses.
std::uint8_t enrol_selected(context::OstrelContext& app, const integration::enrol::Selection& selection);

// Removes the program's settings from the named hosts, a host whose configuration an enabled
// sibling shares keeping it, and prints the report in the enrolment format; 1 when a host
// failed or the last-sync record is unreadable. The installation, scheduled tasks and
// credentials stay.
std::uint8_t remove_selected(context::OstrelContext& app, const std::vector<models::HostKind>& kinds);

}  // namespace ostrel::cli
