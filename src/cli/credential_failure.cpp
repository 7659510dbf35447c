/*
 * Turns the stored configuration into a gateway token, or into a failure the caller can report. A
 * command first loads the configuration with load_config_or_warn and hands it to chain_token,
 * whose result envelope_json can then serialise. Loading errors are logged here and come back as
 * an empty optional, while token errors are returned unlogged so that the caller picks the channel
 * for the message.
 */
#include "cli/credential_failure.hpp"

#include <variant>

#include <fmt/format.h>

#include "cli/exit_code.hpp"
#include "cli/help.hpp"
#include "config/profile.hpp"
#include "stdio.hpp"

namespace ostrel::cli {

CredentialFailure credential_failure(const auth::ChainError& error, const brand::Brand& brand) {
    if (std::holds_alternative<auth::ChainError::NoneSucceeded>(error.kind))
        return {exit_code::no_credential,
                fmt::format("no credential available; run `{} login <{}>` first", brand.app_slug, pat_hint())};
    // Only a non-terminal Providers error stops here; a terminal one falls through to the last
    // return with the general failure code.
    if (const auto* providers = std::get_if<auth::ChainError::Providers>(&error.kind); providers && !providers->terminal)
        return {exit_code::transient_auth, fmt::format("transient auth failure: {}", error.text())};
    return {exit_code::failure, error.text()};
}

std::optional<config::Config> load_config_or_warn() {
    auto config = config::profile::load_with_default_gateway();
    if (!config) {
        stdio::warn_to_log(config.error().text());
        return std::nullopt;
    }
    return std::move(*config);
}

std::optional<ConfiguredGateway> load_gateway_or_warn() {
    auto config = load_config_or_warn();
    if (!config) return std::nullopt;
    auto gateway = config::profile::resolve_gateway(config->gateway_url);
    if (!gateway) {
        stdio::warn_to_log(gateway.error().text());
        return std::nullopt;
    }
    return ConfiguredGateway{std::move(*config), std::move(*gateway)};
}

std::expected<auth::HelperOutput, CredentialFailure> chain_token(context::OstrelContext& app,
                                                                 const config::Config& config,
                                                                 std::string session_id) {
    auto token = auth::bearer_token(config, std::move(session_id), app.http_client());
    auto outcome = app.block_on(std::move(token));
    // There are two layers to unwrap: the outer result is the run on the runtime, the inner one
    // the chain's own answer. The outer one must be tested before *outcome is read.
    if (!outcome) return std::unexpected(CredentialFailure{exit_code::failure, outcome.error().text()});
    if (!*outcome) return std::unexpected(credential_failure(outcome->error()));
    return std::move(**outcome);
}

std::expected<std::string, std::string> envelope_json(const auth::HelperOutput& output) {
    // dump throws on text that is not valid UTF-8; catching it here keeps the failure an ordinary
    // error value.
    try {
        json::Value envelope;
        to_json(envelope, output);
        return envelope.dump();
    } catch (const json::Value::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace ostrel::cli
