// The one error of every gateway request, and the reading of the gateway's rejections.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "identifiers/ids.hpp"
#include "json/strict.hpp"
#include "net/client.hpp"
#include "net/error.hpp"
#include "platform/environment.hpp"

namespace ostrel::config {
struct Config;
}
namespace ostrel::sync::error {
struct SyncError;
}

namespace ostrel::gateway::errors {

// What the gateway said when it refused a request (any status outside 200..299).
struct GatewayRejection {
    std::optional<std::string> code;       // the body's `code`, else its `error`, as text
    std::optional<std::string> error_key;
    std::optional<std::string> message;    // the body's `message`, else its `error_description`
    std::string excerpt;                   // the first 240 characters of the trimmed body

    // `message`, else `excerpt` when not empty, else "no response body".
    std::string display() const;
    friend bool operator==(const GatewayRejection&, const GatewayRejection&) = default;
};

class GatewayError {
public:
    // In declaration order; the comment is the display text.
    enum class Kind : std::uint8_t {
        PubkeyFetch,                     // "pubkey fetch failed: {transport}"
        PubkeyDecode,                    // "malformed pubkey response: {transport}"
        PubkeyMissing,                   // "pubkey field missing in response"
        ManifestFetch,                   // "manifest fetch failed: {transport}"
        ManifestDecode,                  // "malformed manifest response: {transport}"
        ManifestEnvelopeShape,           // "manifest response is not a signed envelope this ostrel understands ({json}); response starts with: {snippet}"
        ManifestNotModifiedWithoutCache, // "gateway answered 304 Not Modified but no stored manifest envelope exists"
        UnsafePath,                      // "refused unsafe path: {path}"
        PluginFetch,                     // "plugin fetch {plugin_id}:{path} failed: {transport}"
        PluginRead,                      // "plugin read {plugin_id}:{path} failed: {transport}"
        WhoamiFetch,                     // "whoami fetch failed: {transport}"
        WhoamiDecode,                    // "malformed whoami response: {transport}"
        HealthCheck,                     // "health check failed: {transport}"
        ProfileFetch,                    // "ostrel profile fetch failed: {transport}"
        ProfileDecode,                   // "malformed ostrel profile response: {transport}"
        ProfileUsageFetch,               // "ostrel profile usage fetch failed: {transport}"
        ProfileUsageDecode,              // "malformed ostrel profile usage response: {transport}"
        PatRequest,                      // "gateway PAT request failed: {transport}"
        OAuthClientRequest,              // "gateway oauth-client provisioning failed: {transport}"
        OAuthClientDecode,               // "malformed oauth-client response: {transport}"
        HookTokenRequest,                // "plugin hook token request failed: {transport}"
        HookTokenDecode,                 // "malformed hook token response: {transport}"
        PostRequest,                     // "gateway request failed: {transport}"
        AuthDecode,                      // "malformed gateway response: {transport}"
        Rejected,                        // "gateway returned status {status} from {endpoint}: {rejection}"
        ReleaseFetch,                    // "release manifest fetch failed: {transport}"
        ReleaseDecode,                   // "malformed release manifest response: {transport}"
        DeviceEnrollDecode,              // "malformed device enrolment response: {transport}"
        Serialize,                       // "serialize: {json}"
    };

    struct EnvelopeShape {
        std::string snippet;
        json::Error source;
        friend bool operator==(const EnvelopeShape&, const EnvelopeShape&) = default;
    };
    struct Plugin {
        identifiers::PluginId plugin_id;
        std::string path;
        net::HttpError source;
        friend bool operator==(const Plugin&, const Plugin&) = default;
    };
    struct Rejection {
        std::string_view endpoint;  // a static label such as "manifest"
        std::uint16_t status;
        GatewayRejection rejection;
        friend bool operator==(const Rejection&, const Rejection&) = default;
    };

    // The kinds whose only payload is the transport error of the request.
    static constexpr bool carries_transport(Kind kind) {
        switch (kind) {
            case Kind::PubkeyMissing:
            case Kind::ManifestEnvelopeShape:
            case Kind::ManifestNotModifiedWithoutCache:
            case Kind::UnsafePath:
            case Kind::PluginFetch:
            case Kind::PluginRead:
            case Kind::Rejected:
            case Kind::Serialize: return false;
            default: return true;
        }
    }

    template <Kind K>
        requires(carries_transport(K))
    static GatewayError transport(net::HttpError source) {
        return GatewayError(K, std::move(source));
    }
    static GatewayError pubkey_missing() { return GatewayError(Kind::PubkeyMissing, std::monostate{}); }
    static GatewayError manifest_envelope_shape(std::string snippet, json::Error source) {
        return GatewayError(Kind::ManifestEnvelopeShape, EnvelopeShape{std::move(snippet), std::move(source)});
    }
    static GatewayError manifest_not_modified_without_cache() {
        return GatewayError(Kind::ManifestNotModifiedWithoutCache, std::monostate{});
    }
    static GatewayError unsafe_path(std::string path) { return GatewayError(Kind::UnsafePath, std::move(path)); }
    static GatewayError plugin_fetch(identifiers::PluginId id, std::string path, net::HttpError source) {
        return GatewayError(Kind::PluginFetch, Plugin{std::move(id), std::move(path), std::move(source)});
    }
    static GatewayError plugin_read(identifiers::PluginId id, std::string path, net::HttpError source) {
        return GatewayError(Kind::PluginRead, Plugin{std::move(id), std::move(path), std::move(source)});
    }
    static GatewayError rejected(std::string_view endpoint, std::uint16_t status, GatewayRejection rejection) {
        return GatewayError(Kind::Rejected, Rejection{endpoint, status, std::move(rejection)});
    }
    static GatewayError serialize(json::Error source) { return GatewayError(Kind::Serialize, std::move(source)); }

