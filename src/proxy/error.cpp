/*
 * Gives each request-path error its message, its HTTP status and its name. All three are chosen by
 * the alternative the error's variant holds: text and status by visiting it, the name by using its
 * index in a table. A new alternative therefore needs a name at the same position and a text of
 * its own, and gets status 503 unless one is chosen for it.
 */
#include "proxy/error.hpp"

#include <array>

#include <fmt/format.h>

#include "overloaded.hpp"

namespace ostrel::proxy {

namespace {

// Listed in the order of the variant's alternatives, since name() looks up by index.
constexpr std::array<std::string_view, 17> names = {
    "RoutingUnavailable", "AuthMessage",   "AuthTemporary",      "AuthTimeout",   "CredentialChain",
    "Configuration",      "CredentialIdentity", "CredentialStampTask", "HookTokenMint", "OutOfScope",
    "InvalidMethod",      "InvalidHeaderValue", "InvalidHeader",   "UpstreamRequest", "ResponseBuild",
    "BodyTooLarge",       "BodyRead",
};
// Catches a missing or surplus name but not two in the wrong order.
static_assert(std::variant_size_v<decltype(ProxyError::value)> == names.size());

}  // namespace

// There is no catch-all handler, so an alternative without a text fails to compile.
std::string ProxyError::text() const {
    return std::visit(
        Overloaded{
            [](const RoutingUnavailable& e) { return fmt::format("routing unavailable: {}", e.source); },
            [](const AuthMessage& e) { return fmt::format("authentication unavailable: {}", e.message); },
            [](const AuthTemporary& e) {
                return fmt::format("authentication temporarily unavailable, retrying: {}", e.message);
            },
            [](const AuthTimeout&) { return std::string("authentication timed out after 10s"); },
            [](const CredentialChain& e) { return fmt::format("authentication unavailable: {}", e.source.text()); },
            [](const Configuration& e) { return fmt::format("authentication unavailable: {}", e.source.text()); },
            [](const CredentialIdentity& e) {
                return fmt::format("authentication unavailable: {}", e.source.text());
            },
            [](const CredentialStampTask& e) {
                return fmt::format("authentication unavailable: credential stamp task: {}", e.source);
            },
            [](const HookTokenMint& e) {
                return fmt::format("authentication unavailable: hook token mint for {}: {}", e.plugin_id, e.source);
            },
            [](const OutOfScope& e) {
                return fmt::format("credential out of scope: a {} credential cannot drive {}", e.credential, e.route);
            },
            [](const InvalidMethod& e) { return fmt::format("invalid request method {}: {}", e.method, e.source); },
            [](const InvalidHeaderValue& e) { return fmt::format("invalid header value: {}", e.name); },
            [](const InvalidHeader& e) { return fmt::format("invalid header value: {}: {}", e.name, e.reason); },
            [](const UpstreamRequest& e) { return fmt::format("upstream request failed: {}", e.source.text()); },
            [](const ResponseBuild& e) { return fmt::format("response build failed: {}", e.source); },
            [](const BodyTooLarge& e) {
                // The message states the limit, not the size received, because reading stops at
                // the chunk that would pass it.
                return fmt::format(
                    "request body exceeds {} bytes; this is a serialized request-size limit, not a model context limit",
                    e.limit);
            },
            [](const BodyRead& e) { return fmt::format("request body read failed: {}", e.source); },
        },
        value);
}

// The exact handlers win over the generic one at the end. A refused credential scope is thus 401,
// while a failed hook token mint, which has no handler of its own, falls through to 503.
unsigned ProxyError::status() const {
    return std::visit(
        Overloaded{
            [](const OutOfScope&) { return 401u; },
            [](const InvalidMethod&) { return 400u; },
            [](const InvalidHeaderValue&) { return 400u; },
            [](const InvalidHeader&) { return 400u; },
            [](const UpstreamRequest&) { return 502u; },
            [](const ResponseBuild&) { return 502u; },
            [](const BodyTooLarge&) { return 413u; },
            [](const BodyRead&) { return 502u; },
            // Routing and every authentication failure: the service is unavailable for now.
            [](const auto&) { return 503u; },
        },
        value);
}

// A BodyTooLarge error has index 15, and names[15] is "BodyTooLarge".
std::string_view ProxyError::name() const { return names[value.index()]; }

}  // namespace ostrel::proxy
