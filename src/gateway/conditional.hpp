// The fetches that may answer "nothing new": the signed manifest (ETag / 304) and a plugin
// archive (404 and 409 are outcomes, not failures).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "gateway/client.hpp"
#include "identifiers/ids.hpp"
#include "sync/manifest.hpp"

namespace ostrel::gateway::conditional {

// The manifest schema this program reads, announced in "x-ostrel-manifest-schema".
inline constexpr std::string_view kManifestSchema = "2";
// The per-request time-out of the manifest, plugin archive and plugin file fetches.
inline constexpr std::chrono::milliseconds kLongFetchTimeout = std::chrono::seconds(120);
// Manifest bodies are read up to here.
inline constexpr std::size_t kManifestBodyLimit = 32u << 20;
// Plugin archives and files are read up to here unless the caller knows the size.
inline constexpr std::size_t kPluginBodyLimit = 256u << 20;

// Memo lets the gateway and intermediaries answer from a cache; Fresh sends
// "Cache-Control: no-cache".
enum class Freshness { Memo, Fresh };

// "Memo" or "Fresh".
std::string_view freshness_name(Freshness freshness);

struct ManifestFetchOutcome {
    // 304 to a request that carried an ETag: the stored envelope still holds.
    struct NotModified {
        friend bool operator==(const NotModified&, const NotModified&) = default;
    };
    struct Modified {
        sync::manifest::SignedManifestEnvelope envelope;
        std::optional<std::string> etag;  // only when made of visible ASCII
        friend bool operator==(const Modified&, const Modified&) = default;
    };
    std::variant<NotModified, Modified> value;
};

struct PluginArchiveOutcome {
    struct Archive {
        std::string bytes;
    };
    struct NotFound {};  // 404: no archive for that version
    struct Conflict {};  // 409
    std::variant<Archive, NotFound, Conflict> value;
};

// GET "/v1/ostrel/manifest" with the bearer token, "x-ostrel-manifest-schema: 2",
// "If-None-Match: {etag}" when an ETag is given and "Cache-Control: no-cache" when Fresh.
// A 304 is NotModified only when an ETag was sent; otherwise it is Rejected like any other
// status outside 2xx (label "manifest"). Failures: ManifestFetch (transport), Rejected,
// ManifestDecode (body unreadable, over kManifestBodyLimit or not UTF-8),
// ManifestEnvelopeShape (the first 120 characters of the body and the JSON error).
boost::asio::awaitable<std::expected<ManifestFetchOutcome, GatewayError>> fetch_manifest_conditional(
    GatewayClient client, std::string bearer, std::optional<std::string> etag, Freshness freshness,
    std::chrono::milliseconds timeout = kLongFetchTimeout);

// GET "/v1/ostrel/plugins/{id}/archive/{version}" (each segment validated and
// percent-encoded; an unsafe one is UnsafePath with nothing sent) with the bearer token.
// 404 and 409 are outcomes, read no body and log no rejection; other statuses outside 2xx are
// Rejected ("plugin-archive"). The body is read up to `limit` bytes. Failures: PluginFetch
// (transport) and PluginRead (body), both with the path "archive".
boost::asio::awaitable<std::expected<PluginArchiveOutcome, GatewayError>> fetch_plugin_archive(
    GatewayClient client, identifiers::PluginId plugin_id, std::string version, std::string bearer,
    std::size_t limit = kPluginBodyLimit, std::chrono::milliseconds timeout = kLongFetchTimeout);

}  // namespace ostrel::gateway::conditional
