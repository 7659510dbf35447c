/*
 * Runs the doctor from start to finish and prints its report. The run is one coroutine whose steps
 * follow each other: configuration, startup faults, local checks, bearer token, gateway checks,
 * the table of installation checks, and last the hook token. The token from the minting step feeds
 * the whoami check, and the resolved gateway feeds the three gateway checks. Local and
 * installation checks go to the blocking executor and are awaited one batch at a time, so the
 * report keeps a fixed order. Except for a configuration that cannot be loaded, a failed step
 * becomes a line and the run goes on.
 */
#include "cli/doctor/run.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "auth/chain.hpp"
#include "auth/plugin_oauth/store.hpp"
#include "auth/plugin_oauth/token.hpp"
#include "brand.hpp"
#include "cli/credential_failure.hpp"
#include "cli/doctor/desktop_checks.hpp"
#include "cli/doctor/local_checks.hpp"
#include "cli/doctor/proxy_checks.hpp"
#include "cli/exit_code.hpp"
#include "cli/output.hpp"
#include "config/profile.hpp"
#include "gateway/auth.hpp"
#include "gateway/fetch.hpp"
#include "gateway/identity/endpoints.hpp"
#include "gui/hosts/resolve.hpp"
#include "identifiers/uuid.hpp"
#include "install/managed_mcp.hpp"
#include "integration/claude_desktop/app.hpp"
#include "integration/host_app/probe.hpp"
#include "integration/opencode/profile.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "platform/environment.hpp"
#include "stdio.hpp"
#include "sync/summary.hpp"
#include "sysproc.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::cli::doctor {

