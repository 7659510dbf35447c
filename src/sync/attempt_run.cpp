/*
 * Runs one sync attempt from start to finish as a coroutine and turns each way it can end into a
 * summary or a SyncError. Under the in-process permit and the lock between processes, run_attempt
 * fetches and verifies the manifest, settles the org-plugins folder, saves the envelope, applies
 * the manifest, writes the last-sync record and updates Claude Code's model settings. Receipts and
 * device enrolment are best effort: their failures are logged and the attempt goes on. A failure
 * in a later step ends it, except that a permission error in the system folder earns one re-grant
 * and a second apply. Dependencies come in through AttemptServices, so a caller can supply its
 * own.
 */
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "auth/profile.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "cli/login/device_name.hpp"
#include "config/profile.hpp"
#include "context.hpp"
#include "feedback/enrol.hpp"
#include "gateway/fetch.hpp"
#include "gateway/identity/enrol.hpp"
#include "install/managed_mcp.hpp"
#include "install/mdm/claude_code_settings/model_picker.hpp"
#include "integration/enrol/claude_code.hpp"
#include "obs/event.hpp"
#include "obs/span.hpp"
#include "sync/apply.hpp"
#include "sync/attempt.hpp"
#include "sync/manifest/fetch.hpp"
#include "sync/process_lock.hpp"
#include "sync/provision.hpp"
#include "sync/replay_check.hpp"
#include "sync/seed_model.hpp"

