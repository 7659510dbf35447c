// How `run`, `whoami`, `credential-helper`, a sync pass and `update` obtain a gateway token
// and report a credential chain that yielded none: an exit code and the message to show.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "auth/chain.hpp"
#include "auth/credential.hpp"
#include "brand.hpp"
#include "config/file.hpp"
#include "context.hpp"

namespace ostrel::cli {

struct CredentialFailure {
    std::uint8_t exit_code;
    std::string message;

    friend bool operator==(const CredentialFailure&, const CredentialFailure&) = default;
};

// NoneSucceeded: 5, "no credential available; run `{app_slug} login <{pat_hint}>` first".
// Providers, not terminal: 10, "transient auth failure: {text}".
// Providers terminal, Cache: 1, the error's text as it stands.
CredentialFailure credential_failure(const auth::ChainError& error, const brand::Brand& brand = brand::current());

// The configuration with the brand's default gateway filled in; when it does not load, its
// error's text is logged (WARN) and there is none.
std::optional<config::Config> load_config_or_warn();

// load_config_or_warn and the configuration's gateway URL resolved; a gateway that does not
// resolve is logged (WARN) the same way.
struct ConfiguredGateway {
    config::Config config;
    std::string gateway;
};
std::optional<ConfiguredGateway> load_gateway_or_warn();

// A gateway token from the credential chain (auth::bearer_token), run on the context's
// runtime. A chain error is mapped by credential_failure; a run that panicked is 1 with the
// panic's text.
std::expected<auth::HelperOutput, CredentialFailure> chain_token(context::OstrelContext& app,
                                                                 const config::Config& config,
                                                                 std::string session_id);

// The token envelope as compact JSON on one line; the serialiser's error text when a text in
// it is not valid UTF-8.
std::expected<std::string, std::string> envelope_json(const auth::HelperOutput& output);

}  // namespace ostrel::cli
