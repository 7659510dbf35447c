// Where the OAuth client secret lives: the user's credential store (backend Keyring: one item
// per client, service = the brand's `oauth_client_name`, account = the client id), or, when
// no credential store answers, a map in this process (backend Memory) that dies with it.
//
// The backend is chosen at the first use of a store, once; concurrent first uses wait for that
// one choice. Every operation may block on the credential store: call them from the blocking
// pool when on the runtime.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/plugin_oauth/error.hpp"
#include "platform/credential_store.hpp"

namespace ostrel::auth::plugin_oauth::secret_store {

enum class Backend { Keyring, Memory };

class SecretStore {
public:
    using Opener = std::function<std::expected<const platform::CredentialStore*, platform::CredentialStoreError>()>;

    // `open` gives the credential store at first use. When it fails the store logs WARN "no OS
    // credential store available; ..." (target "ostrel::auth::keystore", field `error`) and
    // holds secrets in memory.
    explicit SecretStore(Opener open = platform::default_credential_store);
    SecretStore(const SecretStore&) = delete;
    SecretStore& operator=(const SecretStore&) = delete;

    // Chooses the backend on first use.
    Backend backend();

    // The secret of `client_id`; none when the store holds none. Credential-store failures are
    // Keyring.
    std::expected<std::optional<std::string>, PluginOAuthError> secret(std::string_view client_id);
    // Stores or replaces the secret of `client_id`.
    std::expected<void, PluginOAuthError> set_secret(std::string_view client_id, std::string_view secret);
    // Removes the secret of `client_id`; one that is not there counts as removed.
    std::expected<void, PluginOAuthError> remove_secret(std::string_view client_id);

    // "SecretStore { backend: Keyring }", "SecretStore { backend: Memory { entries: N } }", or
    // "SecretStore { backend: <uninit> }" before the first use. Never shows a secret.
    std::string debug() const;

private:
    void choose();

    Opener open_;
    std::once_flag chosen_;
    // Written once inside call_once; read after it (or under memory_mutex_ by debug()).
    std::optional<Backend> backend_;
    const platform::CredentialStore* keyring_ = nullptr;
    mutable std::mutex memory_mutex_;
    std::map<std::string, std::string, std::less<>> memory_;
};

// True when the backend is Memory; chooses the backend first.
bool is_memory_only(SecretStore& store);

}  // namespace ostrel::auth::plugin_oauth::secret_store

namespace ostrel::auth::plugin_oauth {
using secret_store::SecretStore;
}
