/*
 * Gets the access token for a plugin's hooks, from an in-memory cache when possible and otherwise
 * by minting one at the gateway. A cache miss goes through state.mints() under the gateway and
 * plugin key, finds or provisions the OAuth client, mints, and stores the result in the cache. A
 * 401 from the mint rotates the client and tries once more. Cache access is under the cache's
 * mutex, which is not held across a co_await.
 */
#include "auth/plugin_oauth/token.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "obs/event.hpp"
#include "tasks/blocking.hpp"
#include "web_url.hpp"

namespace ostrel::auth::plugin_oauth::token {

namespace {

namespace asio = boost::asio;
using E = PluginOAuthError;

constexpr auto kGatewayTarget = "ostrel::auth::plugin-oauth";
constexpr auto kTokenTarget = "nimbrel_ostrel::auth::plugin_oauth::token";

PluginOAuthError gateway_error(gateway::GatewayError error) { return E{E::Gateway{std::move(error)}}; }

// Builds the client straight from the gateway's response, so a newly provisioned client is used
// without reading the file and secret back.
LoadedClient loaded(gateway::OstrelOAuthClientResponse response, const std::string& gateway) {
    return LoadedClient{StoredCreds{std::move(response.client_id), std::move(response.token_endpoint),
                                    std::move(response.scopes), gateway},
                        std::move(response.client_secret)};
}

// The stored client of the client's gateway, or a new one provisioned and stored.
asio::awaitable<std::expected<LoadedClient, PluginOAuthError>> find_or_provision(PluginOAuthState& state,
                                                                                const gateway::GatewayClient& client,
                                                                                std::string gateway_token) {
    // The lookup reads a file and perhaps the credential store, so it runs on the blocking
    // executor. The lambda borrows state and client, which must stay alive until it is done.
    auto found = co_await tasks::run_blocking(state.blocking(), [&state, &client] {
        return client_for_gateway(state.secrets(), client.base_url, state.env());
    });
    if (!found) co_return std::unexpected(std::move(found.error()));
    // The outer level is failure and the inner one is absence; only absence goes on to
    // provisioning.
    if (*found) co_return std::move(**found);
    auto provisioned = co_await gateway::provision_and_store_oauth_client(client, std::move(gateway_token),
                                                                         state.secrets(), state.blocking(), state.env());
    if (!provisioned) co_return std::unexpected(std::move(provisioned.error()));
    co_return loaded(std::move(*provisioned), client.base_url);
}

asio::awaitable<std::expected<LoadedClient, PluginOAuthError>> rotate(PluginOAuthState& state,
                                                                     const gateway::GatewayClient& client,
                                                                     std::string gateway_token) {
    // Unlike find_or_provision this doesn't look for a stored client first, since the stored one
    // has just been refused.
    auto rotated = co_await reprovision_client(client, std::move(gateway_token), state.secrets(), state.blocking(),
                                               state.env());
    if (!rotated) co_return std::unexpected(std::move(rotated.error()));
    co_return loaded(std::move(*rotated), client.base_url);
}

std::expected<std::string, PluginOAuthError> keep(PluginOAuthState& state, const gateway::GatewayClient& client,
                                                  const std::string& plugin_id,
                                                  const gateway::HookTokenResponse& response) {
    auto token = HookToken::from_response(response);
    // Copied out before the token is moved into the cache.
    auto access_token = token.access_token;
    store_hook_token(state.tokens(), client.base_url, plugin_id, std::move(token));
    return access_token;
}

// The access token of a cached token with more than kMinRemainingSeconds left.
std::optional<std::string> fresh_token(PluginOAuthState& state, std::string_view gateway, std::string_view plugin_id) {
    auto cached = cached_hook_token(state.tokens(), gateway, plugin_id, kMinRemainingSeconds);
    if (!cached) return std::nullopt;
    return std::move(cached->access_token);
}

// The acquisition past the cache, run once per cache key at a time.
asio::awaitable<std::expected<std::string, PluginOAuthError>> acquire_uncached(PluginOAuthState& state,
                                                                              const gateway::GatewayClient& client,
                                                                              std::string gateway_token,
                                                                              std::string plugin_id) {
    // A run that landed between the caller's look and this run's start filled the cache.
    if (auto token = fresh_token(state, client.base_url, plugin_id)) co_return std::move(*token);
    // The key has no plugin id, so mints for different plugins of one gateway meet on the same
    // client lookup. The "client" and "rotate" prefixes keep a rotation from being taken for a
    // lookup. gateway_token is copied here because the rotation below may still need it.
    auto oauth_client = co_await state.clients().run("client\x1f" + client.base_url,
                                                     find_or_provision(state, client, gateway_token));
    if (!oauth_client) co_return std::unexpected(std::move(oauth_client.error()));

    auto minted = co_await mint_hook_token(client, *oauth_client, plugin_id);
    if (minted) co_return keep(state, client, plugin_id, *minted);
    const auto* rejection = minted.error().rejection();
    // rejection() is null when the error carries no rejection, so the status is read only after
    // that test. Anything but a 401 is returned as it is, without replacing the client.
    if (!rejection || rejection->status != 401) co_return std::unexpected(gateway_error(std::move(minted.error())));

    LOG_WARN(kTokenTarget, "hook token mint 401; rotating client secret and retrying", {"plugin_id", plugin_id});
    auto rotated = co_await state.clients().run("rotate\x1f" + client.base_url,
                                                rotate(state, client, std::move(gateway_token)));
    if (!rotated) co_return std::unexpected(std::move(rotated.error()));
    // There is no loop: a second failure, even another 401, is returned, so one acquisition
    // rotates at most once.
    auto retried = co_await mint_hook_token(client, *rotated, plugin_id);
    if (!retried) co_return std::unexpected(gateway_error(std::move(retried.error())));
    co_return keep(state, client, plugin_id, *retried);
}

}  // namespace

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which would become a huge number if cast to
    // unsigned; it is reported as 0.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

HookToken HookToken::from_response(const gateway::HookTokenResponse& response, std::uint64_t now) {
    // A zero or negative lifetime becomes 0, so the token expires at now and cached_hook_token
    // won't return it. With now 1000, expires_in 3600 gives 4600 and expires_in -5 gives 1000.
    const auto lifetime = response.expires_in > 0 ? static_cast<std::uint64_t>(response.expires_in) : 0;
    // Tested by subtraction because the sum itself could wrap around and make a long-lived token
    // look expired; the result stops at the maximum instead.
    const auto expires_at = lifetime > std::numeric_limits<std::uint64_t>::max() - now
                                ? std::numeric_limits<std::uint64_t>::max()
                                : now + lifetime;
    return HookToken{response.access_token, expires_at};
}

std::string cache_key(std::string_view gateway, std::string_view plugin_id) {
    std::string key(gateway);
    // The separator keeps pairs apart that would otherwise join to the same text, such as "ab"
    // with "c" and "a" with "bc". forget_plugin_tokens relies on the plugin id coming last.
    key += '\x1f';
    key += plugin_id;
    return key;
}

std::optional<HookToken> cached_hook_token(HookTokenCache& cache, std::string_view gateway, std::string_view plugin_id,
                                           std::uint64_t min_remaining, std::uint64_t now) {
    const auto key = cache_key(gateway, plugin_id);
    // Saturates like from_response. A deadline at the maximum is never below an expiry, so the
    // lookup then finds nothing.
    const auto deadline =
        min_remaining > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max()
                                                                         : now + min_remaining;
    const std::lock_guard lock(cache.mutex);
    const auto it = cache.tokens.find(key);
    // The token must outlast the deadline strictly. With now 1000 and min_remaining 60, an expiry
    // of 1060 is refused and 1061 is accepted. An expired entry stays in the map until it is
    // replaced, evicted or forgotten.
    if (it == cache.tokens.end() || deadline >= it->second.expires_at) return std::nullopt;
    // Returns a copy, so the caller holds nothing that points into the map once the lock is
    // released.
    return it->second;
}

void evict_hook_token(HookTokenCache& cache, std::string_view gateway, std::string_view plugin_id) {
    const auto key = cache_key(gateway, plugin_id);
    const std::lock_guard lock(cache.mutex);
    cache.tokens.erase(key);
}

void store_hook_token(HookTokenCache& cache, std::string_view gateway, std::string_view plugin_id, HookToken token) {
    auto key = cache_key(gateway, plugin_id);
    const std::lock_guard lock(cache.mutex);
    cache.tokens.insert_or_assign(std::move(key), std::move(token));
}

std::size_t forget_plugin_tokens(HookTokenCache& cache, std::string_view plugin_id) {
    // An empty gateway leaves the separator plus the plugin id, which matches that plugin under
    // every gateway. The separator makes the match exact: forgetting "fmt" leaves an entry for
    // "myfmt" alone.
    const auto suffix = cache_key("", plugin_id);
    const std::lock_guard lock(cache.mutex);
    return std::erase_if(cache.tokens, [&](const auto& entry) { return entry.first.ends_with(suffix); });
}

std::string repoint_token_endpoint(std::string_view advertised, std::string_view gateway) {
    auto url = web_url::parse(advertised);
    const auto base = web_url::parse(gateway);
    // Rewrites only when the advertised host is loopback and the gateway URL has a host to offer;
    // in all other cases, including a URL that doesn't parse, the advertised text is returned
    // unchanged.
    if (!url || !base || !web_url::is_loopback_host(*url) || !base->has_authority() || base->encoded_host().empty()) {
        return std::string(advertised);
    }
    try {
        // Scheme, host and port come from the gateway, while the path and query stay as
        // advertised. A loopback endpoint on port 8080 with path /token, and a gateway without a
        // port, gives the gateway's host with /token. The port has to be removed in that case, or
        // 8080 would carry over.
        url->set_scheme(base->scheme());
        url->set_encoded_host(base->encoded_host());
        if (base->has_port()) url->set_port(base->port());
        else url->remove_port();
    } catch (const std::exception&) {
        // A setter may have thrown after an earlier one changed url, so the original text is
        // returned and not the half-rewritten buffer.
        return std::string(advertised);
    }
    std::string rewritten(url->buffer());
    LOG_INFO(kGatewayTarget, "gateway advertised a loopback hook-token endpoint; re-pointed it at the configured gateway",
             {"original", advertised}, {"rewritten", rewritten});
    return rewritten;
}

asio::awaitable<std::expected<gateway::HookTokenResponse, gateway::GatewayError>> mint_hook_token(
    const gateway::GatewayClient& client, const LoadedClient& oauth_client, std::string plugin_id) {
    // Worked out at each mint and not saved, so the stored record keeps the endpoint as
    // advertised.
    auto endpoint = repoint_token_endpoint(oauth_client.creds.token_endpoint, client.base_url);
    co_return co_await gateway::mint_plugin_hook_token(client, oauth_client, std::move(endpoint), std::move(plugin_id));
}

PluginOAuthState::PluginOAuthState(asio::any_io_executor blocking, platform::Environment env, SecretStore::Opener open)
    : secrets_(std::move(open)), blocking_(std::move(blocking)), env_(std::move(env)) {}

asio::awaitable<std::expected<std::string, PluginOAuthError>> acquire_hook_token(PluginOAuthState& state,
                                                                                const gateway::GatewayClient& client,
                                                                                std::string gateway_token,
                                                                                std::string plugin_id) {
    // The quick path, which skips mints() altogether. acquire_uncached repeats the look because
    // another run may fill the cache in between.
    if (auto token = fresh_token(state, client.base_url, plugin_id)) co_return std::move(*token);
    // Built in its own statement because the next one moves plugin_id, and the order in which call
    // arguments are evaluated is not fixed.
    auto key = cache_key(client.base_url, plugin_id);
    // An Asio awaitable does not start until it is awaited, so this hands run() work that has not
    // begun. It holds references to state and client, which must outlive it.
    co_return co_await state.mints().run(std::move(key), acquire_uncached(state, client, std::move(gateway_token),
                                                                          std::move(plugin_id)));
}

}  // namespace ostrel::auth::plugin_oauth::token