namespace {

// What the installation checks share, computed once by the run.
struct Shared {
    // A reference, so this struct must not outlive the run that gathered it.
    context::OstrelContext& app;
    // The facts the adapters are probed with. Checks that judge snapshots against a port take it
    // from here, so both sides of the comparison come from the same facts.
    integration::ProfileFacts facts;
    // Every registered host adapter probed once with the facts, in the catalogue's order.
    std::vector<integration::HostAppSnapshot> snapshots;
    // The port from the app's own loopback settings, used where the proxy itself or the hook URLs
    // are checked.
    std::uint16_t proxy_port = 0;
    // Compared as text with the base URL in Claude Code's settings, so its exact form matters.
    std::string base_url;
    // Cowork is part of Claude Desktop: without it on the machine its checks judge nothing.
    bool desktop_absent = false;
};

constexpr std::string_view kClaudeDesktop = "claude desktop";

// Does the probing for the whole table once, so the rows that judge snapshots see the same picture
// of the hosts.
Shared gather(context::OstrelContext& app) {
    const auto host = integration::host_context(app);
    // The initialisers follow the declaration order of Shared; a field inserted in the middle
    // shifts them. The snapshots start empty because probing needs the facts to be in place.
    Shared shared{app, integration::host_app::probe::profile_facts(host), {}, app.proxy().loopback.port,
                  integration::reapply::loopback_base_url(app.proxy().loopback)};
    for (const auto* adapter : gui::hosts::resolve::registered_adapters())
        shared.snapshots.push_back(adapter->probe(shared.facts));
    // Only a definite not installed counts as absent. Any other answer leaves the Cowork checks
    // running.
    shared.desktop_absent =
        integration::claude_desktop::app_installed(*app.host_lookup()) == integration::InstalledState::NotInstalled;
    return shared;
}

using Row = void (*)(const Shared& shared, Lines& out);

// Takes its second list by value, so it can move the lines out without touching a list the caller
// still holds.
void append(Lines& out, Lines lines) { std::ranges::move(lines, std::back_inserter(out)); }

// These small functions give checks with different parameters one common signature, so the table
// can call them in a loop. A row may add no line, one or several.
void loopback_secret(const Shared&, Lines& out) { out.push_back(check_loopback_secret()); }
void inference_proxy(const Shared& shared, Lines& out) {
    out.push_back(check_inference_proxy(shared.proxy_port, shared.app.install_id().value_or("")));
}
void client_config_ports(const Shared& shared, Lines& out) {
    append(out, check_client_config_ports(shared.snapshots, shared.facts.proxy_port));
}
void claude_code(const Shared& shared, Lines& out) {
    const platform::Environment env;
    append(out, check_claude_code(shared.base_url, env, ostrel::install::managed_mcp::managed_settings_dir(env)));
}
void opencode(const Shared&, Lines& out) {
    const platform::Environment env;
    // The enabled hosts start as a success holding no list and are replaced on both branches
    // below.
    OpenCodeFacts facts{{}, integration::opencode::managed_provider_source(env)};
    // A failed read is carried on as text instead of ending the row, and the OpenCode check turns
    // it into its own Warn.
    if (auto enabled = ostrel::sync::summary::last_synced_enabled_hosts(env))
        facts.enabled = std::move(*enabled);
    else
        facts.enabled = std::unexpected(enabled.error().text());
    append(out, check_opencode(facts, env));
}
void host_profile_secret(const Shared& shared, Lines& out) {
    // The check may have nothing to say, in which case the row leaves the report unchanged.
    if (auto line = check_host_profile_secret(shared.snapshots, shared.facts.proxy_port)) out.push_back(std::move(*line));
}
void manifest_pubkey(const Shared&, Lines& out) { out.push_back(check_manifest_pubkey()); }
void config_dir_owner(const Shared&, Lines& out) { out.push_back(check_config_dir_owner()); }
void version(const Shared&, Lines& out) { out.push_back(check_version(brand::current().version)); }
void private_files(const Shared&, Lines& out) { out.push_back(check_private_files()); }
void working_dirs(const Shared&, Lines& out) { out.push_back(check_working_dirs()); }
void org_plugins_writable(const Shared&, Lines& out) { out.push_back(check_org_plugins_writable()); }
void credential_store(const Shared& shared, Lines& out) {
    out.push_back(check_credential_store(shared.app.plugin_oauth().secrets()));
}

void desktop_fleet_policy(const Shared& shared, Lines& out) {
    if (auto line = check_desktop_fleet_policy(shared.snapshots)) out.push_back(std::move(*line));
}
void hook_urls(const Shared& shared, Lines& out) {
    if (auto line = hooks::check_hook_urls(shared.proxy_port)) out.push_back(std::move(*line));
}
void claude_policy_hive(const Shared& shared, Lines& out) {
    out.push_back(check_claude_policy_hive(shared.app.policy_store(), sysproc::is_elevated()));
}
void policy_writer(const Shared& shared, Lines& out) { out.push_back(check_policy_writer(shared.app.policy_store())); }
void org_marketplace(const Shared&, Lines& out) { out.push_back(marketplace::check_org_marketplace()); }
void desktop_skipped(const Shared& shared, Lines& out) {
    // Explains once why the Cowork lines are missing; the rows below stay silent on the same
    // condition.
    if (shared.desktop_absent)
        out.push_back(DoctorCheck::ok(kClaudeDesktop, "not installed on this machine — the Cowork checks were skipped"));
}
// The Cowork checks say nothing where Claude Desktop is not installed or keeps no sessions.
template <std::optional<DoctorCheck> (*Check)(const platform::Environment&)>
void cowork(const Shared& shared, Lines& out) {
    const platform::Environment env;
    // The check is a template argument, so each instance is a plain function that fits the table.
    // The data folder is looked up only when Claude Desktop is not absent, and an unresolvable one
    // ends the row without a line.
    if (shared.desktop_absent || !desktop_data_resolvable(env)) return;
    if (auto line = Check(env)) out.push_back(std::move(*line));
}

// The installation checks, in the order the report shows them.
constexpr Row kRows[] = {
    loopback_secret,
    inference_proxy,
    client_config_ports,
    desktop_fleet_policy,
    claude_code,
    opencode,
    hook_urls,
    host_profile_secret,
    manifest_pubkey,
    claude_policy_hive,
    policy_writer,
    config_dir_owner,
    version,
    org_marketplace,
    desktop_skipped,
    cowork<check_cowork_org_plugins_scope>,
    cowork<check_cowork_enable>,
    cowork<check_plugin_auto_install>,
    cowork<check_personal_session_sentinel>,
    private_files,
    working_dirs,
    org_plugins_writable,
    credential_store,
};

// Other messages quote these labels: the token line refers to `authenticated whoami` and the
// whoami line to `mint JWT`. Renaming a label means changing those texts as well.
constexpr std::string_view kMintJwt = "mint JWT";
constexpr std::string_view kReachable = "gateway reachable";
constexpr std::string_view kWhoami = "authenticated whoami";
constexpr std::string_view kHookMint = "hook token mint";

// The parameters are references held across a suspension, so the caller must keep them alive until
// the result is in; run does so by awaiting it at once.
boost::asio::awaitable<DoctorCheck> gateway_reachable(const std::expected<std::string, config::ConfigFileError>& gateway,
                                                      const net::HttpClient& http) {
    // A gateway that could not be resolved fails with its own error text and no request is sent.
    if (!gateway) co_return DoctorCheck::fail(kReachable, gateway.error().text());
    auto asking = gateway::fetch::health(gateway::GatewayClient{*gateway, http});
    const auto answered = co_await std::move(asking);
    if (!answered) co_return DoctorCheck::fail(kReachable, fmt::format("{}: {}", *gateway, answered.error().text()));
    co_return DoctorCheck::ok(kReachable, fmt::format("{} responds on /health", *gateway));
}

// Tests the token before the gateway, so when both are missing the line points back to the minting
// step.
boost::asio::awaitable<DoctorCheck> authenticated_whoami(
    const std::expected<std::string, config::ConfigFileError>& gateway, const std::optional<std::string>& token,
    const net::HttpClient& http) {
    if (!token) co_return DoctorCheck::fail(kWhoami, "skipped: no bearer token available (see `mint JWT` above)");
    if (!gateway) co_return DoctorCheck::fail(kWhoami, fmt::format("whoami failed: {}", gateway.error().text()));
    auto asking = gateway::identity::fetch_whoami(gateway::GatewayClient{*gateway, http}, *token);
    const auto answered = co_await std::move(asking);
    if (answered) co_return DoctorCheck::ok(kWhoami, "GET /v1/ostrel/whoami returned identity");
    // A 401 is singled out because it has a clear remedy. An error without a rejection, or with
    // another status such as 403, falls through to the general text.
    if (const auto* rejection = answered.error().rejection(); rejection && rejection->status == 401)
        co_return DoctorCheck::fail(kWhoami, fmt::format("{} returned 401 — the PAT is invalid or revoked; mint a new one "
                                                         "and re-run `{} login`",
                                                         rejection->endpoint, brand::current().app_slug));
    co_return DoctorCheck::fail(kWhoami, fmt::format("whoami failed: {}", answered.error().text()));
}

// Goes further than looking for stored credentials: it loads the client and has the gateway mint a
// token with it, which tests the whole path a plugin hook depends on.
boost::asio::awaitable<DoctorCheck> hook_token_mint(context::OstrelContext& app,
                                                    const std::expected<std::string, config::ConfigFileError>& gateway) {
    auto& oauth = app.plugin_oauth();
    // Loading goes through the secret store, so it runs on the blocking executor. The captured
    // reference belongs to the app, which outlives the await.
    auto load = [&oauth] { return auth::plugin_oauth::load_client(oauth.secrets(), oauth.env()); };
    auto loading = tasks::run_blocking(oauth.blocking(), load);
    const auto loaded = co_await std::move(loading);
    // The result has two levels: an error means the store could not be read and is a Fail, while a
    // successful read without a client is a Warn, since a client is only created on first use.
    if (!loaded) co_return DoctorCheck::fail(kHookMint, fmt::format("load OAuth client creds: {}", loaded.error().text()));
    if (!*loaded)
        co_return DoctorCheck::warn(
            kHookMint,
            "no ostrel OAuth client provisioned yet — provisioning is lazy, on the first plugin hook request, not "
            "during sync. On the in-memory credential backend a separate process legitimately sees none; check "
            "`credential store` above.");
    // Comes after the client tests, so a missing client is reported even when the gateway is
    // unresolved too.
    if (!gateway) co_return DoctorCheck::fail(kHookMint, fmt::format("mint failed: {}", gateway.error().text()));
    // Refers into the loaded result, which stays in the coroutine's frame until the mint has
    // finished.
    const auto& client = **loaded;
    const gateway::GatewayClient gateway_client{*gateway, app.http_client()};
    // The minted token is dropped here: only whether the gateway accepted the client is shown.
    auto minting = gateway::mint_plugin_hook_token(gateway_client, client, client.creds.token_endpoint, "__doctor__");
    const auto minted = co_await std::move(minting);
    if (minted)
        co_return DoctorCheck::ok(kHookMint, fmt::format("{} accepted hook:govern hook:track for client {}",
                                                         client.creds.token_endpoint, client.creds.client_id));
    // An answer from the gateway is shown with status and body excerpt, which the operator needs
    // to correct the grant. Errors without such an answer carry only their own text.
    if (const auto* rejection = minted.error().rejection())
        co_return DoctorCheck::fail(
            kHookMint, fmt::format("gateway rejected hook token: status={} body={} — operator action: confirm the ostrel "
                                   "OAuth client grants `hook:govern hook:track` and that service-tier scopes are not "
                                   "being intersected with owner roles",
                                   rejection->status, rejection->rejection.excerpt));
    co_return DoctorCheck::fail(kHookMint, fmt::format("mint failed: {}", minted.error().text()));
}

}  // namespace

