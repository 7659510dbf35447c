// The credential chain: where the gateway token of every call made on the user's behalf
// comes from. The getters try the credential cache first; on a miss the providers run one
// after another in priority order (session, then pat), the first token wins and is stored in
// the cache bound to the credentials that produced it.
//
// Callers that miss at once for the same gateway, binding and session id share one run: the
// first runs the providers, the others wait for its outcome (a caller whose runner is
// abandoned or cancelled runs the providers itself).
//
// Every operation reads the environment (the PAT variable, the folders) through `env`; the
// coroutines' `config` and `http` must outlive them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/credential.hpp"
#include "auth/providers/provider.hpp"
#include "config/file.hpp"
#include "config/file_error.hpp"
#include "gateway/errors.hpp"
#include "io/error.hpp"
#include "net/client.hpp"
#include "platform/environment.hpp"

namespace ostrel::auth {

struct ChainError {
    // "credential cache: {source}": the identity or the cache failed.
    struct Cache {
        io::Error source;
    };
    // "no credential source succeeded"
    struct NoneSucceeded {};
    // "credential providers failed: {failures joined by "; "}". `terminal` when every failure
    // is a credential failure (is_auth_failure): retrying cannot help.
    struct Providers {
        std::vector<std::string> failures;
        bool terminal;
    };

    std::variant<Cache, NoneSucceeded, Providers> kind;
    std::string text() const;
};

// The error of the authenticated profile and whoami flows.
struct AccessError {
    struct Gateway {
        gateway::GatewayError source;  // its own text
    };
    // "sign in to fetch the ostrel profile: {source}"
    struct Credential {
        ChainError source;
    };
    // "credential cache: {source}"
    struct Cache {
        io::Error source;
    };
    struct Config {
        config::ConfigFileError source;  // its own text
    };

    std::variant<Gateway, Credential, Cache, Config> kind;
    std::string text() const;
};

// Why bearer_for_session has no token: the configuration did not load, or the chain failed.
// Each shows its own text.
struct SessionBearerError {
    std::variant<config::ConfigFileError, ChainError> kind;
    std::string text() const;
};

// The registered providers built for `config`, highest priority first (stable for equals).
std::vector<std::unique_ptr<providers::CredentialProvider>> build_providers(const config::Config& config,
                                                                            const platform::Environment& env = {});

// A non-empty `<PREFIX>_PAT`, an existing `pat.file`, or an enabled session.
bool credential_configured(const config::Config& config, const platform::Environment& env = {});

// True for Loopback, Custom and SignInRequired; for Gateway, true for its decode and shape
// variants and for a 401 or 403 rejection.
bool is_auth_failure(const providers::ProviderError& error);

// Runs the providers; with `store`, the token is stored in the cache bound to the credentials
// in force when the run began (a store failure fails the run with Cache).
boost::asio::awaitable<std::expected<HelperOutput, ChainError>> run_providers(const config::Config& config,
                                                                             std::string session_id,
                                                                             const net::HttpClient& http, bool store,
                                                                             platform::Environment env = {});

// run_providers with `store` on; the cache is not consulted.
boost::asio::awaitable<std::expected<HelperOutput, ChainError>> mint_bearer(const config::Config& config,
                                                                           std::string session_id,
                                                                           const net::HttpClient& http,
                                                                           platform::Environment env = {});

// The cached token with more than `min_remaining` seconds left; with `expected_session`, only
// when its "x-session-id" header equals it. None is a miss.
std::expected<std::optional<HelperOutput>, io::Error> cached_bearer(const config::Config& config,
                                                                    std::uint64_t min_remaining,
                                                                    const std::optional<std::string>& expected_session,
                                                                    const platform::Environment& env = {});

// The cached token with more than 30 seconds left, else a run of the providers.
boost::asio::awaitable<std::expected<HelperOutput, ChainError>> bearer_token(const config::Config& config,
                                                                            std::string session_id,
                                                                            const net::HttpClient& http,
                                                                            platform::Environment env = {});
boost::asio::awaitable<std::expected<HelperOutput, ChainError>> bearer_token_or_mint(
    const config::Config& config, std::string session_id, const net::HttpClient& http,
    platform::Environment env = {});

// The proxy's getter: loads the configuration, hands out a cached token only when it was
// minted for `session_id` and has more than `min_remaining` seconds left, else mints one.
boost::asio::awaitable<std::expected<HelperOutput, SessionBearerError>> bearer_for_session(
    std::string session_id, std::uint64_t min_remaining, const net::HttpClient& http,
    platform::Environment env = {});

}  // namespace ostrel::auth
