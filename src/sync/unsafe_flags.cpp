/*
 * Turns the three flags into log warnings, each decided on its own, so one call can write up to
 * three lines or none. It changes no flag and returns nothing.
 */
#include "sync/unsafe_flags.hpp"

#include "config/trust.hpp"
#include "obs/event.hpp"

namespace ostrel::sync::unsafe_flags {

namespace {
constexpr std::string_view kTarget = "nimbrel_ostrel::sync::unsafe_flags";
}

void warn_unsafe_flags(bool allow_unsigned, bool force_replay, bool allow_tofu, const platform::Environment& env,
                       const config::store::StoreLayout& layout) {
    if (allow_unsigned) LOG_WARN(kTarget, "--allow-unsigned bypasses signature verification");
    if (force_replay) LOG_WARN(kTarget, "--force-replay bypasses manifest version + skew checks");
    if (!allow_tofu) return;
    const auto trust = config::trust::effective_trust(env, layout);
    // A failed lookup tests false before `state` is touched; only the Unpinned alternative leads
    // to the line below.
    if (trust && std::holds_alternative<config::trust::SigningTrust::Unpinned>(trust->state))
        LOG_WARN(kTarget,
                 "--allow-tofu enables trust-on-first-use pubkey fetch over the gateway channel; this is insecure if "
                 "the gateway is not authenticated yet");
}

}  // namespace ostrel::sync::unsafe_flags
