/*
 * Fetches a fresh signed manifest, checks it and stores what it says about MCP servers, first in
 * two JSON records on disk and then in the registry in memory. The refresh holds the sync gate and
 * the process lock from before the fetch until it returns. Each failing step returns at once, and
 * the registry comes last, so it is not changed when a record could not be written. Both record
 * writers follow one path: validate the gateway URL, serialize to text, write, then verify the
 * file for a receipt.
 */
#include "sync/registry_refresh.hpp"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "config/trust.hpp"
#include "context.hpp"
#include "fsutil/files.hpp"
#include "gateway/fetch.hpp"
#include "identifiers/url.hpp"
#include "mcp_registry.hpp"
#include "obs/event.hpp"
#include "sync/apply/hosts.hpp"
#include "sync/attempt.hpp"
#include "sync/manifest/fetch.hpp"
#include "sync/manifest_cache.hpp"
#include "sync/process_lock.hpp"
#include "sync/replay_check.hpp"
#include "sync/state_files.hpp"

namespace ostrel::sync::registry_refresh {

namespace {

ApplyError io_failure(std::string context, io::Error source) {
    return ApplyError{ApplyError::Io{std::move(context), std::move(source)}};
}

ApplyError serialize_failure(std::string_view what, std::string source) {
    return ApplyError{ApplyError::Serialize{std::string(what), std::move(source)}};
}

// The record pretty-printed; nlohmann refuses text that is not UTF-8.
template <class Record>
std::expected<std::string, ApplyError> pretty(const Record& record, std::string_view what) {
    // Conversion and dump both report failure by throwing. The catch turns that into a Serialize
    // error, because the callers handle expected values and have no handler of their own.
    try {
        return json::Value(record).dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(serialize_failure(what, e.what()));
    }
}

// A gateway that does not parse becomes a Serialize error labelled with the record's name. Both
// writers call this first, so a bad gateway leaves the existing file untouched.
std::expected<identifiers::ValidatedUrl, ApplyError> gateway_url(std::string_view gateway, std::string_view what) {
    auto url = identifiers::ValidatedUrl::parse(gateway);
    if (!url) return std::unexpected(serialize_failure(what, url.error().text()));
    return std::move(*url);
}

}  // namespace

std::expected<FileReceipt, ApplyError> write_record(const std::filesystem::path& path, std::string_view bytes) {
    // The records are written on every pass; most passes change none of them.
    if (auto written = fsutil::write_file_atomic_if_changed(path, bytes); !written)
        return std::unexpected(io_failure(fmt::format("write {}", path.string()), std::move(written.error())));
    // Runs whether or not the call above changed anything, so an unchanged file is verified too
    // and still yields a receipt.
    auto receipt = integration::reapply::write_with_receipt(path, bytes);
    if (!receipt) return std::unexpected(io_failure(fmt::format("verify {}", path.string()), std::move(receipt.error())));
    return std::move(*receipt);
}

std::expected<FileReceipt, ApplyError> write_envelope_record(const std::filesystem::path& metadata_dir,
                                                             std::string_view gateway,
                                                             const manifest::SignedManifestEnvelope& envelope,
                                                             const std::optional<std::string>& etag) {
    constexpr std::string_view what = "manifest envelope";
    auto url = gateway_url(gateway, what);
    if (!url) return std::unexpected(std::move(url.error()));
    // The etag goes into the same file as the envelope it came with, so one atomic write replaces
    // both and they cannot drift apart.
    auto bytes = pretty(manifest_cache::EnvelopeFragment{std::move(*url), envelope, etag}, what);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return write_record(metadata_dir / state_files::kManifestEnvelopeFile, *bytes);
}

// Writes the whole list each time. An empty `servers` therefore replaces the old record with an
// empty list and does not leave former servers behind.
std::expected<FileReceipt, ApplyError> write_mcp_record(const std::filesystem::path& metadata_dir,
                                                        std::string_view gateway,
                                                        const std::vector<manifest::ManagedMcpServer>& servers) {
    constexpr std::string_view what = "managed MCP servers";
    auto url = gateway_url(gateway, what);
    if (!url) return std::unexpected(std::move(url.error()));
    auto bytes = pretty(mcp_registry::McpServersFragment{std::move(*url), servers}, what);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return write_record(metadata_dir / state_files::kMcpServersFile, *bytes);
}

std::expected<std::filesystem::path, ApplyError> ensure_metadata_dir(const platform::Environment& env) {
    auto dir = basedirs::metadata_dir(env);
    if (!dir)
        return std::unexpected(
            io_failure("resolve ostrel metadata dir", io::other("no LOCALAPPDATA / state dir resolvable")));
    std::error_code ec;
    // With `ec` an existing folder is no error and a failure does not throw. The return value is
    // false for an existing folder as well, which is why `ec` is tested instead.
    std::filesystem::create_directories(*dir, ec);
    if (ec)
        return std::unexpected(
            io_failure(fmt::format("create metadata dir at {}", dir->string()), io::os_error(ec.value())));
    return std::move(*dir);
}

}  // namespace ostrel::sync::registry_refresh