namespace ostrel::sync::attempt {

namespace {

constexpr std::string_view kSyncTarget = "nimbrel_ostrel::sync";
constexpr std::string_view kAttemptTarget = "nimbrel_ostrel::sync::attempt";
constexpr std::string_view kSeedTarget = "nimbrel_ostrel::sync::seed_model";

namespace org_plugins = integration::claude_desktop::windows::org_plugins;
using models::HostKind;
using Result = std::expected<summary::SyncSummary, SyncError>;

bool enables(const manifest::SignedManifest& payload, HostKind host) {
    return std::find(payload.enabled_hosts.begin(), payload.enabled_hosts.end(), host) != payload.enabled_hosts.end();
}

std::string_view bin() { return brand::current().app_slug; }

// Persistence naming the activity file when the log has failed to write an entry.
std::optional<SyncError> activity_failure(const context::OstrelContext& ctx, const platform::Environment& env) {
    auto failure = feedback::activity_write_failure(ctx.activity());
    if (!failure) return std::nullopt;
    // Without a log folder the path shrinks to the bare "activity.jsonl"; the failure is reported
    // all the same.
    const auto dir = basedirs::log_dir(env).value_or(std::filesystem::path());
    return SyncError{SyncError::Persistence{dir / "activity.jsonl", io::other(failure->text())}};
}

// Step 1: before either lock, so that concurrent attempts may overlap here.
boost::asio::awaitable<void> flush_receipts(const AttemptServices& services, boost::asio::any_io_executor blocking) {
    auto config = config::profile::load_with_default_gateway(services.env);
    // A configuration that does not load, a gateway that does not resolve or a missing evidence
    // check skips the pass quietly, because this step has no result that could stop the attempt.
    if (!config || !services.evidence) co_return;
    auto gateway = config::profile::resolve_gateway(config->gateway_url);
    if (!gateway) co_return;
    auto pass = services.evidence->run_receipts(std::move(*gateway), services.env, std::move(blocking));
    if (auto flushed = co_await std::move(pass); !flushed)
        LOG_DEBUG(kSyncTarget, "Installation receipts remain unacknowledged before sync", {"error", flushed.error().text()});
}

// Step 7: every outcome lets the attempt go on.
boost::asio::awaitable<void> enrol_device(const context::OstrelContext& ctx, const manifest::FetchedManifest& fetched,
                                          const manifest::SignedManifest& payload, const platform::Environment& env) {
    const auto folder = feedback::feedback_dir(env);
    if (!folder) co_return;
    // The enrolment is looked up for this gateway, so one stored for another gateway does not
    // count. A record that cannot be read does not count either, and enrolment goes ahead.
    if (auto stored = feedback::enrol::try_read_enrollment(*folder, fetched.gateway); stored && *stored) co_return;
    // The test of install_id() is also what makes dereferencing it further down valid.
    if (!ctx.identity_durable() || !ctx.install_id()) {
        LOG_WARN(kSyncTarget,
                 "install identity is not durable; device self-enrolment skipped so a throwaway identity is never "
                 "enrolled");
        co_return;
    }
    // The manifest's user wins, the subject of the bearer token is second choice, and with neither
    // the device is enrolled with an empty user.
    std::string user;
    if (payload.user)
        user = payload.user->id.str();
    else if (auto identity = auth::profile::decode_jwt_identity(fetched.bearer); identity && identity->sub)
        user = *identity->sub;
    gateway::identity::EnrolSubject subject{cli::login::default_device_name(), *ctx.install_id(), std::move(user), false};
    auto enrolment = gateway::identity::enroll_and_store_device(fetched.client, fetched.bearer, std::move(subject), env);
    if (auto enrolled = co_await std::move(enrolment); !enrolled)
        LOG_WARN(kSyncTarget, "device self-enrolment failed; installation feedback stays unattributed",
                 {"error", enrolled.error().text()});
}

// Whether some adapter positively says Claude Desktop is not installed.
bool claude_desktop_absent(const AttemptServices& services) {
    // The result is true only if there is at least one Claude Desktop adapter and each of them
    // answers NotInstalled. A missing lookup, another answer or no such adapter gives false, so in
    // doubt the app is treated as present and the system folder is asked for.
    bool absent = false;
    for (const auto* adapter : services.adapters) {
        if (adapter->kind() != HostKind::ClaudeDesktop) continue;
        if (!services.lookup || adapter->app_installed(*services.lookup) != integration::InstalledState::NotInstalled)
            return false;
        absent = true;
    }
    return absent;
}

provision::ProvisionServices provisioning(const AttemptServices& services) {
    return provision::ProvisionServices{services.launcher, services.env, services.org_plugins};
}

// Step 8: the org-plugins folder this attempt writes to.
boost::asio::awaitable<std::expected<org_plugins::OrgPluginsDir, SyncError>> org_plugins_dir(
    context::OstrelContext& ctx, const manifest::SignedManifest& payload, const AttemptServices& services,
    const std::shared_ptr<const context::SyncPermit>& guard) {
    auto resolved = services.org_plugins();
    if (!resolved) co_return std::unexpected(SyncError{SyncError::PathUnresolvable{}});
    // A per-user folder is not enough for an enabled Claude Desktop, so it is kept only when the
    // host is not enabled or the app is known to be absent.
    if (enables(payload, HostKind::ClaudeDesktop) && resolved->scope == org_plugins::Scope::User) {
        if (claude_desktop_absent(services)) {
            // No Cowork reads the system folder here, so asking an administrator for it would
            // only fail every sync.
            LOG_INFO(kAttemptTarget, "Claude Desktop is not installed; org-plugins stay in the per-user folder",
                     {"path", resolved->path});
        } else {
            // Used when provisioning runs without an error but yields no folder; an error from it
            // becomes Provision instead. The system path is the resolver's if it gave one, else it
            // is worked out from the environment.
            const SyncError needed{SyncError::OrgPluginsNeedElevation{
                std::string(bin()), resolved->system_path.value_or(org_plugins::system_org_plugins_dir(services.env))}};
            auto provisioned = co_await provision::provision_org_plugins(ctx, guard, provisioning(services));
            if (!provisioned) co_return std::unexpected(SyncError{SyncError::Provision{std::move(provisioned.error())}});
            if (!*provisioned) co_return std::unexpected(needed);
            // From here on the checks apply to the provisioned folder, whose scope may differ from
            // the one first resolved.
            resolved = std::move(*provisioned);
        }
    }
    std::error_code ec;
    // An existing directory of either scope is used as it is. If it is missing, only a per-user
    // folder is created below; a missing system folder is an error.
    if (std::filesystem::is_directory(resolved->path, ec)) co_return std::move(*resolved);
    if (resolved->scope == org_plugins::Scope::System)
        co_return std::unexpected(SyncError{SyncError::PathMissing{std::string(bin()), resolved->path}});
    std::filesystem::create_directories(resolved->path, ec);
    if (ec)
        co_return std::unexpected(SyncError{SyncError::OrgPluginsCreate{resolved->path, io::os_error(ec.value())}});
    LOG_INFO(kAttemptTarget, "provisioned per-user org-plugins directory", {"path", resolved->path});
    co_return std::move(*resolved);
}

// Looks at the Io alternative alone. Any other ApplyError gives false, whatever its text says.
bool permission_denied(const ApplyError& error) {
    const auto* io = std::get_if<ApplyError::Io>(&error.value);
    return io && io->source.kind == io::ErrorKind::PermissionDenied;
}

// Wraps the apply error, as text, together with the command that restores access, naming the
// program by the brand's slug.
SyncError org_plugins_denied(const std::filesystem::path& path, ApplyError error) {
    return SyncError{SyncError::OrgPluginsDenied{
        path,
        fmt::format(". Re-run `{} install --apply` and approve the administrator prompt to restore the Modify grant on "
                    "the whole tree, or remove the directory as an administrator",
                    bin()),
        io::other(error.text())}};
}

// Step 14.
boost::asio::awaitable<std::expected<void, SyncError>> claude_code_models(const manifest::FetchedManifest& fetched,
                                                                          const manifest::SignedManifest& payload,
                                                                          const AttemptServices& services) {
    if (!enables(payload, HostKind::ClaudeCode)) {
        LOG_DEBUG(kSeedTarget, "manifest does not enable Claude Code; its model settings are not seeded");
        co_return std::expected<void, SyncError>{};
    }
    auto request = auth::profile::resolve_ostrel_profile(fetched.client, services.env);
    auto profile = co_await std::move(request);
    if (!profile) {
        // A 404 counts as success with nothing to write. Any other gateway failure, including one
        // without a rejection, becomes Gateway, and a failure of another kind becomes Profile.
        if (const auto* gateway = std::get_if<auth::AccessError::Gateway>(&profile.error().kind)) {
            const auto* rejection = gateway->source.rejection();
            if (rejection && rejection->status == 404) co_return std::expected<void, SyncError>{};
            co_return std::unexpected(SyncError{SyncError::Gateway{gateway->source}});
        }
        co_return std::unexpected(SyncError{SyncError::Profile{std::move(profile.error())}});
    }
    namespace picker = install::mdm::claude_code_settings::model_picker;
    // The picker is written before the default model is looked at, so it is updated even when the
    // profile names no default, and it stays written if the seeding below fails.
    auto notes = picker::write_model_picker(picker::merge::collect_entries(profile->providers), services.env,
                                            services.claude_code_managed_dir);
    if (!notes) co_return std::unexpected(SyncError{SyncError::ClaudeCodeSettings{"model picker", std::move(notes.error())}});
    for (const auto& note : *notes) LOG_INFO("ostrel::install", "claude code model picker", {"detail", note});
    if (!profile->default_model) co_return std::expected<void, SyncError>{};
    const auto& model = *profile->default_model;
    // The value tells whether a model was written; false means the settings already had one. An
    // error ends the attempt, and by then the last-sync record has already been saved.
    auto seeded = seed_model::seed_default_model(model, services.env, services.claude_code_managed_dir);
    if (!seeded)
        co_return std::unexpected(SyncError{SyncError::ClaudeCodeSettings{"default model seed", std::move(seeded.error())}});
    if (*seeded)
        LOG_INFO(kSeedTarget, "seeded the default model from the ostrel profile", {"model", model});
    else
        LOG_DEBUG(kSeedTarget, "settings already name a model; leaving the user's choice");
    co_return std::expected<void, SyncError>{};
}

// Doubled braces print as single ones, so a run with only force_replay set gives "SyncOptions {
// allow_unsigned: false, force_replay: true, allow_tofu: false, freshness: Memo }". Every
// freshness other than Fresh prints as Memo.
std::string options_debug(const SyncOptions& options) {
    return fmt::format("SyncOptions {{ allow_unsigned: {}, force_replay: {}, allow_tofu: {}, freshness: {} }}",
                       options.allow_unsigned, options.force_replay, options.allow_tofu,
                       options.freshness == gateway::conditional::Freshness::Fresh ? "Fresh" : "Memo");
}

}  // namespace

// The launcher stays null because AttemptServices only borrows it; the two-argument run_attempt
// owns one and fills it in. The org-plugins resolver holds its own copy of the environment and
// resolves anew on each call, so its answer can change while an attempt runs.
AttemptServices services_of(const context::OstrelContext& ctx) {
    const auto& env = ctx.environment();
    return AttemptServices{
        .emitters = integration::registered_emitters(),
        // Every adapter, the hosts not offered for enrolment too: an emitter is skipped only when
        // each app it serves is absent, and the Codex CLI alone is a Codex installation.
        .adapters = integration::build_adapter_catalogue(integration::host_adapters().values(), {}),
        .lookup = ctx.host_lookup(),
        .org_plugins = [env] { return org_plugins::resolve_org_plugins_dir(env); },
        .launcher = nullptr,
        .claude_code_managed_dir = install::managed_mcp::managed_settings_dir(env),
        .policy_layout = config::store::default_layout(env),
        .evidence = feedback::sync::evidence_check(),
        .env = env,
    };
}

boost::asio::awaitable<Result> run_attempt(context::OstrelContext& ctx, SyncOptions options) {
    // Lives in this coroutine's frame, and the attempt is awaited to its end below, so the
    // borrowed pointer stays valid throughout.
    platform::PkexecLauncher launcher;
    auto services = services_of(ctx);
    services.launcher = &launcher;
    co_return co_await run_attempt(ctx, std::move(options), std::move(services));
}

boost::asio::awaitable<Result> run_attempt(context::OstrelContext& ctx, SyncOptions options, AttemptServices services) {
    // The span closes on every way out, carrying the options.
    struct AttemptSpan {
        obs::Span span{kAttemptTarget, "run_attempt"};
        std::string options;
        // Because the span is declared before the permit and the lock, it is destroyed after them
        // and its time includes their release.
        ~AttemptSpan() { span.close({{"options", options}}); }
    } span{.options = options_debug(options)};
    const auto& env = services.env;

    co_await flush_receipts(services, ctx.blocking_executor());

    // Permit first, then the process lock: attempts within one process wait for each other at the
    // gate instead of competing for the lock. On an early return the locals go in reverse order,
    // so the lock is released before this frame's share of the permit.
    auto guard = std::make_shared<const context::SyncPermit>(co_await ctx.sync_gate().acquire());
    auto lock = co_await process_lock::acquire(ctx.blocking_executor(), env);
    if (!lock) co_return std::unexpected(std::move(lock.error()));

    // A log that has failed to write stops the attempt before anything is fetched. The check is
    // repeated at the end to catch entries that failed in the meantime.
    if (auto failed = activity_failure(ctx, env)) co_return std::unexpected(std::move(*failed));
    ctx.sync_progress().post(SyncProgress{"manifest", "manifest", 1, 1});

    auto fetch = manifest::fetch_manifest(ctx.http_client(), options.freshness, env);
    auto fetched = co_await std::move(fetch);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    gateway::fetch::ManifestCheck check{fetched->client, fetched->config, ctx.blocking_executor(),
                                        services.policy_layout, env};
    // The envelope is passed without being moved, since the replay check and the saved record
    // still need it.
    auto verify = gateway::fetch::verified_manifest(std::move(check), fetched->envelope, options.allow_unsigned,
                                                    options.allow_tofu);
    auto verified = co_await std::move(verify);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    // Later steps read this verified payload rather than the envelope's text. It is shared as
    // const so that the apply request can hold it too.
    const auto payload = std::make_shared<const manifest::SignedManifest>(std::move(*verified));
    // A reference into `fetched`, which therefore has to stay in place until the end of the
    // attempt.
    const auto& gateway = fetched->gateway;

    co_await enrol_device(ctx, *fetched, *payload, env);

    auto folder = co_await org_plugins_dir(ctx, *payload, services, guard);
    if (!folder) co_return std::unexpected(std::move(folder.error()));

    // Taken before the replay check and the apply step, so the last-sync record carries the time
    // from before applying, not the time it finished.
    const auto synced_at = std::chrono::system_clock::now();
    // On success this is the previous last-sync state. record_last_sync needs it further down,
    // where a partial sync keeps its manifest version and auto-update setting.
    auto previous = check_replay(
        ReplayCandidate{*payload, fetched->envelope.payload, gateway, options.force_replay, fetched->reused}, env);
    if (!previous) co_return std::unexpected(std::move(previous.error()));
    // Saved before anything is applied, so the accepted envelope is on disk even when the apply
    // step fails or is cancelled.
    if (auto persisted = persist_accepted_envelope(gateway, fetched->envelope, fetched->etag, env); !persisted)
        co_return std::unexpected(std::move(persisted.error()));

    // Failing to find the running executable is not fatal; the hooks then get an empty value.
    std::optional<std::filesystem::path> executable;
    if (auto exe = integration::enrol::claude_code::current_exe()) executable = std::move(*exe);
    // Builds the request and the services for one target folder. The name does not hide the
    // namespace of the same name, because a name in front of `::` is looked up among namespaces
    // and types only. The captured references point into this frame, which outlives both apply
    // runs.
    const auto apply = [&](const std::filesystem::path& org_dir) {
        apply::ApplyServices given{
            .context = &ctx,
            .blocking = ctx.blocking_executor(),
            .source = apply::fetch::Source{fetched->client, fetched->bearer},
            .loopback = apply::hooks::LoopbackHooks{ctx.proxy().loopback.port, ctx.proxy().loopback.secret, env,
                                                    executable},
            .endpoint = ctx.proxy().loopback,
            .hook_tokens = &ctx.plugin_oauth().tokens(),
            .registry = ctx.mcp_registry_cell(),
            .progress = [&ctx](const SyncProgress& progress) { ctx.sync_progress().post(progress); },
            .node = {},
            .emitters = services.emitters,
            .adapters = services.adapters,
            .lookup = services.lookup,
            .evidence = services.evidence,
            .env = env,
        };
        return std::pair{apply::ApplyRequest{gateway, guard.get(), payload, org_dir, options.cancel}, std::move(given)};
    };
    // Both objects stay in this frame, so the second run after a re-grant can use the same request
    // and services.
    auto [request, given] = apply(folder->path);
    auto first = apply::apply_manifest(request, given);
    auto applied = co_await std::move(first);
    // All three conditions are needed: a denied write in a per-user folder skips the re-grant and
    // is reported through from_apply below.
    if (!applied && permission_denied(applied.error()) && folder->scope == org_plugins::Scope::System) {
        auto regrant = provision::provision_org_plugins(ctx, guard, provisioning(services));
        auto regranted = co_await std::move(regrant);
        if (!regranted) co_return std::unexpected(SyncError{SyncError::Provision{std::move(regranted.error())}});
        // Without a granted folder there is no second run, and the error of the first one is
        // reported as the cause.
        if (!*regranted) co_return std::unexpected(org_plugins_denied(folder->path, std::move(applied.error())));
        LOG_WARN(kAttemptTarget, "org-plugins re-granted after a denied plugin replacement; applying again",
                 {"path", folder->path});
        // There is one repeat and no loop, so an administrator is not asked again and again within
        // an attempt.
        auto again = apply::apply_manifest(request, given);
        applied = co_await std::move(again);
        if (!applied) co_return std::unexpected(org_plugins_denied(folder->path, std::move(applied.error())));
    }
    if (!applied) co_return std::unexpected(SyncError::from_apply(std::move(applied.error())));
    // A cancelled run is a value, not an error, of the apply step. It returns before
    // record_last_sync, so the last-sync record on disk is not rewritten.
    if (const auto* cancelled = std::get_if<apply::plugin::Cancelled>(&*applied))
        co_return std::unexpected(SyncError{SyncError::Cancelled{cancelled->applied}});
    const auto& outcome = std::get<ApplyOutcome>(*applied);

    auto partial = record_last_sync(*payload, outcome, gateway, synced_at, *previous, env);
    if (!partial) co_return std::unexpected(std::move(partial.error()));
    // The record is written first, then the partial result travels as an error with the summary
    // inside. Claude Code's model settings are left untouched in this case.
    if (*partial)
        co_return std::unexpected(SyncError{
            SyncError::Partial{std::make_shared<const summary::SyncSummary>(summary::build_summary(*payload, outcome))}});

    // Comes after the record, so a failure here is returned to the caller but does not undo the
    // recorded sync.
    auto models = claude_code_models(*fetched, *payload, services);
    if (auto seeded = co_await std::move(models); !seeded) co_return std::unexpected(std::move(seeded.error()));

    if (auto failed = activity_failure(ctx, env)) co_return std::unexpected(std::move(*failed));
    // Gives up this frame's share of the permit before the summary is built. The early returns
    // leave that to the destructor.
    guard.reset();
    co_return summary::build_summary(*payload, outcome);
}

}  // namespace ostrel::sync::attempt
