#include "single_instance/claim.hpp"

namespace ostrel::single_instance {

SingletonClaim claim_singleton(const platform::Environment& env) {
    auto lock = platform::try_lock_named(kSingletonName, env);
    if (!lock) return {SingletonClaim::Failed{std::move(lock.error())}};
    if (!*lock) return {SingletonClaim::Taken{}};
    return {SingletonClaim::Owned{std::move(**lock)}};
}

}  // namespace ostrel::single_instance
