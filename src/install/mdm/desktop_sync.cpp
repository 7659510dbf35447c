/*
 * Brings Claude Desktop's managed policy up to date during a sync. sync_desktop_policy refreshes
 * the profile and probes the MCP servers, then hands the rest to a blocking worker, which
 * refreshes the tool catalog before it renders and stores the policy. An unelevated run tries the
 * elevated writer first and falls back to the user's hive; an elevated run writes the machine hive
 * directly. A writer that fails or a catalog that had to be dropped becomes a warning, while other
 * failures end the sync. Clearing the managed server list is a separate entry point that shares
 * the store but not this path.
 */
#include "install/mdm/desktop_sync.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "config/store/windows_registry_write.hpp"
#include "identifiers/text.hpp"
#include "install/apply/path_access.hpp"
#include "install/policy_writer/child.hpp"
#include "json/try.hpp"
#include "obs/event.hpp"
#include "overloaded.hpp"
#include "proxy/scoped_token.hpp"
#include "proxy/secret.hpp"
#include "sync/provision.hpp"
#include "sysproc.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::install::mdm::sync {

namespace {

namespace fs = std::filesystem;
namespace store = config::store;
using policy_writer::PolicyWriterError;
using Unexpected = std::unexpected<ApplyError>;

constexpr std::string_view kTarget = "nimbrel_ostrel::install::mdm::sync";
constexpr std::string_view kApiKeyName = "inferenceGatewayApiKey";
constexpr std::string_view kManagedMcpServers = "managedMcpServers";

host_sync::HostWarning warn(host_sync::HostWarningKind kind, std::string message) {
    return host_sync::warning(kind, host_sync::PluginTarget::host(models::HostKind::ClaudeDesktop), std::move(message));
}

// Two receipts give "first; second" on one line, and an empty span gives an empty string.
std::string receipt_lines(std::span<const PolicyReceipt> receipts) {
    std::vector<std::string> lines;
    for (const auto& receipt : receipts) lines.push_back(receipt_line(receipt));
    return fmt::format("{}", fmt::join(lines, "; "));
}

// The detail of a direct write the kernel or the machine policy refused: the store failure,
// also inside a partial result.
std::optional<std::string> approval_detail(const InstallError& failure) {
    // Points into `failure` throughout, so nothing is copied until a message is built. A failure
    // that holds no store error leaves it null, and the result is none.
    const store::StoreError* current = nullptr;
    if (const auto* held = failure.as<InstallError::Store>()) current = &held->source;
    // A partial result may hold the store failure one level down, and its source may be null,
    // hence the test before it is followed.
    if (const auto* partial = failure.as<InstallError::Partial>(); partial && partial->source)
        if (const auto* held = partial->source->as<InstallError::Store>()) current = &held->source;
    // Follows nested store partials down to the first denial or conflict. Any other store error,
    // or a partial without a source, ends the walk with none, and `enforce` then reports a plain
    // step failure instead of asking for elevation.
    while (current) {
        if (const auto* denied = current->as<store::StoreError::AccessDenied>())
            return fmt::format("writing {} under {} was denied", denied->subkey, store::hive_folder(denied->hive));
        if (const auto* conflict = current->as<store::StoreError::HiveConflict>())
            return fmt::format("{} in the machine policy folder holds different values for {}", conflict->subkey,
                               fmt::join(conflict->differing, ", "));
        const auto* partial = current->as<store::StoreError::Partial>();
        current = partial ? partial->source.get() : nullptr;
    }
    return std::nullopt;
}

// Refreshes the tool catalog from the probe results. Ok with a warning when the refresh failed
// and the stale catalog was deleted; the error when it could not be deleted either.
std::expected<std::optional<host_sync::HostWarning>, ApplyError> refresh_tool_catalog(
    std::span<const proxy::mcp_probe::McpServerAuth> results, const mcp_registry::McpRegistryTable& registry,
    const platform::Environment& env) {
    // Update and prune share one result, so a failure of either takes the same recovery path
    // below. TRY returns from this lambda and not from the function.
    auto refreshed = [&]() -> std::expected<void, io::Error> {
        TRY(update_tool_catalog(results, env));
        // The names come from the registry and not from the probe results, so a registered server
        // whose probe did not succeed is still in the list given to the prune.
        std::vector<std::string> current;
        for (const auto& entry : registry) current.push_back(entry.first);
        return prune_tool_catalog(current, env);
    }();
    if (refreshed) {
        const auto authenticated = std::ranges::count(results, proxy::mcp_probe::McpAuthState::Authenticated,
                                                      &proxy::mcp_probe::McpServerAuth::state);
        LOG_INFO(kTarget, "mcp tool catalog refreshed for the desktop tool policy", {"authenticated", authenticated});
        return std::nullopt;
    }
    const auto error = refreshed.error().text();
    // A catalog that could not be refreshed is removed so that the policy does not rest on old
    // tools. When even that fails, the error stops the sync before `enforce` runs, and no policy
    // is written.
    if (auto removed = remove_tool_catalog(env); !removed)
        return Unexpected(ApplyError{ApplyError::Io{
            fmt::format("tool catalog not refreshed ({}) and could not be invalidated; desktop policy withheld", error),
            std::move(removed.error())}});
    LOG_WARN(kTarget, "mcp tool catalog not refreshed; wildcard tool policies are withheld", {"error", error});
    return warn(host_sync::HostWarningKind::ToolCatalog,
                fmt::format("tool catalog not refreshed ({}); managed connectors with a wildcard tool policy are "
                            "withheld until the next successful sync",
                            error));
}

// The writer's request from what the sync kept; each failure in the writer's own terms.
std::expected<DesktopWriterRequest, PolicyWriterError> writer_request(const DesktopSync& sync,
                                                                      const ProfileReadBack& read_back) {
    const auto& env = sync.context.env;
    auto envelope = read_manifest_envelope(env);
    if (!envelope)
        return std::unexpected(PolicyWriterError{
            PolicyWriterError::Io{"read the last verified manifest envelope", std::move(envelope.error())}});
    // Reading worked but found nothing. The request has to carry the envelope, so this is reported
    // as the writer being unavailable and not as an I/O failure.
    if (!*envelope)
        return std::unexpected(PolicyWriterError{
            PolicyWriterError::Unavailable{"no verified manifest envelope has been kept yet; sync once first"}});
    // Reads the catalog from disk, which is why refresh_tool_catalog has to run earlier in the
    // same sync.
    auto catalog = load_tool_catalog(env);
    if (!catalog)
        return std::unexpected(
            PolicyWriterError{PolicyWriterError::Io{"read the tool catalog", std::move(catalog.error())}});
    auto sid = sysproc::current_user_sid();
    auto secret = integration::reapply::loopback_secret_or_mint(sync.endpoint.secret, env);
    if (!secret)
        return std::unexpected(
            PolicyWriterError{PolicyWriterError::Io{"read the loopback secret", std::move(secret.error())}});
    // The request carries the token derived for the Claude Desktop host, not the loopback secret
    // itself.
    proxy::handle::LoopbackEndpoint endpoint{
        .port = sync.endpoint.port,
        .secret = proxy::scoped_token::host_token(*secret, models::HostKind::ClaudeDesktop)};
    // Headers, models and organization id are those read back from the lines `enforce` has just
    // rendered, not worked out a second time. The gateway is copied out before the envelope is
    // moved, and both belong to the same kept record.
    return DesktopWriterRequest{
        .requester_sid = std::move(sid),
        .gateway = (*envelope)->gateway.str(),
        .envelope = std::move((*envelope)->envelope),
        .endpoint = std::move(endpoint),
        .headers = read_back.custom_headers,
        .models = read_back.models,
        .organization_uuid = read_back.organization_uuid,
        .tool_catalog = std::move(*catalog),
    };
}

// The old secret's fingerprint when the machine policy carries another secret than `lines`.
std::optional<std::string> replaced_fingerprint(const store::PolicyStore& policies,
                                                std::span<const RegistryLine> lines) {
    const auto pairs = name_text_pairs(lines);
    const auto next = lookup_pair(pairs, kApiKeyName);
    const auto existing = policies.read_policy_value(kApiKeyName);
    // A failed read is treated like an absent value: the result only feeds a notice, so it must
    // not hold up the write.
    if (!next || !existing || !*existing) return std::nullopt;
    // The stored text is trimmed first, so surrounding whitespace does not pass for a different
    // secret. Comparison and log use fingerprints, which keeps both secrets out of the log.
    const auto old_print = proxy::secret::fingerprint(identifiers::trim_unicode(**existing));
    const auto new_print = proxy::secret::fingerprint(*next);
    if (old_print == new_print) return std::nullopt;
    LOG_WARN(kTarget, "replacing a machine Claude policy written for another ostrel secret",
             {"old_fingerprint", old_print}, {"new_fingerprint", new_print});
    return old_print;
}

// The direct write into the machine hive (elevated) or the user's; the summary line.
std::expected<std::string, InstallError> write_directly(const DesktopSync& sync) {
    const auto& env = sync.context.env;
    // Comes first so that a workspace folder that cannot be created stops the run before any
    // policy value is written.
    TRY(ensure_workspace(env));
    const auto lines = TRY(desktop_policy_registry_lines(sync.endpoint, sync.context));
    // Has to be read before the write below replaces the old value. An unelevated run leaves the
    // machine policy alone, so there is nothing to compare.
    const auto replaced = sync.elevated ? replaced_fingerprint(*sync.store, lines) : std::nullopt;
    const auto hive = sync.elevated ? store::PolicyHive::Machine : store::PolicyHive::User;
    const auto entries = store_entries(lines);
    auto receipt = policy_writer::child::apply_policy_list(*sync.store, hive, entries);
    if (!receipt) return std::unexpected(InstallError{InstallError::Store{std::move(receipt.error())}});
    // Runs after the write: a missing or inaccessible plugin folder makes the result a failure
    // even though the policy values are already stored. Elevated runs skip the check.
    if (!sync.elevated) TRY(check_org_plugins(env));
    auto summary = receipt_line(*receipt);
    if (replaced)
        summary += fmt::format(
            "; replaced a machine policy carrying another ostrel's secret (fingerprint {}) — any other account's "
            "Claude Desktop on this computer now needs a repair",
            *replaced);
    return summary;
}

// Everything after the two awaited steps; blocking.
std::expected<Warnings, ApplyError> enforce(const DesktopSync& sync,
                                            std::optional<host_sync::HostWarning> catalog_warning) {
    Warnings warnings;
    if (catalog_warning) warnings.push_back(std::move(*catalog_warning));

    // Rendered before a route is chosen, since neither the writer nor the direct write can go
    // ahead without a policy that renders.
    auto lines = desktop_policy_registry_lines(sync.endpoint, sync.context);
    if (!lines)
        return Unexpected(
            ApplyError{ApplyError::Step{"render the desktop policy for the elevated writer", lines.error().text()}});
    // The request's inputs are recovered from the rendered lines themselves. This happens in
    // elevated runs too, so lines that cannot be read back stop the run before anything is
    // written.
    const auto pairs = name_text_pairs(*lines);
    auto read_back = custom_headers_from_profile(pairs);
    if (!read_back)
        return Unexpected(ApplyError{ApplyError::Step{"derive the elevated writer's request from the desktop policy",
                                                      read_back.error().text()}});

    if (!sync.elevated) {
        // An unavailable writer records its reason as the failure, and an available one is tried.
        // Any other state leaves `failure` empty, so the direct write follows without a warning.
        const auto probed = sync.writer ? sync.writer->probe() : WriterProbe{};
        std::optional<PolicyWriterError> failure;
        if (probed.state == WriterProbe::State::Unavailable) {
            failure = PolicyWriterError{PolicyWriterError::Unavailable{probed.reason}};
        } else if (probed.state == WriterProbe::State::Available) {
            // The lambda gives TRY somewhere to return to, so a request that cannot be built is
            // handled just like one the writer refused.
            auto receipts = [&]() -> std::expected<std::vector<PolicyReceipt>, PolicyWriterError> {
                const auto request = TRY(writer_request(sync, *read_back));
                return sync.writer->request_write(request);
            }();
            // The writer has applied the full policy, so the function returns here and
            // write_directly, with its workspace and plugin folder steps, is not reached.
            if (receipts) {
                const auto summary = fmt::format(
                    "{} ← full policy via the elevated writer ({})",
                    sync.store->key_location(store::PolicyHive::Machine, store::PolicyKey::Claude),
                    receipt_lines(*receipts));
                LOG_INFO(kTarget, "managed policy enforced on sync through the elevated writer", {"summary", summary});
                return warnings;
            }
            failure = std::move(receipts.error());
        }
        // Only a warning, because the direct write may still succeed. If that fails as well, the
        // ApplyError alone is returned and the collected warnings go with it.
        if (failure)
            warnings.push_back(warn(host_sync::HostWarningKind::PolicyWriter,
                                    fmt::format("the elevated policy writer did not apply the policy ({}); falling "
                                                "back to the write that needs administrator approval",
                                                failure->text())));
    }

    auto summary = write_directly(sync);
    if (!summary) {
        // Asking for elevation makes sense only for a run that lacks it. An elevated run that
        // meets the same denial gets the general step error below.
        if (!sync.elevated)
            if (auto detail = approval_detail(summary.error()))
                return Unexpected(
                    ApplyError{ApplyError::ElevationRequired{"the Claude Desktop machine policy", std::move(*detail)}});
        return Unexpected(ApplyError{ApplyError::Step{"mdm refresh", summary.error().text()}});
    }
    LOG_INFO(kTarget, "managed policy enforced on sync", {"summary", *summary});
    return warnings;
}

}  // namespace

