// Caller authentication: every request that is not a local endpoint must present the loopback
// secret or a scoped token that fits its route. A rejection is answered with a text telling the
// user what to fix and the reason header "x-nimbrel-ostrel-reason"; the request body is never
// read then. No credential or secret appears anywhere but as its fingerprint.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "proxy/dispatch/route.hpp"
#include "proxy/message.hpp"
#include "proxy/state.hpp"

namespace ostrel::proxy::dispatch::auth {

enum class Rejection {
    NoCredential,    // 403 "no-credential"
    SecretMismatch,  // 403 "secret-mismatch"
    ScopeMismatch,   // 401 "scope-mismatch"
};

// The Authorization header's credential: after "Bearer " or "bearer " (or the whole value),
// trimmed; empty when the header is absent or not visible ASCII.
std::string presented_credential(const http::request_header<>& head);

// Whether `presented` may drive `route`, and as which credential.
std::expected<CallerCredential, Rejection> accept_credential(std::string_view presented, std::string_view secret,
                                                             const RouteClass& route);

// The caller's credential, or the rejection to answer (with its log event and activity line
// already recorded).
std::expected<CallerCredential, Response> authenticate(const http::request_header<>& head, const ServerState& state,
                                                       const RequestInfo& info);

}  // namespace ostrel::proxy::dispatch::auth
