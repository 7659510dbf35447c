// `credential-helper --host <id>`: the command host apps run for their API key. Its answer is
// one line on standard output; its failures are one JSON object {"error": message} on standard
// error, since the host app reads standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/grammar.hpp"
#include "context.hpp"
#include "platform/environment.hpp"

namespace ostrel::cli::credential_helper {

// {"error": message}, compact.
std::string error_json(std::string_view message);

// Everything the command does without the application context: a missing --host
// ("missing required --host <id>") or an unknown id ("unknown host id `{id}`") is 64; every
// host but claude-desktop gets its host-scoped token from the existing loopback secret (never
// minted here) as one line, 0, or "loopback secret unavailable: {error}; start the ostrel once
// to mint it", 70. None for claude-desktop, whose answer needs the context.
std::optional<std::uint8_t> run_without_context(Args args, const platform::Environment& env = {});

// The whole command. Claude Desktop gets a gateway token envelope {"token","ttl","headers"}
// from the credential chain: a configuration that does not load is a WARN and 1; a chain
// failure is its credential_failure message as the JSON error, with its code; an envelope that
// cannot be serialised is "serialize failed: {error}", 3.
std::uint8_t run(context::OstrelContext& app, Args args);

}  // namespace ostrel::cli::credential_helper
