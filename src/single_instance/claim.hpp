// The one-GUI-per-session claim: the named lock "Local\NimbrelOstrelSingleton"
// (platform/named_lock.hpp). The GUI entry holds it for the whole GUI run; a restarted process
// polls it until the previous instance has let go.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "platform/environment.hpp"
#include "platform/named_lock.hpp"

namespace ostrel::single_instance {

inline constexpr std::string_view kSingletonName = "Local\\NimbrelOstrelSingleton";

struct SingletonClaim {
    // This process holds the lock until `lock` is destroyed (or the process ends).
    struct Owned { platform::NamedLock lock; };
    // Another process holds it.
    struct Taken {};
    // The lock could not be tried; shows as the lock's error text.
    struct Failed {
        platform::NamedLockError error;
        std::string text() const { return error.text(); }
    };
    std::variant<Owned, Taken, Failed> outcome;
};

SingletonClaim claim_singleton(const platform::Environment& env = {});

}  // namespace ostrel::single_instance
