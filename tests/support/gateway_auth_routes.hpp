// The sign-in endpoints of the test gateway, backed by one small account: a personal access
// token, a one-time device-link code, and counters of what was minted.
//
//   POST /v1/auth/ostrel/pat           "Bearer {pat}" -> 200 AuthResponse, else 401 invalid_pat
//   POST /v1/auth/ostrel/session       {"code": code} -> 200 AuthResponse, else 400 invalid_code
//   POST /v1/auth/ostrel/session-pat   {"code": code} -> 200 {"pat": device_pat}, else 400 invalid_code
//   POST /v1/auth/ostrel/oauth-client  "Bearer gw-..." (a token it minted) -> 200 OAuth client, else 401
//   GET  {device_link_path}            the user approves at once: with ?redirect=URI a 302 to the
//                                      decoded URI with "?code={code}"; without one a page
//                                      showing the code for pasting
//   POST /oauth/token                  form with the current client's id and secret -> 200 hook
//                                      token, else 401 invalid_client
//
// Minted tokens are "gw-{n}" with n counting from 1, or with `user` set JWT-shaped as a real
// gateway's are, "gw-{n}.{claims}.unsigned" with `sub` = user in the unpadded URL-safe Base64
// claims; an AuthResponse carries `ttl` and echoes
// the request's "x-session-id" in its `headers`. Each provisioning issues a new client
// "hook-client-{n}" with the secret "hook-secret-{n}" (n from 1) and the token endpoint
// "http://{host}/oauth/token"; only the latest client is accepted at the token endpoint. Hook
// tokens are "hook-{n}" (n from 1) with `expires_in` = hook_token_ttl.
//
// The other route sets ask it whether a bearer is one it minted: a gateway token until
// revoke_tokens(), a hook token until refuse_hook_token() names it. Copies share one account.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "support/test_gateway.hpp"

namespace ostrel::testing {

struct AuthAccount {
    std::string pat = "ostrel_pat_0123456789abcdef";
    std::string code = "one-time-code";
    std::string device_pat = "ostrel_pat_device_fedcba9876543210";
    std::uint64_t ttl = 3600;
    std::int64_t hook_token_ttl = 3600;
    // Accept at the PAT exchange every token that passes this build's PAT rule instead of
    // `pat` alone, so a person can sign in by hand with any well-formed token.
    bool any_well_formed_pat = false;
    // The user the minted tokens name; none: plain "gw-{n}" tokens that name nobody.
    std::optional<std::string> user;
    // Where the device-link page is served: the path of the brand in force, unless the client
    // is a program built with another brand.
    std::optional<std::string> device_link_path;
};

class AuthRoutes {
public:
    // Adds the five routes to `gateway`; they keep answering after this object is gone.
    AuthRoutes(TestGateway& gateway, AuthAccount account = {});

    // Tokens minted so far by the PAT and session exchanges.
    std::uint64_t minted() const { return state_->minted.load(); }
    // OAuth clients provisioned so far.
    std::uint64_t clients() const { return state_->clients.load(); }
    // Hook tokens minted so far.
    std::uint64_t hook_tokens() const { return state_->hook_tokens.load(); }
    // The token endpoint refuses every client provisioned so far, as after a revocation.
    void revoke_clients() { state_->revoked.store(state_->clients.load()); }

    // Whether `authorization` is "Bearer gw-{n}" (claims and all) naming a token minted and not
    // revoked.
    bool accepts_gateway_bearer(std::string_view authorization) const;
    // Whether `authorization` is "Bearer hook-{n}" naming a hook token minted and not refused.
    bool accepts_hook_bearer(std::string_view authorization) const;
    // Every gateway token minted so far is refused from now on; later ones are accepted.
    void revoke_tokens() { state_->revoked_tokens.store(state_->minted.load()); }
    // The hook routes refuse this hook token from now on.
    void refuse_hook_token(std::string token);
    // `answer` behind 401 {"error":"invalid_token"} for a request without an accepted gateway bearer.
    Handler with_gateway_bearer(Handler answer) const;
    // `answer` behind 401 {"error":"invalid_token"} for a request without an accepted hook bearer.
    Handler with_hook_bearer(Handler answer) const;

private:
    struct State {
        AuthAccount account;
        std::atomic<std::uint64_t> minted{0};
        std::atomic<std::uint64_t> clients{0};
        std::atomic<std::uint64_t> revoked{0};
        std::atomic<std::uint64_t> hook_tokens{0};
        std::atomic<std::uint64_t> revoked_tokens{0};
        mutable std::mutex refused_mutex;
        std::set<std::string, std::less<>> refused_hook_tokens;
    };
    std::shared_ptr<State> state_;
};

}  // namespace ostrel::testing
