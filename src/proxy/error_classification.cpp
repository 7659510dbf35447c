/*
 * Sorts errors into those that may pass by themselves and those that need a new sign-in. A
 * credential-chain failure can be either, so both questions ask the same helper and can never both
 * be true for it.
 */
#include <variant>

#include "overloaded.hpp"
#include "proxy/error.hpp"

namespace ostrel::proxy {

namespace {
// Only a provider failure can be retried; a chain error of another kind counts as final.
bool retryable(const auth::ChainError& error) {
    const auto* providers = std::get_if<auth::ChainError::Providers>(&error.kind);
    return providers && !providers->terminal;
}
}  // namespace

bool ProxyError::is_transient() const {
    if (as<AuthTemporary>()) return true;
    const auto* chain = as<CredentialChain>();
    return chain && retryable(chain->source);
}

// Routing, temporary and request-shaped errors reach the generic handler and give false.
bool ProxyError::requires_sign_in() const {
    return std::visit(Overloaded{
                          [](const AuthMessage&) { return true; },
                          [](const AuthTimeout&) { return true; },
                          [](const Configuration&) { return true; },
                          [](const CredentialIdentity&) { return true; },
                          [](const CredentialStampTask&) { return true; },
                          [](const HookTokenMint&) { return true; },
                          [](const CredentialChain& e) { return !retryable(e.source); },
                          [](const auto&) { return false; },
                      },
                      value);
}

}  // namespace ostrel::proxy
