// The `oauth-client` command: shows the stored plugin OAuth client (`status`, the default) or
// provisions a new one in its place (`rotate`). The client secret is never read for display.
//
//   status  "creds path: {path}", then "status: not provisioned (run `ostrel sync` once or
//           `oauth-client rotate`)" or "client_id: …", "token endpoint: …", "scopes: …"; 0.
//           An unresolvable cache folder or an unreadable client is a WARN and 1.
//   rotate  "Rotated OAuth client secret for {id}", "scopes: …", "token endpoint: …"; 0.
//           A configuration or rotation failure is a WARN and 1.
//   other   WARN "unknown oauth-client subcommand: {arg}", "usage: {slug} oauth-client [status |
//           rotate]" on standard error, 64.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "auth/plugin_oauth/error.hpp"
#include "auth/plugin_oauth/store.hpp"
#include "cli/grammar.hpp"
#include "context.hpp"

namespace ostrel::cli::oauth_client {

// `args` is the whole argument vector; the subcommand is the argument at index 2.
std::uint8_t run(context::OstrelContext& app, Args args);

// A new client for `gateway` with a bearer token minted when none is cached, stored in place of
// the old one; the failure's text otherwise.
std::expected<auth::plugin_oauth::StoredCreds, std::string> rotate(context::OstrelContext& app,
                                                                   const config::Config& config, std::string gateway);

}  // namespace ostrel::cli::oauth_client