boost::asio::awaitable<DoctorReport> run(context::OstrelContext& app) {
    DoctorReport report;
    auto loaded = config::profile::load_with_default_gateway();
    // Nearly all later steps need the configuration, so the report ends with this one line. The
    // flag is set by hand because the computation at the end is not reached.
    if (!loaded) {
        report.checks.push_back(DoctorCheck::fail("config", loaded.error().text()));
        report.failed = true;
        co_return report;
    }
    const auto& config = *loaded;

    // Faults recorded at startup are added as Fail, so a single one makes the whole report fail
    // even if the later checks pass.
    for (const auto& fault : app.startup_faults())
        report.checks.push_back(DoctorCheck::fail("startup", fmt::format("{}: {}", fault.label, fault.detail)));

    // A braced list is evaluated from left to right, which fixes the order of these four lines.
    // The configuration is captured by reference and lives in this coroutine's frame while the
    // task runs.
    auto local = [&config] {
        return Lines{check_config_file(), check_credential_source(config), check_cached_token_scope(config),
                     check_install_record(config)};
    };
    auto checking_local = tasks::run_blocking(app.blocking_executor(), local);
    append(report.checks, co_await std::move(checking_local));

    // Stays empty when minting fails; the whoami check then reports that it was skipped and sends
    // no request.
    std::optional<std::string> token;
    auto minting = auth::bearer_token(config, identifiers::new_session_id(), app.http_client());
    if (auto minted = co_await std::move(minting); minted) {
        token = std::move(minted->token);
        report.checks.push_back(DoctorCheck::ok(kMintJwt, "auth chain produced a bearer token — see `authenticated "
                                                          "whoami` below for whether the gateway actually accepts it"));
    } else {
        report.checks.push_back(DoctorCheck::fail(kMintJwt, credential_failure(minted.error()).message));
    }

    // Resolved once and kept as value or error, so each gateway check can word the failure in its
    // own line.
    const auto gateway = config::profile::resolve_gateway(config.gateway_url);
    auto reaching = gateway_reachable(gateway, app.http_client());
    report.checks.push_back(co_await std::move(reaching));
    auto asking = authenticated_whoami(gateway, token, app.http_client());
    report.checks.push_back(co_await std::move(asking));

    // Gathering happens inside the task as well, so the adapters' probes also run on the blocking
    // executor.
    auto installation = [&app] {
        const auto shared = gather(app);
        Lines lines;
        // The table's order is the report's order; the rows run one after another and share the
        // same constant facts.
        for (const auto row : kRows) row(shared, lines);
        return lines;
    };
    auto checking_installation = tasks::run_blocking(app.blocking_executor(), installation);
    append(report.checks, co_await std::move(checking_installation));

    // Stays after the installation checks because its warning refers the reader to the `credential
    // store` line above.
    auto hooking = hook_token_mint(app, gateway);
    report.checks.push_back(co_await std::move(hooking));

    // Only a Fail counts: twenty Ok lines and two Warn lines leave the flag false, one Fail among
    // them sets it.
    report.failed = std::ranges::any_of(report.checks, [](const auto& c) { return c.status == CheckStatus::Fail; });
    co_return report;
}

std::uint8_t command(context::OstrelContext& app) {
    auto running = run(app);
    const auto report = app.block_on(std::move(running));
    // No report at all is different from a failed one: the error goes to the log, nothing is
    // printed as a report and the general failure code is returned.
    if (!report) {
        stdio::warn_to_log(report.error().text());
        return exit_code::failure;
    }
    // The report is printed before the exit code is derived from it, so a failing run still shows
    // all its lines.
    stdio::out(doctor_report_text(*report));
    return doctor_exit_code(*report);
}

}  // namespace ostrel::cli::doctor
