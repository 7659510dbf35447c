#include "cli/credential_failure.hpp"

#include <fmt/format.h>

#include "cli/exit_code.hpp"
#include "cli/help.hpp"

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

}  // namespace ostrel::cli