// Keeps the order and number of the lines. Flags and JSON were already turned into text when the
// lines were made, so name and text are all that is carried over.
std::vector<store::PolicyEntry> store_entries(std::span<const RegistryLine> lines) {
    std::vector<store::PolicyEntry> entries;
    entries.reserve(lines.size());
    for (const auto& line : lines) entries.push_back({line.name, line.text});
    return entries;
}

std::expected<void, InstallError> check_org_plugins(const platform::Environment& env) {
    auto target = ostrel::sync::provision::system_org_plugins_target(env);
    if (!target) return std::unexpected(InstallError{InstallError::OrgPlugins{"location", io::other(target.error())}});
    std::error_code ec;
    // With `ec` given, a query that fails returns false instead of throwing, so a path that cannot
    // be examined is also reported as missing.
    if (!fs::exists(target->path, ec))
        return std::unexpected(InstallError{InstallError::OrgPluginsMissing{target->path}});
    if (auto access = apply::check_path_access(target->path, env); !access)
        return std::unexpected(InstallError{InstallError::OrgPlugins{"access check", std::move(access.error())}});
    return {};
}

// None means that the brand has no workspace folder and is not a failure; the created or existing
// folder is returned otherwise.
std::expected<std::optional<fs::path>, InstallError> ensure_workspace(const platform::Environment& env) {
    if (brand::current().workspace_folder.empty()) return std::nullopt;
    const auto folder = basedirs::workspace_dir(env);
    if (!folder) return std::unexpected(InstallError{InstallError::Resolve{"USERPROFILE"}});
    std::error_code ec;
    // Missing parents are created too, and an existing folder sets no error, so repeated syncs
    // succeed. The return value is false for an existing folder, which is why `ec` is tested
    // instead.
    fs::create_directories(*folder, ec);
    if (ec)
        return std::unexpected(InstallError{InstallError::Io{"create workspace", *folder, io::os_error(ec.value())}});
    return folder;
}

