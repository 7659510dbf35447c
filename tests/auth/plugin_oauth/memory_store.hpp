// A SecretStore whose credential store never opens, so it holds secrets in memory: what the
// tests of the store logic use, leaving the user's real credential store alone.
#pragma once

#include <expected>

#include "auth/plugin_oauth/secret_store.hpp"

namespace ostrel::testing {

inline auth::plugin_oauth::SecretStore::Opener no_credential_store() {
    return []() -> std::expected<const platform::CredentialStore*, platform::CredentialStoreError> {
        return std::unexpected(platform::CredentialStoreError{"Cannot autolaunch D-Bus without X11 $DISPLAY"});
    };
}

}  // namespace ostrel::testing
