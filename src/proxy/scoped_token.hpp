// Scoped tokens: credentials derived from the loopback secret that work only on some routes.
// A host token ("host:" + host id) drives the model, MCP and telemetry routes; a hook token
// ("hook:" + plugin id) drives only that plugin's hook route. They are derived, never stored:
// URL-safe unpadded Base64 of HMAC-SHA256 keyed with the SHA-256 digest of the secret.
#pragma once

#include <string>
#include <string_view>

#include "models/host.hpp"

namespace ostrel::proxy::scoped_token {

std::string derive_scoped_token(std::string_view secret, std::string_view scope);

// The token of scope "host:{id}".
std::string host_token(std::string_view secret, models::HostKind kind);

// The token of scope "hook:{plugin_id}", the plugin id exactly as given.
std::string hook_token(std::string_view secret, std::string_view plugin_id);

// Derives the scope's token and compares it with `presented` in constant time.
bool verify_scoped_token(std::string_view presented, std::string_view secret, std::string_view scope);

}  // namespace ostrel::proxy::scoped_token
