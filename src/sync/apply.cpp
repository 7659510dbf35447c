#include "sync/apply.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include "feedback/enrol.hpp"
#include "fsutil/remove.hpp"
#include "integration/reapply.hpp"
#include "integration/reapply/host.hpp"
#include "obs/span.hpp"
#include "sync/apply/skill_bodies.hpp"
#include "sync/attempt.hpp"
#include "sync/registry_refresh.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::sync::apply {

namespace {

constexpr std::string_view kLockContext = "serialize native host installation";

ApplyError lock_error(io::Error source) { return ApplyError{ApplyError::Io{std::string(kLockContext), std::move(source)}}; }

// The payload's user record pretty-printed, or "null" without one.
std::expected<std::string, ApplyError> user_record_text(const manifest::SignedManifest& payload) {
    if (!payload.user) return std::string("null");
    try {
        json::Value value;
        to_json(value, *payload.user);
        return value.dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(ApplyError{ApplyError::Serialize{"user", e.what()}});
    }
}

std::vector<std::string> plugin_ids(const manifest::SignedManifest& payload) {
    std::vector<std::string> ids;
    for (const auto& plugin : payload.plugins) ids.push_back(plugin.id.str());
    return ids;
}

}  // namespace

boost::asio::awaitable<std::expected<Applied, ApplyError>> apply_manifest(const ApplyRequest& request,
                                                                          const ApplyServices& services) {
    const auto& payload = *request.payload;

    // Native host installation takes the same lock; it is held until the step returns. Without a
    // feedback folder there is no enrolment to record evidence for.
    auto feedback_dir = feedback::feedback_dir(services.env);
    if (!feedback_dir)
        co_return std::unexpected(
            lock_error(io::other(feedback::FeedbackError{feedback::FeedbackError::EnrollmentRequired{}}.text())));
    auto locking = feedback::sync::evidence_job(*feedback_dir, request.cancel, services.blocking);
    auto locked = co_await std::move(locking);
    if (std::holds_alternative<feedback::sync::LockCancelled>(locked)) co_return plugin::Cancelled{0};
    if (auto* failed = std::get_if<io::Error>(&locked)) co_return std::unexpected(lock_error(std::move(*failed)));
    [[maybe_unused]] const auto install_lock = std::get<platform::Fd>(std::move(locked));

    auto dirs = integration::reapply::prepare_staging_dir(request.org_plugins_dir, services.env);
    if (!dirs) co_return std::unexpected(std::move(dirs).error());

    const auto publish_check = [&]() { return attempt::verify_gateway_unchanged(request.gateway, services.env); };
    const plugin::ReconcileContext reconcile{
        .source = services.source,
        .target_root = request.org_plugins_dir,
        .metadata_dir = dirs->metadata,
        .staging_dir = dirs->staging,
        .cancel = request.cancel,
        .blocking = services.blocking,
        .loopback = services.loopback,
        .hook_tokens = services.hook_tokens,
        .publish_check = publish_check,
        .progress = services.progress,
        .node = services.node,
    };
    const obs::Span span("nimbrel_ostrel::sync::apply::plugin", "apply_plugins");
    auto reconciling = plugin::reconcile_plugins(reconcile, payload.plugins, payload.hooks);
    auto reconciled = co_await std::move(reconciling);
    span.close({});
    fsutil::remove::remove_leftover_dir(dirs->staging);
    if (!reconciled) co_return std::unexpected(std::move(reconciled).error());
    if (auto* cancelled = std::get_if<plugin::Cancelled>(&*reconciled)) co_return *cancelled;
    auto outcome = std::get<ApplyOutcome>(std::move(*reconciled));

    if (auto same = publish_check(); !same) co_return std::unexpected(std::move(same).error());

    auto copy = std::make_shared<manifest::SignedManifest>(payload);
    copy->managed_mcp_servers = hosts::with_loopback_gateway(payload.managed_mcp_servers, request.gateway);
    skill_bodies::fill_skill_bodies(request.org_plugins_dir, copy->skills, plugin_ids(payload));

    auto user = user_record_text(payload);
    if (!user) co_return std::unexpected(std::move(user).error());
    auto user_receipt = registry_refresh::write_record(dirs->metadata / kUserRecordFile, *user);
    if (!user_receipt) co_return std::unexpected(std::move(user_receipt).error());
    outcome.receipts.push_back(std::move(*user_receipt));

    std::vector<manifest::ManagedMcpServer> servers;
    for (const auto& wire : copy->managed_mcp_servers) servers.push_back(manifest::ManagedMcpServer::from_wire(wire));
    auto servers_receipt = registry_refresh::write_mcp_record(dirs->metadata, request.gateway, servers);
    if (!servers_receipt) co_return std::unexpected(std::move(servers_receipt).error());
    outcome.receipts.push_back(std::move(*servers_receipt));
    std::shared_ptr<const mcp_registry::McpRegistryTable> registry;
    if (services.registry) {
        mcp_registry::update(*services.registry, servers);
        registry = services.registry->snapshot();
    } else {
        registry = std::make_shared<const mcp_registry::McpRegistryTable>(mcp_registry::index_servers(servers));
    }

    hosts::warn_unknown_hosts(copy->skills);

    auto context = std::make_shared<ApplyContext>();
    context->manifest = copy;
    context->staged_plugins = request.org_plugins_dir;
    context->org_plugins_dir = request.org_plugins_dir;
    context->plugin_mcp_servers.insert(outcome.plugin_mcp_servers.begin(), outcome.plugin_mcp_servers.end());
    context->endpoint = services.endpoint;
    context->gateway = request.gateway;
    context->guard = request.guard;
    context->registry = std::move(registry);
    context->context = services.context;
    const std::shared_ptr<const ApplyContext> input = context;

    // With another installation serving this one's port, every host file written now would point
    // the host at that proxy with this user's tokens: none is written.
    if (services.context && services.blocking) {
        auto probing = [port = services.endpoint.port, id = services.context->install_id().value_or(std::string())] {
            return integration::reapply::foreign_proxy(port, id);
        };
        auto asking = tasks::run_blocking(services.blocking, std::move(probing));
        if (const auto foreign = co_await std::move(asking)) {
            for (const auto* emitter : services.emitters)
                if (hosts::emitter_serves_any(*emitter, copy->enabled_hosts))
                    outcome.host_failures.push_back(HostFailure::of_emitter(
                        emitter->kind(), std::string(emitter->id()),
                        ApplyError{ApplyError::Step{"host settings not written", foreign->text()}}));
            co_return outcome;
        }
    }

    auto emitting = hosts::run_emitters(services.emitters, services.adapters, services.lookup.get(), input,
                                        services.progress);
    auto emitted = co_await std::move(emitting);
    auto checking = hosts::run_evidence(services.emitters, emitted, services.evidence, input);
    auto evidence = co_await std::move(checking);

    std::ranges::move(emitted.warnings, std::back_inserter(outcome.warnings));
    std::ranges::move(evidence.warnings, std::back_inserter(outcome.warnings));
    std::ranges::move(emitted.failures, std::back_inserter(outcome.host_failures));
    std::ranges::move(evidence.failures, std::back_inserter(outcome.host_failures));
    co_return outcome;
}

}  // namespace ostrel::sync::apply
