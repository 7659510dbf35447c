// Plain fetches from the gateway: plugin files, the manifest-signing key, the health check and
// the latest release.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/file.hpp"
#include "config/store/store.hpp"
#include "gateway/client.hpp"
#include "gateway/conditional.hpp"
#include "identifiers/ids.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"
#include "sync/error.hpp"
#include "sync/manifest.hpp"
#include "update.hpp"

namespace ostrel::gateway::fetch {

// The key endpoint's answer; also read as a one-element array.
struct PubkeyResponse {
    std::optional<std::string> pubkey;  // standard Base64 of the Ed25519 key, checked where used
};

std::expected<PubkeyResponse, json::Error> json_read(const json::Value& v, json::Tag<PubkeyResponse>);

// GET "/v1/ostrel/plugins/{id}/{relative_path}" with the bearer token. A path holding ".."
// anywhere or beginning with "/", or one that is not a confined relative path, is UnsafePath
// with nothing sent; every segment is percent-encoded. A transport failure of the first send
// logs DEBUG "plugin file fetch failed; retrying once" and sends once more; statuses are never
// retried. Failures: UnsafePath, PluginFetch, Rejected ("plugin"), PluginRead (body
// unreadable or over `limit`).
boost::asio::awaitable<std::expected<std::string, GatewayError>> fetch_plugin_file(
    std::string relative_path, GatewayClient client, identifiers::PluginId plugin_id, std::string bearer,
    std::size_t limit = conditional::kPluginBodyLimit,
    std::chrono::milliseconds timeout = conditional::kLongFetchTimeout);

// GET "/v1/ostrel/pubkey" without credentials; the key text exactly as sent. Failures:
// PubkeyFetch, Rejected ("pubkey"), PubkeyDecode, PubkeyMissing.
boost::asio::awaitable<std::expected<std::string, GatewayError>> fetch_pubkey(GatewayClient client);

// GET "/health" without credentials; any 2xx is success (the body is not read). Failures:
// HealthCheck, Rejected ("health").
boost::asio::awaitable<std::expected<void, GatewayError>> health(GatewayClient client);

// GET "/v1/ostrel/latest?platform={platform}[&refresh=true]" with the bearer token and
// "Cache-Control: no-cache". Failures: ReleaseFetch, Rejected ("ostrel-latest"), ReleaseDecode.
boost::asio::awaitable<std::expected<update::ReleaseManifest, GatewayError>> request_latest_release(
    GatewayClient client, std::string bearer, std::string platform, bool refresh);

// request_latest_release without refresh.
boost::asio::awaitable<std::expected<update::ReleaseManifest, GatewayError>> fetch_latest_release(
    GatewayClient client, std::string bearer, std::string platform);

// The latest release for this platform compared with the brand's version
// (update::compare_release); a fetch failure is UpdateError::Check.
boost::asio::awaitable<std::expected<update::ReleaseCheck, update::UpdateError>> check_latest_release(
    GatewayClient client, std::string bearer);

// What the manifest check of one sync attempt works with.
struct ManifestCheck {
    GatewayClient client;  // its base URL is the gateway in force
    config::Config config;  // as loaded for the attempt
    boost::asio::any_io_executor blocking;  // the policy and configuration reads, the pin write
    config::store::StoreLayout layout = config::store::default_layout();
    platform::Environment env = {};
};

// The payload of `envelope` once the trust for the gateway allows it, in this order:
// - the trust cannot be read: Trust;
// - `allow_unsigned`: a pin for this gateway refuses (UnsignedRefusedPinned naming "config file"
//   or "managed policy"), a machine pin for another gateway is PubkeyStale as without the flag,
//   and nothing pinned parses the payload without a signature check;
// - a pin for this gateway: verify under it, then parse; a machine pin for another gateway:
//   PubkeyStale; nothing pinned: PubkeyNotPinned, or with `allow_tofu` the gateway's key
//   (fetch_pubkey; its failures as credential_rejection gives them for "pubkey" and "the
//   request"), verified and parsed under, then pinned in the configuration file (failure Trust).
//   A key learned so is pinned only after both passed.
// Failures of verification and parsing go through config::trust::stale_pin_remedy.
boost::asio::awaitable<std::expected<sync::manifest::SignedManifest, sync::SyncError>> verified_manifest(
    ManifestCheck check, sync::manifest::SignedManifestEnvelope envelope, bool allow_unsigned, bool allow_tofu);

}  // namespace ostrel::gateway::fetch
