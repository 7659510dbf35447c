// The first network step of a sync: the signed manifest of the gateway in force, asked for
// conditionally with the ETag of the accepted envelope on file, with one re-mint when the
// gateway refuses a cached token. Nothing here verifies the envelope: the caller does, the
// reused stored one included.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/file.hpp"
#include "gateway/client.hpp"
#include "gateway/conditional.hpp"
#include "net/client.hpp"
#include "platform/environment.hpp"
#include "sync/error.hpp"
#include "sync/manifest.hpp"

namespace ostrel::sync::manifest {

// A cached gateway token is used only with more than this many seconds left.
inline constexpr std::uint64_t kMinCachedTokenSeconds = 30;

struct FetchedManifest {
    std::string gateway;            // the gateway in force
    gateway::GatewayClient client;  // on `gateway`, for the later steps
    std::string bearer;             // the token that obtained the answer
    config::Config config;          // as loaded for the fetch
    SignedManifestEnvelope envelope;
    std::optional<std::string> etag;
    bool reused = false;  // the stored envelope, after a 304
};

// A token from the credential chain, the cache bypassed (the chain stores it). NoCredential
// (the app slug) when no credential is configured at all, else Authentication.
boost::asio::awaitable<std::expected<std::string, SyncError>> mint_fresh_bearer(const net::HttpClient& http,
                                                                                const config::Config& config,
                                                                                platform::Environment env = {});

// Loads the configuration (Config), takes a cached token with more than 30 s left
// (CredentialCache when the cache cannot be read) or mints one, and asks for the manifest with
// the ETag of the stored envelope of this gateway and `freshness`. A cached token refused with
// 401 or 403 is logged (WARN "gateway refused the cached token; discarding it and
// re-authenticating"), the cache removed, a token minted and the request sent once more; a
// final 401 or 403 removes the cache again and is GatewayUnauthorized. A 304 reuses the stored
// envelope; without one it is Gateway (ManifestNotModifiedWithoutCache). `now` judges the
// cached token's lifetime.
boost::asio::awaitable<std::expected<FetchedManifest, SyncError>> fetch_manifest(
    net::HttpClient http, gateway::conditional::Freshness freshness, platform::Environment env = {},
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace ostrel::sync::manifest
