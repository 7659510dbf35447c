/*
 * Keeps OAuth client secrets by client id behind one interface with two backends, the OS
 * credential store or a map in memory. Each operation first goes through backend(), which makes
 * the choice on the first call and keeps it for the life of the object. The exception is debug(),
 * which only reports what has been chosen so far. The mutex guards the map and the moment the
 * choice is written.
 */
#include "auth/plugin_oauth/secret_store.hpp"

#include <fmt/format.h>

#include "brand.hpp"
#include "obs/event.hpp"

namespace ostrel::auth::plugin_oauth::secret_store {

namespace {

constexpr auto kTarget = "ostrel::auth::keystore";

std::string_view service() { return brand::current().oauth_client_name; }

PluginOAuthError keyring(platform::CredentialStoreError error) {
    return PluginOAuthError{PluginOAuthError::Keyring{std::move(error)}};
}

}  // namespace

SecretStore::SecretStore(Opener open) : open_(std::move(open)) {}

void SecretStore::choose() {
    // If open_ throws, call_once leaves the flag unset and the next caller tries again; an error
    // returned by open_ settles on Memory for good.
    std::call_once(chosen_, [this] {
        auto opened = open_();
        if (!opened) {
            LOG_WARN(kTarget,
                     "no OS credential store available; holding the OAuth client secret in memory for this process "
                     "only. It is re-provisioned from the gateway on restart, so hooks keep working, but a second "
                     "process (e.g. `doctor`) will report no client. Install a Secret Service provider (gnome-keyring), "
                     "or allow kernel keyrings (docker: --security-opt seccomp=unconfined), to make it persistent.",
                     {"error", opened.error().text});
        }
        // Callers of choose() are already ordered by call_once. The lock is for debug(), which
        // reads backend_ without passing through it.
        const std::lock_guard lock(memory_mutex_);
        keyring_ = opened ? *opened : nullptr;
        backend_ = opened ? Backend::Keyring : Backend::Memory;
    });
}

Backend SecretStore::backend() {
    choose();
    // Never empty here, because choose() has returned.
    return *backend_;
}

std::expected<std::optional<std::string>, PluginOAuthError> SecretStore::secret(std::string_view client_id) {
    if (backend() == Backend::Keyring) {
        auto found = keyring_->get(service(), client_id);
        if (!found) return std::unexpected(keyring(std::move(found.error())));
        return std::move(*found);
    }
    const std::lock_guard lock(memory_mutex_);
    const auto it = memory_.find(client_id);
    // An unknown id is a successful result holding no value, so callers can tell it from a
    // credential store that failed.
    if (it == memory_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
}

std::expected<void, PluginOAuthError> SecretStore::set_secret(std::string_view client_id, std::string_view secret) {
    if (backend() == Backend::Keyring) {
        auto stored = keyring_->set(service(), client_id, secret);
        if (!stored) return std::unexpected(keyring(std::move(stored.error())));
        return {};
    }
    const std::lock_guard lock(memory_mutex_);
    memory_.insert_or_assign(std::string(client_id), std::string(secret));
    return {};
}

std::expected<void, PluginOAuthError> SecretStore::remove_secret(std::string_view client_id) {
    if (backend() == Backend::Keyring) {
        auto removed = keyring_->remove(service(), client_id);
        if (!removed) return std::unexpected(keyring(std::move(removed.error())));
        return {};
    }
    const std::lock_guard lock(memory_mutex_);
    if (const auto it = memory_.find(client_id); it != memory_.end()) memory_.erase(it);
    return {};
}

std::string SecretStore::debug() const {
    // Does not call choose(), so printing a store neither opens the credential store nor logs the
    // fallback warning. One lock covers both the backend and the entry count.
    const std::lock_guard lock(memory_mutex_);
    if (!backend_) return "SecretStore { backend: <uninit> }";
    if (*backend_ == Backend::Keyring) return "SecretStore { backend: Keyring }";
    return fmt::format("SecretStore {{ backend: Memory {{ entries: {} }} }}", memory_.size());
}

bool is_memory_only(SecretStore& store) { return store.backend() == Backend::Memory; }

}  // namespace ostrel::auth::plugin_oauth::secret_store
