/*
 * Persists the OAuth client in two halves, a JSON record on disk and a secret filed under the
 * client id that the record names. The record is the way in: loading and deleting read it first
 * and use its id to reach the secret. Saving therefore puts the secret in place before the record,
 * and deleting takes the secret away before the record. client_for_gateway adds a check that the
 * loaded client belongs to the gateway in use, and answers none when a new one has to be
 * provisioned.
 */
#include "auth/plugin_oauth/store.hpp"

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "json/try.hpp"
#include "obs/event.hpp"

namespace ostrel::auth::plugin_oauth {

namespace {

constexpr auto kTarget = "nimbrel_ostrel::auth::plugin_oauth";
constexpr auto kGatewayTarget = "ostrel::auth::plugin-oauth";

using E = PluginOAuthError;

std::expected<std::filesystem::path, PluginOAuthError> resolved_path(const platform::Environment& env) {
    auto path = oauth_client_path(env);
    if (!path) return std::unexpected(E{E::CredsPathUnresolvable{}});
    return std::move(*path);
}

// The file's text; none when it does not exist.
std::expected<std::optional<std::string>, PluginOAuthError> read_text(const std::filesystem::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(E{E::CredsRead{std::move(text.error())}});
    return std::move(*text);
}

std::expected<StoredCreds, PluginOAuthError> decode(std::string_view text) {
    auto creds = json::read_text<StoredCreds>(text);
    if (!creds) return std::unexpected(E{E::CredsDecode{std::move(creds.error())}});
    return std::move(*creds);
}

std::expected<std::string, PluginOAuthError> encode(const StoredCreds& creds) {
    try {
        // The JSON library reports failure by throwing; catching here keeps callers on the
        // expected path, where TRY can return the error.
        return json::Value(creds).dump(2);
    } catch (const json::Value::exception& e) {
        return std::unexpected(E{E::CredsDecode{json::Error{e.what()}}});
    }
}

// The client id the file names now; none when there is no readable record.
std::optional<std::string> current_client_id(const std::filesystem::path& path) {
    // Read and decode failures both become none, unlike in read_text and decode. save_client is
    // about to replace the file, so a damaged old record must not stop it.
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text || !*text) return std::nullopt;
    auto creds = json::read_text<StoredCreds>(**text);
    if (!creds) return std::nullopt;
    return std::move(creds->client_id);
}

}  // namespace

void to_json(json::Value& out, const StoredCreds& creds) {
    out = json::Value::object();
    out["client_id"] = creds.client_id;
    out["token_endpoint"] = creds.token_endpoint;
    out["scopes"] = creds.scopes;
    if (creds.gateway) out["gateway"] = *creds.gateway;
}

// TRY returns at the first field that fails. A record without scopes reads as an empty list and
// one without gateway as none, while a missing client_id or token_endpoint is an error.
std::expected<StoredCreds, json::Error> json_read(const json::Value& v, json::Tag<StoredCreds>) {
    const auto fields = TRY(json::Fields::open(v, "StoredCreds"));
    auto client_id = TRY(fields.required<std::string>("client_id"));
    auto token_endpoint = TRY(fields.required<std::string>("token_endpoint"));
    auto scopes = TRY(fields.or_default<std::vector<std::string>>("scopes", {}));
    auto gateway = TRY(fields.optional<std::string>("gateway"));
    return StoredCreds{std::move(client_id), std::move(token_endpoint), std::move(scopes), std::move(gateway)};
}

std::optional<std::filesystem::path> oauth_client_path(const platform::Environment& env) {
    auto dir = basedirs::cache_dir(env);
    if (!dir) return std::nullopt;
    return *dir / "oauth_client.json";
}

std::expected<std::optional<LoadedClient>, PluginOAuthError> load_client(SecretStore& store,
                                                                         const platform::Environment& env) {
    const auto path = TRY(resolved_path(env));
    const auto text = TRY(read_text(path));
    if (!text) return std::optional<LoadedClient>{};
    auto creds = TRY(decode(*text));
    // The secret is looked up under the id from the file, so a secret whose record is gone can't
    // be reached from here.
    auto secret = TRY(store.secret(creds.client_id));
    // A failing credential store has already returned through TRY. This case is a store that
    // answered and has no entry, for example after a restart with the Memory backend.
    if (!secret) {
        LOG_WARN(kTarget, "OAuth metadata on disk but no keyring entry; treating as unprovisioned",
                 {"client_id", creds.client_id});
        return std::optional<LoadedClient>{};
    }
    return std::optional<LoadedClient>(LoadedClient{std::move(creds), std::move(*secret)});
}

