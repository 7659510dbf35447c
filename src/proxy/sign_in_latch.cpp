#include "proxy/sign_in_latch.hpp"

#include <fmt/format.h>

#include "auth/identity.hpp"
#include "config/profile.hpp"
#include "obs/event.hpp"

namespace ostrel::proxy {

namespace {
constexpr auto kLatchTarget = "nimbrel_ostrel::proxy::sign_in_latch";
}

std::expected<auth::CredentialBinding, ProxyError> read_credential_identity(const platform::Environment& env) {
    auto config = config::profile::load_with_default_gateway(env);
    if (!config) return std::unexpected(ProxyError{ProxyError::Configuration{std::move(config.error())}});
    auto identity = auth::credential_identity(*config, env);
    if (!identity) return std::unexpected(ProxyError{ProxyError::CredentialIdentity{std::move(identity.error())}});
    return std::move(*identity);
}

SignInLatch::SignInLatch(platform::Environment env) : env_(std::move(env)) {}

void SignInLatch::latch(const std::string& reason) {
    if (message_.get()) return;
    LOG_WARN(kLatchTarget, "token cache latched: sign-in required", {"reason", reason});
    auto identity = read_credential_identity(env_);
    std::string message =
        identity ? reason : fmt::format("{}; credential identity unavailable: {}", reason, identity.error().text());
    {
        const std::lock_guard lock(identity_mutex_);
        identity_ = identity ? std::optional(std::move(*identity)) : std::nullopt;
    }
    message_.set(std::move(message));
}

bool SignInLatch::is_latched() {
    if (!message_.get()) return false;
    std::optional<auth::CredentialBinding> latched;
    {
        const std::lock_guard lock(identity_mutex_);
        latched = identity_;
    }
    if (!latched) return true;
    const auto current = read_credential_identity(env_);
    if (!current || *current == *latched) return true;
    LOG_INFO(kLatchTarget, "credentials changed on disk; sign-in latch released");
    rearm();
    return false;
}

void SignInLatch::rearm() {
    {
        const std::lock_guard lock(identity_mutex_);
        identity_.reset();
    }
    const bool released = message_.update([](std::optional<std::string>& message) {
        if (!message) return false;
        message.reset();
        return true;
    });
    if (released) LOG_INFO(kLatchTarget, "token cache re-armed");
}

void SignInLatch::defer(const std::string& reason) {
    {
        const std::lock_guard lock(deferral_mutex_);
        if (deferral_ == reason) return;
        deferral_ = reason;
    }
    LOG_WARN(kLatchTarget, "credential refresh deferred; will retry", {"reason", reason});
}

void SignInLatch::note_renewed() {
    std::optional<std::string> pending;
    {
        const std::lock_guard lock(deferral_mutex_);
        pending.swap(deferral_);
    }
    if (pending) LOG_INFO(kLatchTarget, "gateway reachable again; credential renewed without sign-in");
}

}  // namespace ostrel::proxy