// Names a and b give "outcome: location [a, b]". Values are left out, so the API key does not
// reach summaries or logs through this line.
std::string receipt_line(const PolicyReceipt& receipt) {
    return fmt::format("{}: {} [{}]", store::outcome_debug(receipt.outcome), receipt.location,
                       fmt::join(receipt.names, ", "));
}

std::expected<std::vector<policy::ValueEntry>, InstallError> desktop_policy_values(
    const proxy::handle::LoopbackEndpoint& endpoint, const DesktopPolicyContext& context,
    const std::optional<std::vector<std::string>>& egress_hosts) {
    auto secret = integration::reapply::loopback_secret_or_mint(endpoint.secret, context.env);
    if (!secret)
        return std::unexpected(InstallError{
            InstallError::Io{"read loopback secret", proxy::secret::loopback_key_path(context.env).value_or(fs::path()),
                             std::move(secret.error())}});
    // The resolved secret goes into a copy: the caller's endpoint stays unchanged, and
    // profile_inputs works with the same secret that was just read or minted.
    auto with_secret = endpoint;
    with_secret.secret = std::move(*secret);
    auto inputs = integration::reapply::profile_inputs(with_secret, context.registry, context.overrides, context.env);
    if (!inputs) return std::unexpected(InstallError{InstallError::ProfileFacts{inputs.error().text()}});
    return rendered_policy_values(integration::reapply::render_inputs_for(*inputs, models::HostKind::ClaudeDesktop),
                                  context.env, context.layout, egress_hosts);
}

