// Hook tokens: client-credentials tokens minted at the token endpoint the gateway advertised,
// cached in memory per gateway and plugin, and the acquisition the proxy runs for every plugin
// hook request (cache, else the stored client, else a new one; mint; on a 401 rotate the client
// and mint once more).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/plugin_oauth/error.hpp"
#include "auth/plugin_oauth/secret_store.hpp"
#include "auth/plugin_oauth/store.hpp"
#include "gateway/auth.hpp"
#include "gateway/client.hpp"
#include "platform/environment.hpp"
#include "tasks/single_flight.hpp"

namespace ostrel::auth::plugin_oauth::token {

// A token handed out from the cache has more than this many seconds left.
inline constexpr std::uint64_t kMinRemainingSeconds = 300;

// The system clock as UNIX seconds; 0 when it reads before 1970.
std::uint64_t unix_now();

struct HookToken {
    std::string access_token;
    std::uint64_t expires_at = 0;  // UNIX seconds

    // expires_at = now + expires_in when expires_in is positive, else now.
    static HookToken from_response(const gateway::HookTokenResponse& response, std::uint64_t now = unix_now());
    friend bool operator==(const HookToken&, const HookToken&) = default;
};

// Tokens by cache key, for the life of the process; an entry is replaced, never pruned.
struct HookTokenCache {
    std::mutex mutex;
    std::map<std::string, HookToken, std::less<>> tokens;
};

// The gateway base URL as the caller's client holds it, U+001F, the plugin id.
std::string cache_key(std::string_view gateway, std::string_view plugin_id);

// A copy of the cached token when now + min_remaining (saturating) is before its expiry;
// otherwise none, and a stale entry stays.
std::optional<HookToken> cached_hook_token(HookTokenCache& cache, std::string_view gateway, std::string_view plugin_id,
                                           std::uint64_t min_remaining, std::uint64_t now = unix_now());
void store_hook_token(HookTokenCache& cache, std::string_view gateway, std::string_view plugin_id, HookToken token);
// Drops the cached token of one plugin at one gateway, so that its next request mints anew.
void evict_hook_token(HookTokenCache& cache, std::string_view gateway, std::string_view plugin_id);

// Drops the plugin's tokens at every gateway: each entry whose key ends with U+001F and
// `plugin_id`. The number dropped.
std::size_t forget_plugin_tokens(HookTokenCache& cache, std::string_view plugin_id);

// An advertised endpoint on a loopback host (localhost, 127.0.0.0/8, ::1) takes the gateway's
// scheme, host and port, keeping its path and query (INFO "gateway advertised a loopback
// hook-token endpoint; re-pointed it at the configured gateway", `original`, `rewritten`).
// Any other endpoint, or one of two texts that does not parse, stays as it is.
std::string repoint_token_endpoint(std::string_view advertised, std::string_view gateway);

// The client's token endpoint re-pointed against the client's base_url, then
// gateway::mint_plugin_hook_token.
boost::asio::awaitable<std::expected<gateway::HookTokenResponse, gateway::GatewayError>> mint_hook_token(
    const gateway::GatewayClient& client, const LoadedClient& oauth_client, std::string plugin_id);

// The plugin-OAuth state of a process, held by the application context.
class PluginOAuthState {
public:
    // `blocking` runs the store's file and credential-store work; `env` locates the client file.
    explicit PluginOAuthState(boost::asio::any_io_executor blocking, platform::Environment env = {},
                              SecretStore::Opener open = platform::default_credential_store);

    SecretStore& secrets() { return secrets_; }
    HookTokenCache& tokens() { return tokens_; }
    const boost::asio::any_io_executor& blocking() const { return blocking_; }
    const platform::Environment& env() const { return env_; }

    // One acquisition per cache key at a time; one client lookup or provisioning and one
    // rotation per gateway at a time. Later callers share the result of the run in flight.
    tasks::SingleFlight<std::expected<std::string, PluginOAuthError>>& mints() { return mints_; }
    tasks::SingleFlight<std::expected<LoadedClient, PluginOAuthError>>& clients() { return clients_; }

private:
    SecretStore secrets_;
    HookTokenCache tokens_;
    boost::asio::any_io_executor blocking_;
    platform::Environment env_;
    tasks::SingleFlight<std::expected<std::string, PluginOAuthError>> mints_;
    tasks::SingleFlight<std::expected<LoadedClient, PluginOAuthError>> clients_;
};

// The hook token for `plugin_id` at the client's gateway: a cached token with more than 300
// seconds left; otherwise the stored client of this gateway (client_for_gateway), or a new one
// provisioned with `gateway_token`; then a mint, whose token is cached. A 401 from the token
// endpoint logs WARN "hook token mint 401; rotating client secret and retrying" (`plugin_id`),
// rotates the client and mints once more. Every mint failure that ends the acquisition is
// Gateway. Concurrent acquisitions for one key wait for the one in flight and share its result.
boost::asio::awaitable<std::expected<std::string, PluginOAuthError>> acquire_hook_token(
    PluginOAuthState& state, const gateway::GatewayClient& client, std::string gateway_token, std::string plugin_id);

}  // namespace ostrel::auth::plugin_oauth::token
