/*
 * Answers a host app's request for its key on standard output, in two stages. The first stage
 * needs no application context and settles bad arguments and the hosts served by the loopback
 * secret; the second runs the credential chain for Claude Desktop alone. Most failures pass
 * through one helper that prints a JSON error and hands back the exit code.
 */
#include "cli/credential_helper.hpp"

#include <fmt/format.h>

#include "auth/identity.hpp"
#include "cli/credential_failure.hpp"
#include "cli/exit_code.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "json/strict.hpp"
#include "models/host.hpp"
#include "proxy/scoped_token.hpp"
#include "stdio.hpp"

namespace ostrel::cli::credential_helper {

namespace {

constexpr std::uint8_t kSerializeFailed = 3;

std::uint8_t fail(std::string_view message, std::uint8_t code) {
    stdio::err_line(error_json(message));
    return code;
}

}  // namespace

// The replace handler substitutes invalid UTF-8 in the message instead of throwing, so even an
// error that quotes damaged text still yields a JSON line.
std::string error_json(std::string_view message) {
    json::Value error = json::Value::object();
    error["error"] = message;
    return error.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::optional<std::uint8_t> run_without_context(Args args, const platform::Environment& env) {
    const auto id = host_option(args);
    if (!id) return fail("missing required --host <id>", exit_code::usage);
    const auto kind = models::host_kind::from_id(*id);
    if (!kind) return fail(kind.error().text(), exit_code::usage);
    if (*kind == models::HostKind::ClaudeDesktop) return std::nullopt;
    // Read, never minted: a helper that minted would hand out a secret no running proxy knows.
    const auto secret = integration::reapply::loopback_secret_existing(std::nullopt, env);
    if (!secret)
        return fail(fmt::format("loopback secret unavailable: {}; start the ostrel once to mint it",
                                secret.error().text()),
                    exit_code::runtime);
    // The host reads the key from standard output: one that cannot be written is a failure.
    return stdio::try_out_line(ostrel::proxy::scoped_token::host_token(*secret, *kind)) ? exit_code::success
                                                                                          : exit_code::output_failed;
}

std::uint8_t run(context::OstrelContext& app, Args args) {
    // A filled optional is a final exit code, whether success or failure, so it must end the
    // command here. Only ClaudeDesktop leaves it empty and goes on to the chain.
    if (const auto answered = run_without_context(args)) return *answered;
    const auto config = load_config_or_warn();
    // No JSON error is printed on this path, because load_config_or_warn has already logged the
    // reason.
    if (!config) return exit_code::failure;
    const auto token = chain_token(app, *config, auth::session_id(*config));
    if (!token) return fail(token.error().message, token.error().exit_code);
    const auto envelope = envelope_json(*token);
    if (!envelope) return fail(fmt::format("serialize failed: {}", envelope.error()), kSerializeFailed);
    return stdio::try_out_line(*envelope) ? exit_code::success : exit_code::output_failed;
}

}  // namespace ostrel::cli::credential_helper
