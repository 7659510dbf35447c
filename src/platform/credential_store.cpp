/*
 * Reads, writes and deletes secrets through libsecret's synchronous password calls. Each operation
 * first asks unavailable whether the library is loaded, then makes its call with the shared schema
 * and the two attributes, and turns a GError into a CredentialStoreError. CredentialStore holds no
 * state of its own; the process-wide instance records that a session with the service was once
 * opened, and a mutex guards its creation.
 */
#include "platform/credential_store.hpp"

#include <memory>
#include <mutex>
#include <string>

#include <libsecret/secret.h>

#include "platform/libsecret.hpp"

namespace ostrel::platform {

namespace {

// Items carry the schema name, so only our own items ever match a lookup.
const SecretSchema* schema() {
    // The attribute with the null name ends the list. With SECRET_SCHEMA_NONE the schema name
    // takes part in matching, so changing it would make items stored earlier impossible to find.
    static const SecretSchema value = {
        "org.ostrel.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Takes ownership of `raw` and frees it on return, after its message has been copied; callers must
// not touch the error afterwards.
CredentialStoreError failure(GError* raw) {
    const ErrorPtr error(raw);
    return CredentialStoreError{error && error->message ? error->message : "unknown Secret Service failure"};
}

// The library's load error as the store's failure; nothing when it is loaded.
std::optional<CredentialStoreError> unavailable() {
    if (const auto& loaded = libsecret::load(); !loaded) return CredentialStoreError{loaded.error().text()};
    return std::nullopt;
}

std::mutex g_default_mutex;
std::unique_ptr<const CredentialStore> g_default;

}  // namespace

std::expected<std::optional<std::string>, CredentialStoreError> CredentialStore::get(std::string_view service,
                                                                                    std::string_view account) const {
    if (auto failed = unavailable()) return std::unexpected(std::move(*failed));
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                                                a.c_str(), nullptr);
    if (error) return std::unexpected(failure(error));
    // A null secret without an error means that no item matched, which is a result and not a
    // failure.
    if (!secret) return std::optional<std::string>{};
    std::optional<std::string> value(secret);
    secret_password_free(secret);
    return value;
}

std::expected<void, CredentialStoreError> CredentialStore::set(std::string_view service, std::string_view account,
                                                               std::string_view secret) const {
    if (auto failed = unavailable()) return std::unexpected(std::move(*failed));
    const std::string s(service), a(account), text(secret);
    const std::string label = a + "." + s;
    GError* error = nullptr;
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &error,
                               "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) return std::unexpected(failure(error));
    return {};
}

std::expected<void, CredentialStoreError> CredentialStore::remove(std::string_view service,
                                                                  std::string_view account) const {
    if (auto failed = unavailable()) return std::unexpected(std::move(*failed));
    const std::string s(service), a(account);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    // The call returns false both on an error and when nothing matched, so only the error is
    // tested; this is what lets the removal of a missing item succeed.
    if (error) return std::unexpected(failure(error));
    return {};
}

std::expected<const CredentialStore*, CredentialStoreError> default_credential_store() {
    // Held while connecting, so callers racing on the first use wait for one attempt instead of
    // opening sessions side by side. g_default is set only at the end, so after a failure the next
    // call tries again.
    const std::lock_guard lock(g_default_mutex);
    if (g_default) return g_default.get();
    if (auto failed = unavailable()) return std::unexpected(std::move(*failed));
    // Opening a session makes the service answer: a bus without a Secret Service (or with
    // one that cannot be activated) fails here rather than at the first secret.
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error) return std::unexpected(failure(error));
    // libsecret keeps its own reference to the shared service, which the calls above use.
    g_object_unref(service);
    g_default = std::make_unique<const CredentialStore>();
    return g_default.get();
}

}  // namespace ostrel::platform
