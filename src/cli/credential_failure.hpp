// How `run`, `whoami`, `credential-helper`, a sync pass and `update` report a credential
// chain that yielded no token: an exit code and the message to show.
#pragma once

#include <cstdint>
#include <string>

#include "brand.hpp"

namespace ostrel::auth {
struct ChainError;
}

namespace ostrel::cli {

// What the mapping reads of a credential-chain failure.
struct ChainFailure {
    enum class Kind : std::uint8_t {
        NoSource,   // no provider had anything to try
        Providers,  // providers ran and failed
        Cache,      // the credential cache failed
    };
    Kind kind;
    bool terminal = false;  // Providers only: retrying cannot help
    std::string text;       // the chain error's own text
};

struct CredentialFailure {
    std::uint8_t exit_code;
    std::string message;

    friend bool operator==(const CredentialFailure&, const CredentialFailure&) = default;
};

// NoSource: 5, "no credential available; run `{app_slug} login <{pat_hint}>` first".
// Providers, not terminal: 10, "transient auth failure: {text}".
// Providers terminal, Cache: 1, the text as it stands.
CredentialFailure credential_failure(const ChainFailure& failure, const brand::Brand& brand = brand::current());

// What the mapping reads of a failed credential chain.
ChainFailure chain_failure(const auth::ChainError& error);

}  // namespace ostrel::cli
