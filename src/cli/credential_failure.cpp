#include "cli/credential_failure.hpp"

#include <fmt/format.h>

#include "auth/chain.hpp"
#include "cli/exit_code.hpp"
#include "cli/help.hpp"
#include "overloaded.hpp"

namespace ostrel::cli {

CredentialFailure credential_failure(const ChainFailure& failure, const brand::Brand& brand) {
    switch (failure.kind) {
        case ChainFailure::Kind::NoSource:
            return {exit_code::no_credential,
                    fmt::format("no credential available; run `{} login <{}>` first", brand.app_slug, pat_hint())};
        case ChainFailure::Kind::Providers:
            if (!failure.terminal)
                return {exit_code::transient_auth, fmt::format("transient auth failure: {}", failure.text)};
            break;
        case ChainFailure::Kind::Cache: break;
    }
    return {exit_code::failure, failure.text};
}

ChainFailure chain_failure(const auth::ChainError& error) {
    using K = ChainFailure::Kind;
    return std::visit(Overloaded{
                          [&](const auth::ChainError::Cache&) { return ChainFailure{K::Cache, false, error.text()}; },
                          [&](const auth::ChainError::NoneSucceeded&) { return ChainFailure{K::NoSource, false, error.text()}; },
                          [&](const auth::ChainError::Providers& p) {
                              return ChainFailure{K::Providers, p.terminal, error.text()};
                          },
                      },
                      error.kind);
}

}  // namespace ostrel::cli