namespace ostrel::sync::registry_refresh {

namespace {

// Trust on first use only when no key is pinned at all: not for this gateway, not for
// another, neither in the configuration file nor by policy.
bool nothing_pinned(const config::Config& config, std::string_view gateway, const config::store::StoreLayout& layout) {
    if (config.sync && config.sync->trust) return false;
    const auto trust = config::trust::trust_for_gateway(config, gateway, layout);
    // A lookup that fails counts as pinned: trust on first use needs a positive answer that there
    // is no key, not merely the lack of one.
    return trust && std::holds_alternative<config::trust::SigningTrust::Unpinned>(trust->state);
}

}  // namespace

boost::asio::awaitable<std::expected<void, SyncError>> refresh_registry(context::OstrelContext& ctx) {
    auto refresh = refresh_registry(ctx, config::store::default_layout(ctx.environment()), ctx.environment());
    co_return co_await std::move(refresh);
}

boost::asio::awaitable<std::expected<void, SyncError>> refresh_registry(context::OstrelContext& ctx,
                                                                        config::store::StoreLayout layout,
                                                                        platform::Environment env) {
    const auto failed = [](ApplyError error) { return std::unexpected(SyncError{SyncError::ApplyFailed{std::move(error)}}); };
    // `permit` and `lock` are held for their lifetime, to the end of the coroutine; a narrower
    // scope would let another sync write between the checks and the records. Code that takes both
    // must keep this order, or two holders could wait for each other.
    auto permit = co_await ctx.sync_gate().acquire();
    auto lock = co_await process_lock::acquire(ctx.blocking_executor(), env);
    if (!lock) co_return std::unexpected(std::move(lock.error()));

    auto fetch = manifest::fetch_manifest(ctx.http_client(), gateway::conditional::Freshness::Fresh, env);
    auto fetched = co_await std::move(fetch);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    // A reference into `fetched`, which must therefore stay alive and unmoved until the last use
    // of `gateway` below.
    const auto& gateway = fetched->gateway;
    const bool allow_tofu = nothing_pinned(fetched->config, gateway, layout);
    auto verify = gateway::fetch::verified_manifest(
        gateway::fetch::ManifestCheck{fetched->client, fetched->config, ctx.blocking_executor(), layout, env},
        fetched->envelope, false, allow_tofu);
    auto payload = co_await std::move(verify);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    // The `false` is force_replay: a refresh has no way to accept an older manifest than the ones
    // on file.
    if (auto replay = check_replay(ReplayCandidate{*payload, fetched->envelope.payload, gateway, false, fetched->reused}, env);
        !replay)
        co_return std::unexpected(std::move(replay.error()));

    std::vector<manifest::ManagedMcpServer> servers;
    // The loopback rewrite comes before the conversion, so the record on disk and the registry
    // receive the same rewritten servers.
    for (const auto& wire : apply::hosts::with_loopback_gateway(payload->managed_mcp_servers, gateway))
        servers.push_back(manifest::ManagedMcpServer::from_wire(wire));
    auto dir = ensure_metadata_dir(env);
    if (!dir) co_return failed(std::move(dir.error()));
    // check_replay ended with this same check. Repeating it right before the first write covers
    // what changed while the servers were converted and the folder was made.
    if (auto same = attempt::publish_check(gateway, env); !same) co_return std::unexpected(std::move(same.error()));
    // If the servers' record fails after this write, a later run that gets the same payload counts
    // it as reused, passes the replay check and can write the missing record. last-sync.json is
    // left alone: with version 5 recorded there and 6 stored here, a full sync of 6 is still newer
    // than the record and is not refused.
    auto envelope = write_envelope_record(*dir, gateway, fetched->envelope, fetched->etag);
    if (!envelope) co_return failed(std::move(envelope.error()));
    auto fragment = write_mcp_record(*dir, gateway, servers);
    if (!fragment) co_return failed(std::move(fragment.error()));
    mcp_registry::update(*ctx.mcp_registry_cell(), servers);
    LOG_INFO("nimbrel_ostrel::sync", "managed MCP registry refreshed from a fresh manifest", {"servers", servers.size()},
             {"fragment", fragment->path}, {"envelope", envelope->path});
    co_return std::expected<void, SyncError>{};
}

}  // namespace ostrel::sync::registry_refresh
