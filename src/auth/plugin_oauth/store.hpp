// The plugin OAuth client: its public part in "oauth_client.json" in the cache folder, its
// secret in the SecretStore. Loading, saving, deleting, and telling whether the stored client
// belongs to the gateway in force. Every operation but the rotation is synchronous file and
// credential-store work: call it from the blocking pool when on the runtime.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/plugin_oauth/error.hpp"
#include "auth/plugin_oauth/secret_store.hpp"
#include "gateway/auth.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::auth::plugin_oauth {

// "oauth_client.json": written pretty-printed (two spaces) in this key order, `gateway` left
// out when none; never holds the secret. Unknown keys are ignored when read.
struct StoredCreds {
    std::string client_id;
    std::string token_endpoint;  // as the gateway advertised it
    std::vector<std::string> scopes;
    std::optional<std::string> gateway;  // the provisioning client's base URL, as it held it
    friend bool operator==(const StoredCreds&, const StoredCreds&) = default;
};

void to_json(json::Value& out, const StoredCreds& creds);
std::expected<StoredCreds, json::Error> json_read(const json::Value& v, json::Tag<StoredCreds>);

struct LoadedClient {
    StoredCreds creds;
    std::string client_secret;
};

// The cache folder + "oauth_client.json"; none when the cache folder cannot be resolved.
std::optional<std::filesystem::path> oauth_client_path(const platform::Environment& env = {});

// The stored client; none without a file, or when the store holds no secret for it (WARN "OAuth
// metadata on disk but no keyring entry; treating as unprovisioned", the file stays).
std::expected<std::optional<LoadedClient>, PluginOAuthError> load_client(SecretStore& store,
                                                                         const platform::Environment& env = {});

// Stores the secret of `client`, then writes the file as a private file with `gateway` as the
// record's gateway. A failed write leaves the new secret stored and the old file in place. Once
// the file is written, the secret of the client it replaced (another client id) is removed; a
// failure there is only logged (WARN "previous OAuth client secret was not removed").
std::expected<void, PluginOAuthError> save_client(SecretStore& store, const gateway::OstrelOAuthClientResponse& client,
                                                  std::string_view gateway, const platform::Environment& env = {});

// Removes the client's secret and then the file; no file (or no cache folder) is success. A file
// that does not read as a record cannot name its secret: it is logged (WARN "discarding
// unreadable OAuth client credentials") and removed, so sign-out is never blocked by it.
std::expected<void, PluginOAuthError> delete_client(SecretStore& store, const platform::Environment& env = {});

// The stored client when its recorded gateway has the canonical form of `gateway`. Without a
// recorded gateway, or for another one: INFO "stored OAuth client belongs to a different
// gateway; re-provisioning" and none; nothing is deleted.
std::expected<std::optional<LoadedClient>, PluginOAuthError> client_for_gateway(SecretStore& store,
                                                                                std::string_view gateway,
                                                                                const platform::Environment& env = {});

// Rotation: gateway::provision_and_store_oauth_client, a new client replacing the stored one
// (whose secret save_client then removes).
boost::asio::awaitable<std::expected<gateway::OstrelOAuthClientResponse, PluginOAuthError>> reprovision_client(
    const gateway::GatewayClient& client, std::string gateway_token, SecretStore& store,
    boost::asio::any_io_executor blocking, platform::Environment env = {});

}  // namespace ostrel::auth::plugin_oauth