    Kind kind() const { return kind_; }
    // The variant's name as declared, e.g. "Rejected".
    std::string_view name() const;
    std::string text() const;

    // The transport error of a transport kind, PluginFetch or PluginRead; else nothing.
    const net::HttpError* transport_error() const;
    // The payload of Rejected; else nothing.
    const Rejection* rejection() const;

    friend bool operator==(const GatewayError&, const GatewayError&) = default;

private:
    using Payload = std::variant<std::monostate, net::HttpError, json::Error, std::string, EnvelopeShape, Plugin, Rejection>;
    GatewayError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

// The rejection a body gives. The body trimmed of Unicode white space gives `excerpt` (its
// first 240 characters). When it reads as a JSON object (no repeated key; `error_key`,
// `message` and `error_description` strings where present), `code` is its `code`, else its
// `error` (a string as it is, a number in decimal, any other value nothing), `message` its
// `message`, else its `error_description`, and `error_key` its `error_key`. Otherwise the
// rejection holds the excerpt alone.
GatewayRejection parse_rejection(std::string_view body);

// Replaces every occurrence of a non-empty `secret` in `text` with "[redacted]".
void redact(std::string& text, std::string_view secret);

// The status of `response` and its rejection, read from at most the first 64 KiB of the
// body (only 240 characters are ever shown). An unreadable body is logged (WARN "gateway
// rejection body unreadable") and read as empty. Every occurrence of each of `secrets`, what
// the request carried (its bearer token, a secret in its body; a gateway may echo what it
// refused), is redacted first.
boost::asio::awaitable<std::pair<std::uint16_t, GatewayRejection>> read_rejection(
    net::Response response, std::vector<std::string> secrets = {});

// True for Rejected with status 401 or 403.
bool is_unauthorized(const GatewayError& error);
template <class T>
bool is_unauthorized(const std::expected<T, GatewayError>& result) {
    return !result.has_value() && is_unauthorized(result.error());
}

// "{first} ({second})" when both are present, the present one alone, else nothing.
std::optional<std::string> with_detail(std::optional<std::string_view> first, std::optional<std::string_view> second);

// Why the gateway refused the credential of a manifest or key fetch (401 or 403), with where
// the credentials were read and how to replace them.
struct CredentialRejection {
    std::string bin;            // the app slug: the command the user runs
    std::string endpoint;
    std::uint16_t status = 0;
    std::string gateway;        // the gateway in force
    std::string credential;     // what was presented, e.g. "the request"
    std::string identity;       // " for {email} ({sub})" from the token, or empty
    std::string config_file;    // or "<unresolvable>"
    std::string pat_file;       // or "<unresolvable>"
    std::string override_note;  // the redirection note, or empty

    // "gateway {gateway} rejected {credential}{identity} (HTTP {status} from {endpoint});
    // credentials read from {config_file} (PAT: {pat_file}){override_note}. Run `{bin} login
    // <{PAT prefix}...>` with a fresh PAT, then `{bin} whoami` to confirm."
    std::string text() const;
    friend bool operator==(const CredentialRejection&, const CredentialRejection&) = default;
};

// What the refused request presented: a label for the message and the bearer token, if any.
struct CredentialSource {
    std::string_view label;
    std::optional<std::string_view> bearer;
};

// The sync error for a failed manifest or key fetch:
// - ManifestDecode of the decoding kind and ManifestEnvelopeShape: ManifestShape;
// - Rejected with 401 or 403: GatewayUnauthorized. The identity comes from the bearer token's
//   JWT payload (`email`, `sub`); the file paths are the config folder's configuration and PAT
//   files; the override note names, joined by " and ", the brand's CONFIG variable when set and
//   XDG_CONFIG_HOME when absolute. A gateway that cannot be resolved is the Config error.
// - anything else: Gateway.
sync::error::SyncError credential_rejection(const config::Config& config, GatewayError error,
                                            std::string_view endpoint, const CredentialSource& source,
                                            const platform::Environment& env = {});

}  // namespace ostrel::gateway::errors

namespace ostrel::gateway {
using errors::GatewayError;
using errors::GatewayRejection;
}  // namespace ostrel::gateway

template <>
struct fmt::formatter<ostrel::gateway::errors::GatewayError> : fmt::formatter<std::string_view> {
    auto format(const ostrel::gateway::errors::GatewayError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
