// The sign-in latch: once the credential chain or the gateway has shown that the stored
// credentials are no longer accepted, the token cache stops asking for new gateway tokens
// until the user signs in again, so background tasks do not hammer the gateway with a dead
// credential. Transient failures never latch; they are remembered as a deferral so that
// their warning is written once per distinct reason.
//
// Released when the credentials on disk change or a sign-in was noted since it engaged
// (is_latched notices both), by rearm (a renewal succeeded, the gateway configuration was
// swapped, the GUI finished a sign-in). A latch
// engaged while the credential identity could not be read is released only by rearm.
//
// Callable from any thread; the identity is read on the calling thread with no lock held.
// Latching is not one atomic step: two concurrent latch calls may both engage it, and the
// later one's message and identity win.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "auth/credential.hpp"
#include "io/error.hpp"
#include "platform/environment.hpp"
#include "proxy/error.hpp"
#include "tasks/watched.hpp"

namespace ostrel::proxy {

// The identity of the credentials configured on disk: the configuration (with the brand's
// default gateway filled in) and the credential identity derived from it. Both failures read
// "authentication unavailable: {cause}".
std::expected<auth::CredentialBinding, ProxyError> read_credential_identity(const platform::Environment& env);

// Records a successful sign-in (the `login` command) for a proxy serving in another process: a
// latch engaged before it is released at its next check, even when the credentials came back
// the same. A fresh random mark, private to the user, beside the loopback secret.
std::expected<void, io::Error> note_sign_in(const platform::Environment& env = {});

class SignInLatch {
public:
    // Not latched, no identity, no deferral. `env` is where the configuration and the
    // credentials are read.
    explicit SignInLatch(platform::Environment env = {});
    SignInLatch(const SignInLatch&) = delete;
    SignInLatch& operator=(const SignInLatch&) = delete;

    // Engages the latch with `reason`; when already latched the first reason stays. WARN
    // "token cache latched: sign-in required" {reason}. With the identity unreadable the
    // message is "{reason}; credential identity unavailable: {error}".
    void latch(const std::string& reason);
    // Whether the latch holds. It is released here after a sign-in noted since it engaged
    // (INFO "sign-in noted; sign-in latch released"), and a latch taken with a readable
    // identity (INFO "credentials changed on disk; sign-in latch released") once the identity
    // on disk differs; an unreadable identity keeps it engaged.
    bool is_latched();
    // Releases the latch and forgets its identity; INFO "token cache re-armed" and a published
    // none only when it was latched.
    void rearm();
    // Records a deferred renewal; WARN "credential refresh deferred; will retry" {reason}
    // unless the pending deferral has the same reason.
    void defer(const std::string& reason);
    // A renewal succeeded: clears a pending deferral, with INFO "gateway reachable again;
    // credential renewed without sign-in" when there was one.
    void note_renewed();

    // The latched message now: none when not latched.
    std::optional<std::string> message() const { return message_.get(); }
    // The latched message and every change of it.
    tasks::Subscription<std::optional<std::string>> subscribe() const { return message_.subscribe(); }

private:
    platform::Environment env_;
    tasks::Watched<std::optional<std::string>> message_;
    mutable std::mutex identity_mutex_;
    std::optional<auth::CredentialBinding> identity_;
    std::optional<std::string> sign_in_mark_;  // the noted sign-in when the latch engaged
    std::mutex deferral_mutex_;
    std::optional<std::string> deferral_;
};

}  // namespace ostrel::proxy
