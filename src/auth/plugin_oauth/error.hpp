// The one error of the plugin OAuth client: its file, its secret, its gateway check and its
// provisioning. Each variant renders its own lower-case text.
#pragma once

#include <string>
#include <variant>

#include "config/trust.hpp"
#include "gateway/errors.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"
#include "platform/credential_store.hpp"

namespace ostrel::auth::plugin_oauth {

struct PluginOAuthError {
    // "OAuth client credentials path is unresolvable"
    struct CredsPathUnresolvable {};
    // "read OAuth client credentials: {source}"
    struct CredsRead {
        io::Error source;
    };
    // "write OAuth client credentials: {source}"
    struct CredsWrite {
        io::Error source;
    };
    // "decode OAuth client credentials: {source}"
    struct CredsDecode {
        json::Error source;
    };
    // "keyring: {source}"
    struct Keyring {
        platform::CredentialStoreError source;
    };
    // "remove OAuth client credentials: {source}"
    struct CredsRemove {
        io::Error source;
    };
    // The trust error's own text.
    struct Trust {
        config::trust::TrustError source;
    };
    // "gateway: {source}"
    struct Gateway {
        gateway::GatewayError source;
    };

    std::variant<CredsPathUnresolvable, CredsRead, CredsWrite, CredsDecode, Keyring, CredsRemove, Trust, Gateway> value;

    std::string text() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

}  // namespace ostrel::auth::plugin_oauth