// Mostly a change of field names between two input types: api_key becomes host_token,
// extra_headers becomes custom_headers and tool_policies becomes mcp_servers. A field left out
// here would keep its default in the rendered policy without any error.
std::expected<std::vector<policy::ValueEntry>, InstallError> rendered_policy_values(
    const integration::reapply::RenderedInputs& rendered, const platform::Environment& env,
    const config::store::StoreLayout& layout, const std::optional<std::vector<std::string>>& egress_hosts) {
    policy::RenderInputs render;
    render.loopback_base_url = rendered.base_url;
    render.host_token = rendered.api_key;
    render.custom_headers = rendered.extra_headers;
    render.egress_hosts = egress_hosts;
    render.organization_uuid = rendered.organization_id;
    render.mcp_servers = rendered.tool_policies;
    // An empty model list is passed on as none, not as a list with no entries.
    std::optional<std::vector<std::string>> ids;
    if (!rendered.models.empty()) ids = rendered.models;
    return inference_models_value(ids, rendered.model_limits, std::move(render), env, layout);
}

// The end of the rendering chain, from endpoint and context through policy values to text lines.
// Both `enforce` and write_directly start from it.
std::expected<std::vector<RegistryLine>, InstallError> desktop_policy_registry_lines(
    const proxy::handle::LoopbackEndpoint& endpoint, const DesktopPolicyContext& context,
    const std::optional<std::vector<std::string>>& egress_hosts) {
    const auto values = TRY(desktop_policy_values(endpoint, context, egress_hosts));
    return reg_sz_lines(values);
}

