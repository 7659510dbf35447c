/*
 * Wraps a sync attempt so that a stale manifest costs one repeat and not a failed run; the second
 * result is returned untested, which rules out a loop.
 */
#include "sync/stale_retry.hpp"

#include "obs/event.hpp"
#include "platform/elevation.hpp"

namespace ostrel::sync::stale_retry {

namespace {

// Both layers must match: an ApplyFailed with any other cause is not retried.
bool stale(const SyncError& error) {
    const auto* failed = error.as<SyncError::ApplyFailed>();
    return failed && std::holds_alternative<ApplyError::StaleManifest>(failed->source.value);
}

}  // namespace

boost::asio::awaitable<std::expected<summary::SyncSummary, SyncError>> run_with_stale_retry(
    context::OstrelContext& ctx, SyncOptions options, attempt::AttemptServices services) {
    // Passed without a move, because the second attempt needs both again.
    auto first_attempt = attempt::run_attempt(ctx, options, services);
    auto first = co_await std::move(first_attempt);
    if (first || !stale(first.error())) co_return first;
    LOG_INFO("ostrel::sync", "manifest went stale during the sync; refetching it once", {"error", first.error().text()});
    SyncOptions again = options;
    again.freshness = gateway::conditional::Freshness::Fresh;
    auto second = attempt::run_attempt(ctx, std::move(again), std::move(services));
    co_return co_await std::move(second);
}

boost::asio::awaitable<std::expected<summary::SyncSummary, SyncError>> run_with_stale_retry(
    context::OstrelContext& ctx, SyncOptions options) {
    // `services` points at this local, so the run is awaited here: the launcher has to outlive
    // both attempts.
    platform::PkexecLauncher launcher;
    auto services = attempt::services_of(ctx);
    services.launcher = &launcher;
    auto run = run_with_stale_retry(ctx, std::move(options), std::move(services));
    co_return co_await std::move(run);
}

}  // namespace ostrel::sync::stale_retry