std::expected<void, PluginOAuthError> save_client(SecretStore& store, const gateway::OstrelOAuthClientResponse& client,
                                                  std::string_view gateway, const platform::Environment& env) {
    const auto path = TRY(resolved_path(env));
    const StoredCreds creds{client.client_id, client.token_endpoint, client.scopes, std::string(gateway)};
    // Encoding comes before the first change, so a record that can't be encoded leaves both the
    // old secret and the old file untouched.
    const auto text = TRY(encode(creds));
    // Must be read before the write below, which replaces the only record of the old id.
    const auto previous = current_client_id(path);
    // Secret first: with the opposite order, a failure between the two steps would leave a record
    // on disk that load_client treats as unprovisioned.
    TRY(store.set_secret(client.client_id, client.client_secret));
    if (auto written = fsutil::write_private_file(path, text); !written) {
        return std::unexpected(E{E::CredsWrite{std::move(written.error())}});
    }
    // When the id is unchanged, set_secret has already replaced the old secret under it, and
    // removing it would delete the new one. Going from "a" to "b" removes "a"; going from "a" to
    // "a" removes nothing.
    if (previous && *previous != client.client_id) {
        // The new client is complete by now, so a failure to clean up doesn't fail the save.
        if (auto removed = store.remove_secret(*previous); !removed) {
            LOG_WARN(kTarget, "previous OAuth client secret was not removed", {"client_id", *previous},
                     {"error", removed.error().text()});
        }
    }
    return {};
}

std::expected<void, PluginOAuthError> delete_client(SecretStore& store, const platform::Environment& env) {
    const auto path = oauth_client_path(env);
    // Without a cache folder there is nothing to delete, so this is success here, while
    // load_client and save_client report CredsPathUnresolvable.
    if (!path) return {};
    const auto text = TRY(read_text(*path));
    if (text) {
        if (auto creds = json::read_text<StoredCreds>(*text)) {
            // A failure returns before the file is removed, so the record still names the secret
            // and a later call can try again.
            TRY(store.remove_secret(creds->client_id));
        } else {
            LOG_WARN(kTarget, "discarding unreadable OAuth client credentials", {"path", *path},
                     {"error", creds.error().text()});
        }
    }
    if (auto removed = fsutil::remove_file_if_exists(*path); !removed) {
        return std::unexpected(E{E::CredsRemove{std::move(removed.error())}});
    }
    return {};
}

std::expected<std::optional<LoadedClient>, PluginOAuthError> client_for_gateway(SecretStore& store,
                                                                                std::string_view gateway,
                                                                                const platform::Environment& env) {
    // Loading comes first, so with no stored client the result is none even if the gateway URL
    // would not normalize.
    auto loaded = TRY(load_client(store, env));
    if (!loaded) return std::optional<LoadedClient>{};
    auto canonical = config::trust::normalize_gateway_url(gateway);
    if (!canonical) return std::unexpected(E{E::Trust{std::move(canonical.error())}});
    const auto& recorded = loaded->creds.gateway;
    if (recorded) {
        // Both sides are normalized before comparing, so two spellings with the same canonical
        // form count as one gateway. A recorded URL that fails to normalize is an error and not a
        // mismatch.
        auto stored = config::trust::normalize_gateway_url(*recorded);
        if (!stored) return std::unexpected(E{E::Trust{std::move(stored.error())}});
        if (*stored == *canonical) return loaded;
    }
    // Reached both for a different gateway and for a record that names none; the log tells them
    // apart by "<unrecorded>".
    LOG_INFO(kGatewayTarget, "stored OAuth client belongs to a different gateway; re-provisioning",
             {"client_id", loaded->creds.client_id},
             {"stored_gateway", recorded ? std::string_view(*recorded) : std::string_view("<unrecorded>")},
             {"gateway", *canonical});
    return std::optional<LoadedClient>{};
}

boost::asio::awaitable<std::expected<gateway::OstrelOAuthClientResponse, PluginOAuthError>> reprovision_client(
    const gateway::GatewayClient& client, std::string gateway_token, SecretStore& store,
    boost::asio::any_io_executor blocking, platform::Environment env) {
    // The token and environment are taken by value and live in the coroutine frame, but client and
    // store are references and must outlive the awaited work.
    co_return co_await gateway::provision_and_store_oauth_client(client, std::move(gateway_token), store,
                                                                 std::move(blocking), std::move(env));
}

}  // namespace ostrel::auth::plugin_oauth
