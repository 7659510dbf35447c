// The user's credential store: the Secret Service on the session bus, reached through
// libsecret. One item per credential, found by the attributes `service` and `account`.
// libsecret is loaded on the first call; when it cannot be, every call fails with the load
// error's text ("cannot load libsecret-1.so.0: {cause}").
//
// Every call blocks on D-Bus (up to its 25-second reply time-out): call it from the blocking
// pool, never from a runtime worker.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

// The store's own text for a failure (libsecret's or D-Bus's message).
struct CredentialStoreError {
    std::string text;
    friend bool operator==(const CredentialStoreError&, const CredentialStoreError&) = default;
};

class CredentialStore {
public:
    // The secret of the item; none when there is no such item.
    std::expected<std::optional<std::string>, CredentialStoreError> get(std::string_view service,
                                                                       std::string_view account) const;
    // Creates or replaces the item in the default collection, labelled "{account}.{service}".
    std::expected<void, CredentialStoreError> set(std::string_view service, std::string_view account,
                                                  std::string_view secret) const;
    // Deletes the item; an item that does not exist counts as deleted.
    std::expected<void, CredentialStoreError> remove(std::string_view service, std::string_view account) const;
};

// The process-wide store: the first successful call connects to the session bus and opens a
// session with the Secret Service; later calls give the same store. Fails, and installs
// nothing, when no bus is reachable or no Secret Service answers on it.
std::expected<const CredentialStore*, CredentialStoreError> default_credential_store();

}  // namespace ostrel::platform
