/*
 * Turns a plugin OAuth error into text by visiting its variant: an alternative that wraps a
 * lower-level error renders that error's own text, in most cases with the failed step in front.
 */
#include "auth/plugin_oauth/error.hpp"

#include <fmt/format.h>

#include "overloaded.hpp"

namespace ostrel::auth::plugin_oauth {

std::string PluginOAuthError::text() const {
    using E = PluginOAuthError;
    // There is no catch-all lambda, so a new alternative in the variant stops this from compiling
    // until it gets its own text here.
    return std::visit(
        Overloaded{
            [](const E::CredsPathUnresolvable&) -> std::string { return "OAuth client credentials path is unresolvable"; },
            [](const E::CredsRead& e) { return fmt::format("read OAuth client credentials: {}", e.source.text()); },
            [](const E::CredsWrite& e) { return fmt::format("write OAuth client credentials: {}", e.source.text()); },
            [](const E::CredsDecode& e) { return fmt::format("decode OAuth client credentials: {}", e.source.text()); },
            [](const E::Keyring& e) { return fmt::format("keyring: {}", e.source.text); },
            [](const E::CredsRemove& e) { return fmt::format("remove OAuth client credentials: {}", e.source.text()); },
            [](const E::Trust& e) { return e.source.text(); },
            [](const E::Gateway& e) { return fmt::format("gateway: {}", e.source.text()); },
        },
        value);
}

}  // namespace ostrel::auth::plugin_oauth