// `sync` is taken by value so that it lives in the coroutine frame across every suspension; a
// reference could outlast the caller's object.
boost::asio::awaitable<std::expected<Warnings, ApplyError>> sync_desktop_policy(DesktopSync sync) {
    // A failed refresh ends the sync before any server is probed or any policy is touched.
    auto refreshing = sync.refresh_profile();
    if (auto refreshed = co_await std::move(refreshing); !refreshed)
        co_return Unexpected(ApplyError{ApplyError::Step{"refresh the ostrel profile", std::move(refreshed.error())}});

    std::vector<proxy::mcp_probe::McpServerAuth> results;
    // The registry may be null or empty. In both cases nothing is probed and the tool catalog
    // stays as it is; the flag also guards the dereference inside the worker below.
    const bool has_servers = sync.context.registry && !sync.context.registry->empty();
    if (has_servers) {
        auto probing = sync.probe_servers();
        results = co_await std::move(probing);
    }

    // Captures the coroutine's locals by reference, which holds because the coroutine awaits this
    // work before it returns.
    auto work = [&sync, &results, has_servers]() -> std::expected<Warnings, ApplyError> {
        std::optional<host_sync::HostWarning> catalog_warning;
        // The catalog is settled before `enforce`, which may send it to the elevated writer.
        if (has_servers) {
            auto refreshed = refresh_tool_catalog(results, *sync.context.registry, sync.context.env);
            if (!refreshed) return Unexpected(std::move(refreshed.error()));
            catalog_warning = std::move(*refreshed);
        }
        return enforce(sync, std::move(catalog_warning));
    };
    // File and policy store work blocks, so it runs on the blocking executor and does not hold up
    // the one driving this coroutine.
    auto enforcing = tasks::run_blocking(sync.blocking, std::move(work));
    co_return co_await std::move(enforcing);
}

