/*
 * Keeps the state that stops token renewal once the stored credentials have been refused, and
 * notices when another try is worthwhile. Engaging saves a snapshot of the credential identity and
 * of the sign-in mark; is_latched reads both afresh from disk and releases on a difference. The
 * published message alone decides whether the latch holds, so latch writes the snapshot first and
 * the message last. Deferrals are kept apart under their own mutex: they only limit repeated
 * warnings and never engage the latch.
 */
#include "proxy/sign_in_latch.hpp"

#include <fmt/format.h>

#include "auth/identity.hpp"
#include "basedirs.hpp"
#include "config/profile.hpp"
#include "fsutil/files.hpp"
#include "identifiers/uuid.hpp"
#include "obs/event.hpp"

namespace ostrel::proxy {

namespace {

constexpr auto kLatchTarget = "nimbrel_ostrel::proxy::sign_in_latch";
constexpr std::string_view kSignInMark = "ostrel-sign-in.mark";

// The last noted sign-in; none when there was none or the mark cannot be read.
std::optional<std::string> read_sign_in_mark(const platform::Environment& env) {
    const auto dir = basedirs::config_dir(env);
    if (!dir) return std::nullopt;
    auto text = fsutil::read_to_string_if_exists(*dir / kSignInMark);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

std::expected<void, io::Error> note_sign_in(const platform::Environment& env) {
    const auto dir = basedirs::config_dir(env);
    if (!dir) return std::unexpected(io::other("no config dir"));
    // A new random value on every call makes two marks differ even when the user signs in twice
    // with the same credentials.
    return fsutil::write_private_file(*dir / kSignInMark, identifiers::new_uuid_string());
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
    auto mark = read_sign_in_mark(env_);
    std::string message =
        identity ? reason : fmt::format("{}; credential identity unavailable: {}", reason, identity.error().text());
    {
        const std::lock_guard lock(identity_mutex_);
        identity_ = identity ? std::optional(std::move(*identity)) : std::nullopt;
        sign_in_mark_ = std::move(mark);
    }
    // Set after the snapshot, because is_latched takes a message as proof that the latch holds.
    // With the order reversed, a check in between would compare a mark on disk with an empty
    // sign_in_mark_, see a difference and release the latch at once.
    message_.set(std::move(message));
}

bool SignInLatch::is_latched() {
    if (!message_.get()) return false;
    std::optional<auth::CredentialBinding> latched;
    std::optional<std::string> mark;
    {
        const std::lock_guard lock(identity_mutex_);
        latched = identity_;
        mark = sign_in_mark_;
    }
    if (read_sign_in_mark(env_) != mark) {
        LOG_INFO(kLatchTarget, "sign-in noted; sign-in latch released");
        rearm();
        return false;
    }
    // Without a saved identity there is nothing to compare, so a changed mark or a rearm must
    // release the latch.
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
        sign_in_mark_.reset();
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
        // An empty deferral_ equals no string, so the first reason is logged. The reasons A, A, B
        // write two warnings; another A after B writes a third.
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
