// Plain fetches from the gateway: plugin files, the manifest-signing key, the health check and
// the latest release.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/client.hpp"
#include "gateway/conditional.hpp"
#include "identifiers/ids.hpp"
#include "json/strict.hpp"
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

}  // namespace ostrel::gateway::fetch