std::expected<void, ApplyError> clear_managed_mcp_servers(store::PolicyStore& policies, bool elevated) {
    const auto hive = elevated ? store::PolicyHive::Machine : store::PolicyHive::User;
    // The list is emptied by writing the JSON text "[]", not by deleting the value, so the hive
    // states explicitly that there are no managed servers.
    const std::vector<store::PolicyEntry> entries = {{std::string(kManagedMcpServers), std::string("[]")}};
    auto outcome =
        store::windows_registry_write::write_policy_values(policies, hive, store::PolicyKey::Claude, entries);
    // The machine policy names servers of its own: a user cannot change it and it is not this
    // user's to clear, so the user's sync goes on without it; the user's own copy still goes.
    if (!outcome && !elevated && outcome.error().as<store::StoreError::HiveConflict>()) {
        // Passing `false` aims the removal at the user's copy. If it fails, that error is
        // returned; otherwise the conflict is only logged and the call succeeds with the machine
        // value unchanged.
        const std::vector<std::string> names = {std::string(kManagedMcpServers)};
        if (auto cleared = policy_writer::child::clear_registry_policy(policies, false, names); !cleared)
            return Unexpected(ApplyError{ApplyError::Step{"mdm clear", cleared.error().text()}});
        LOG_WARN(kTarget, "managedMcpServers left as the machine policy holds it", {"location", policies.key_location(store::PolicyHive::Machine, store::PolicyKey::Claude)},
                 {"error", outcome.error().text()});
        return {};
    }
    // Takes every remaining failure, including a hive conflict met by an elevated run.
    if (!outcome) return Unexpected(ApplyError{ApplyError::Step{"mdm clear", outcome.error().text()}});
    if (elevated) {
        // The write above went to the machine hive, so the user's own copy is removed as well,
        // with the same call as in the conflict case. A failure here is returned although the
        // machine value has already been emptied.
        const std::vector<std::string> names = {std::string(kManagedMcpServers)};
        if (auto cleared = policy_writer::child::clear_registry_policy(policies, false, names); !cleared)
            return Unexpected(ApplyError{ApplyError::Step{"mdm clear", cleared.error().text()}});
    }
    const auto location = policies.key_location(hive, store::PolicyKey::Claude);
    // There is no catch-all handler, so an outcome type added to the variant fails to compile
    // until it gets a line here.
    const auto line =
        std::visit(Overloaded{
                       [&](const store::Written&) { return fmt::format("{} ← managedMcpServers", location); },
                       [&](const store::AlreadyVerified&) { return fmt::format("{} already verified", location); },
                       [&](const store::SatisfiedByMachine&) {
                           // Names the machine location because the value is held there, whereas
                           // `location` belongs to the hive this write was aimed at.
                           return fmt::format(
                               "{} already holds this managedMcpServers value; the "
                               "per-user copy was not written",
                               policies.key_location(store::PolicyHive::Machine, store::PolicyKey::Claude));
                       },
                   },
                   *outcome);
    LOG_INFO(kTarget, "managedMcpServers policy cleared", {"result", line});
    return {};
}

}  // namespace ostrel::install::mdm::sync
