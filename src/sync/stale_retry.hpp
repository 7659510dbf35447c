// Every sync run goes through here: one attempt and, when the gateway stopped serving a plugin
// at the digest the manifest names, exactly one more with an uncached manifest.
#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "sync/attempt.hpp"
#include "sync/error.hpp"
#include "sync/options.hpp"
#include "sync/summary.hpp"

namespace ostrel::context {
class OstrelContext;
}

namespace ostrel::sync::stale_retry {

// One attempt; an ApplyFailed(StaleManifest) logs INFO "manifest went stale during the sync;
// refetching it once" (`error`) and runs a second attempt with the same flags and cancellation
// token and a Fresh manifest, whose result is final. Anything else is the result unchanged.
boost::asio::awaitable<std::expected<summary::SyncSummary, SyncError>> run_with_stale_retry(
    context::OstrelContext& ctx, SyncOptions options);
boost::asio::awaitable<std::expected<summary::SyncSummary, SyncError>> run_with_stale_retry(
    context::OstrelContext& ctx, SyncOptions options, attempt::AttemptServices services);

}  // namespace ostrel::sync::stale_retry
