// Credential providers: the sources the credential chain asks for a gateway token, and the
// registration list the chain builds them from (higher priority runs first).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "auth/credential.hpp"
#include "auth/loopback/error.hpp"
#include "config/file.hpp"
#include "gateway/errors.hpp"
#include "net/client.hpp"
#include "platform/environment.hpp"

namespace ostrel::auth::providers {

struct ProviderError {
    struct Loopback {
        loopback::LoopbackError source;  // its own text
    };
    struct Gateway {
        gateway::GatewayError source;  // its own text
    };
    // Any other error, shared so one failure can be reported by every fetch; its own text.
    struct Custom {
        std::shared_ptr<const std::string> text;
    };
    // "no valid session; sign in from the {display_name} window"
    struct SignInRequired {};

    std::variant<Loopback, Gateway, Custom, SignInRequired> kind;
    std::string text() const;
};

struct ProviderFailure {
    // The provider has nothing configured and is skipped: "not configured".
    struct NotConfigured {};
    // "{provider}: {source}"
    struct Failed {
        std::string_view provider;  // "session" or "pat"
        ProviderError source;
    };

    std::variant<NotConfigured, Failed> kind;
    std::string text() const;
};

class CredentialProvider {
public:
    virtual ~CredentialProvider() = default;
    // "session" or "pat".
    virtual std::string_view name() const = 0;
    // A token, or why there is none. `http` must outlive the call.
    virtual boost::asio::awaitable<std::expected<HelperOutput, ProviderFailure>> fetch(
        std::string session_id, const net::HttpClient& http) const = 0;
};

struct ProviderRegistration {
    std::function<std::unique_ptr<CredentialProvider>(const config::Config&, const platform::Environment&)> factory;
    std::int32_t priority;
};

// The registered providers: session (20) and pat (10).
std::span<const ProviderRegistration> registrations();

// The session provider: never yields a token (a browser sign-in's token lives only in the
// credential cache). Enabled, it fails with SignInRequired; otherwise it is not configured.
std::unique_ptr<CredentialProvider> session_provider(const config::Config& config, const platform::Environment& env);

// The PAT provider: exchanges the configured PAT at the gateway in force. A PAT that cannot
// be read fails every fetch with Custom; none is not configured; a failed exchange is Gateway.
std::unique_ptr<CredentialProvider> pat_provider(const config::Config& config, const platform::Environment& env);

}  // namespace ostrel::auth::providers
