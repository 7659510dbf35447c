// `install`: prepares the machine for the program and Claude Desktop. It creates the
// org-plugins and metadata folders, writes the install record, stores the gateway and pins the
// manifest key when asked, then prints the Claude Desktop managed policy (the MDM text) or,
// with `apply`, writes it into the policy store itself; as root it also provisions the
// system-wide org-plugins folder for the invoking user and installs the policy writer. Last
// come the sync schedule template or its registration.
//
// Blocking; prints nothing itself. The report becomes text through install::print_report.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/store/store.hpp"
#include "context.hpp"
#include "identifiers/url.hpp"
#include "install/error.hpp"
#include "install/outcome.hpp"
#include "install/policy_writer/spool.hpp"
#include "integration/claude_desktop/windows/org_plugins.hpp"
#include "sysproc.hpp"

namespace ostrel::install {

using OrgPluginsTarget = integration::claude_desktop::windows::org_plugins::OrgPluginsDir;

// The `install` command's options.
struct InstallOptions {
    std::optional<identifiers::ValidatedUrl> gateway;
    std::optional<std::string> pubkey;  // base64 Ed25519 manifest signing key
    std::optional<std::vector<std::string>> egress_allowed_hosts;
    bool apply = false;
    bool apply_mobileconfig = false;  // refused: only a macOS build applies a profile
    bool apply_schedule = false;
    std::optional<Platform> print_mdm;  // none: Windows
    std::optional<Platform> emit_schedule_template;
};

struct InstallReport {
    OrgPluginsTarget org_plugins;
    std::filesystem::path binary;
    std::optional<std::filesystem::path> metadata;  // none when it does not resolve
    std::optional<ScheduleOutcome> schedule;
    MdmOutcome mdm;
};

// The report lines joined by "\n", no final line end.
std::string print_report(const InstallReport& report);

}  // namespace ostrel::install

namespace ostrel::install::apply {

// What the run reaches on the machine besides the context; tests point it elsewhere.
struct Machine {
    bool elevated = sysproc::is_elevated();
    // The policy writer's spool and unit folders.
    policy_writer::spool::Machine writer = policy_writer::spool::machine_from_env();
};

// Whether the gateway `url` may carry credentials: https anywhere, plain http only to a
// loopback host ("localhost", 127.0.0.0/8, ::1). An unparsable URL is GatewayUrl, any other
// http (or another scheme) InsecureGateway.
std::expected<void, InstallError> check_gateway_url(const std::string& url);

// Refuses, before anything is written, an elevated `apply` that cannot tell whose machine user
// it installs for (a root shell without PKEXEC_UID or SUDO_UID): MdmApply wrapping Resolve
// "the account to install for ({cause}); run `sudo {app slug} install --apply` or pkexec from
// the user's own account, not from a root shell".
std::expected<void, UninstallError> check_invoker(const InstallOptions& options, bool elevated,
                                                  const platform::Environment& env);

// check_invoker first, then the install.
std::expected<InstallReport, UninstallError> run(const InstallOptions& options, const context::OstrelContext& context,
                                                 const Machine& machine = {});

// The program's own policy values for publishing `key` pinned to `gateway`: none without a
// key, else "manifestTrust" = the compact record {"gateway","key","source":"policy"}. A bad key
// or gateway is Trust.
std::expected<std::vector<config::store::PolicyEntry>, InstallError> manifest_trust_values(
    const std::optional<std::string>& key, std::string_view gateway);

}  // namespace ostrel::install::apply
