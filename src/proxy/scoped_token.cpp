/*
 * Turns a secret and a scope text into a token by hashing the secret into a key and authenticating
 * the scope under it. The host and hook helpers only build the scope text, and a check derives the
 * token again.
 */
#include "proxy/scoped_token.hpp"

#include <array>

#include <sodium.h>

#include "base64.hpp"
#include "proxy/secret.hpp"

namespace ostrel::proxy::scoped_token {

namespace {

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

std::string derive_scoped_token(std::string_view secret, std::string_view scope) {
    [[maybe_unused]] static const int sodium = sodium_init();
    std::array<unsigned char, crypto_hash_sha256_BYTES> key{};
    // Hashing gives a key of fixed size whatever the secret's length.
    crypto_hash_sha256(key.data(), bytes_of(secret), secret.size());
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, bytes_of(scope), scope.size());
    crypto_auth_hmacsha256_final(&state, mac.data());
    // A plain fill of a dying local could be optimized away; this one is not.
    sodium_memzero(key.data(), key.size());
    return base64::encode_url_safe_unpadded(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::string host_token(std::string_view secret, models::HostKind kind) {
    return derive_scoped_token(secret, "host:" + std::string(models::host_kind::id(kind)));
}

std::string hook_token(std::string_view secret, std::string_view plugin_id) {
    // The prefix keeps a plugin and a host with the same id from sharing a token.
    return derive_scoped_token(secret, "hook:" + std::string(plugin_id));
}

bool verify_scoped_token(std::string_view presented, std::string_view secret, std::string_view scope) {
    return secret::constant_time_eq(presented, derive_scoped_token(secret, scope));
}

}  // namespace ostrel::proxy::scoped_token
