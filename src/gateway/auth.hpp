// The sign-in exchanges at the gateway: a personal access token or a one-time device-link
// code in, a gateway credential out; the provisioning of the OAuth client hook tokens are
// minted with, and the hook-token mint itself. Every call follows the conventions of
// gateway/client.hpp, sets no time-out of its own and never retries; a non-2xx answer is
// Rejected with the call's endpoint label ("pat", "session", "session-pat", "oauth-client",
// "hook-token"). The credential a call sends (PAT, one-time code, gateway token, client
// secret) shows as "[redacted]" wherever the gateway's rejection or a refused answer echoes it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/plugin_oauth/error.hpp"
#include "auth/plugin_oauth/secret_store.hpp"
#include "gateway/client.hpp"
#include "gateway/errors.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::auth::plugin_oauth {
struct LoadedClient;
}

namespace ostrel::gateway {

// The answer of the PAT and session exchanges. Header names are kept in lower case; a name
// that is not an HTTP token fails with "invalid header name: {name}", a value holding a control
// character other than tab (or DEL) with "invalid header value: {name}".
struct AuthResponse {
    std::string token;
    std::uint64_t ttl = 0;
    std::map<std::string, std::string> headers;
    friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
};

struct SessionExchangeRequest {
    std::string code;
};

// Written with `code` first; `device_name` is left out when none is given.
struct SessionPatRequest {
    std::string code;
    std::optional<std::string> device_name;
};

struct DevicePatResponse {
    std::string pat;
};

struct OstrelOAuthClientResponse {
    std::string client_id;
    std::string client_secret;  // never written to a file
    std::vector<std::string> scopes;
    std::string token_endpoint;
};

// The token endpoint's answer. `expires_in` is a signed 64-bit integer (a fraction fails);
// `token_type` and `scope` are checked as strings when present and otherwise ignored.
struct HookTokenResponse {
    std::string access_token;
    std::int64_t expires_in = 0;
    friend bool operator==(const HookTokenResponse&, const HookTokenResponse&) = default;
};

std::expected<AuthResponse, json::Error> json_read(const json::Value& v, json::Tag<AuthResponse>);
std::expected<HookTokenResponse, json::Error> json_read(const json::Value& v, json::Tag<HookTokenResponse>);
std::expected<DevicePatResponse, json::Error> json_read(const json::Value& v, json::Tag<DevicePatResponse>);
std::expected<OstrelOAuthClientResponse, json::Error> json_read(const json::Value& v,
                                                                json::Tag<OstrelOAuthClientResponse>);
void to_json(json::Value& out, const SessionExchangeRequest& request);
void to_json(json::Value& out, const SessionPatRequest& request);

// POST "/v1/auth/ostrel/pat" with the PAT as bearer, the body "{}" and "x-session-id", inside
// the DEBUG span "pat_exchange". Send failure: PatRequest; unreadable answer: AuthDecode.
boost::asio::awaitable<std::expected<AuthResponse, GatewayError>> pat_exchange(const GatewayClient& client,
                                                                               std::string pat,
                                                                               std::string session_id);

// POST "/v1/auth/ostrel/session" with the code as JSON and "x-session-id", no Authorization.
// Send failure: PostRequest; unreadable answer: AuthDecode.
boost::asio::awaitable<std::expected<AuthResponse, GatewayError>> exchange_session(const GatewayClient& client,
                                                                                   SessionExchangeRequest request,
                                                                                   std::string session_id);

// POST "/v1/auth/ostrel/session-pat", as exchange_session, answered with a device PAT.
boost::asio::awaitable<std::expected<DevicePatResponse, GatewayError>> exchange_session_pat(
    const GatewayClient& client, SessionPatRequest request, std::string session_id);

// POST "/v1/auth/ostrel/oauth-client" with the gateway token as bearer and the body "{}", no
// "x-session-id", inside the DEBUG span "provision_oauth_client". Send failure:
// OAuthClientRequest; unreadable answer: OAuthClientDecode.
boost::asio::awaitable<std::expected<OstrelOAuthClientResponse, GatewayError>> provision_oauth_client(
    const GatewayClient& client, std::string gateway_token);

// provision_oauth_client (its failure is Gateway), then auth::plugin_oauth::save_client of the
// answer with the client's base_url, run on `blocking`; the answer.
boost::asio::awaitable<std::expected<OstrelOAuthClientResponse, auth::plugin_oauth::PluginOAuthError>>
provision_and_store_oauth_client(const GatewayClient& client, std::string gateway_token,
                                 auth::plugin_oauth::SecretStore& store, boost::asio::any_io_executor blocking,
                                 platform::Environment env = {});

// POST to `token_endpoint` exactly as given (no base URL join), with the form body
// grant_type=client_credentials, client_id, client_secret, scope="hook:govern hook:track",
// audience=hook, plugin_id in this order; no Authorization, no "x-session-id". Inside the DEBUG
// span "mint_plugin_hook_token" (token_endpoint, plugin_id, status, latency_ms). The secret
// goes only to an https endpoint or plain http on a loopback host; any other endpoint, or one
// that does not parse, fails with HookTokenRequest before anything is sent, as does a send
// failure. An unreadable answer is HookTokenDecode.
boost::asio::awaitable<std::expected<HookTokenResponse, GatewayError>> mint_plugin_hook_token(
    const GatewayClient& client, const auth::plugin_oauth::LoadedClient& oauth_client, std::string token_endpoint,
    std::string plugin_id);

}  // namespace ostrel::gateway
