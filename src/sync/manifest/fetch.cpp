/*
 * Obtains a bearer token and uses it to ask the gateway for the signed manifest. fetch_manifest
 * settles the configuration and gateway first, because the token lookup, the stored envelope and
 * the client depend on them. It then takes a token from the cache or from mint_fresh_bearer, sends
 * the request and lets manifest_cache settle the answer against the stored envelope. Only a cached
 * token earns a second attempt, so the request is made at most twice.
 */
#include "sync/manifest/fetch.hpp"

#include "auth/cache.hpp"
#include "auth/chain.hpp"
#include "auth/identity.hpp"
#include "brand.hpp"
#include "config/profile.hpp"
#include "gateway/errors.hpp"
#include "obs/event.hpp"
#include "sync/manifest_cache.hpp"

namespace ostrel::sync::manifest {

namespace {

using Answer = std::expected<gateway::conditional::ManifestFetchOutcome, gateway::GatewayError>;

SyncError cache_failure(io::Error error) { return SyncError{SyncError::CredentialCache{std::move(error)}}; }

}  // namespace

// `http` and `config` are held by reference across the suspension, so the caller must keep both
// alive until the await completes.
boost::asio::awaitable<std::expected<std::string, SyncError>> mint_fresh_bearer(const net::HttpClient& http,
                                                                                const config::Config& config,
                                                                                platform::Environment env) {
    // Computed in its own statement because the next one moves `env` away.
    auto session = auth::session_id(config, env);
    auto minting = auth::mint_bearer(config, std::move(session), http, std::move(env));
    auto minted = co_await std::move(minting);
    if (minted) co_return std::move(minted->token);
    if (std::holds_alternative<auth::ChainError::NoneSucceeded>(minted.error().kind))
        co_return std::unexpected(SyncError{SyncError::NoCredential{std::string(brand::current().app_slug)}});
    co_return std::unexpected(SyncError{SyncError::Authentication{std::move(minted.error())}});
}

boost::asio::awaitable<std::expected<FetchedManifest, SyncError>> fetch_manifest(
    net::HttpClient http, gateway::conditional::Freshness freshness, platform::Environment env,
    std::chrono::system_clock::time_point now) {
    auto config = config::profile::load_with_default_gateway(env);
    if (!config) co_return std::unexpected(SyncError{SyncError::Config{std::move(config.error())}});
    auto gateway = config::profile::resolve_gateway(config->gateway_url);
    if (!gateway) co_return std::unexpected(SyncError{SyncError::Config{std::move(gateway.error())}});

    // Two levels of result: an error means the cache could not be read and ends the fetch, while
    // an empty optional means no usable token and leads to minting.
    auto cached = auth::cache::load_fresh(*config, *gateway, kMinCachedTokenSeconds, env, now);
    if (!cached) co_return std::unexpected(cache_failure(std::move(cached.error())));
    const bool from_cache = cached->has_value();
    std::string bearer;
    if (from_cache) {
        bearer = std::move((*cached)->token);
    } else {
        auto minting = mint_fresh_bearer(http, *config, env);
        auto minted = co_await std::move(minting);
        if (!minted) co_return std::unexpected(std::move(minted.error()));
        bearer = std::move(*minted);
    }

    auto stored = manifest_cache::stored_envelope(*gateway, env);
    // Copied out, since `stored` itself is moved into the settling step below; a retry sends the
    // same ETag.
    const std::optional<std::string> etag = stored ? stored->etag : std::nullopt;
    const gateway::GatewayClient client{*gateway, http};

    auto request = gateway::conditional::fetch_manifest_conditional(client, bearer, etag, freshness);
    Answer answer = co_await std::move(request);
    if (from_cache && gateway::errors::is_unauthorized(answer)) {
        LOG_WARN("nimbrel_ostrel::sync::manifest", "gateway refused the cached token; discarding it and re-authenticating");
        // The refused token is removed before minting, and a failed removal ends the fetch without
        // a second request.
        if (auto cleared = auth::cache::clear(env); !cleared) co_return std::unexpected(cache_failure(std::move(cleared.error())));
        auto minting = mint_fresh_bearer(http, *config, env);
        auto minted = co_await std::move(minting);
        if (!minted) co_return std::unexpected(std::move(minted.error()));
        // Replaces the refused token, so the result and any rejection report carry the one last
        // sent.
        bearer = std::move(*minted);
        auto again = gateway::conditional::fetch_manifest_conditional(client, bearer, etag, freshness);
        answer = co_await std::move(again);
    }
    if (!answer) {
        // Reached after the retry too: the chain stores what it mints, so a refused fresh token
        // would otherwise stay cached. Other failures leave the cache alone.
        if (gateway::errors::is_unauthorized(answer.error())) {
            if (auto cleared = auth::cache::clear(env); !cleared)
                co_return std::unexpected(cache_failure(std::move(cleared.error())));
        }
        // `from_cache` still describes the first token here. For a 401 or 403 it therefore implies
        // that the retry ran and both tokens were refused.
        const std::string_view refused =
            from_cache ? "both the cached credential and a freshly minted replacement" : "a freshly issued credential";
        co_return std::unexpected(gateway::errors::credential_rejection(
            *config, std::move(answer.error()), "manifest", gateway::errors::CredentialSource{refused, bearer}, env));
    }

    auto settled = manifest_cache::settle_fetch_outcome(std::move(*answer), std::move(stored));
    if (!settled) co_return std::unexpected(SyncError{SyncError::Gateway{std::move(settled.error())}});
    // `client` is const and so is copied, while the other class-type values are moved out.
    co_return FetchedManifest{std::move(*gateway), client,  std::move(bearer),       std::move(*config),
                              std::move(settled->envelope), std::move(settled->etag), settled->reused};
}

}  // namespace ostrel::sync::manifest
