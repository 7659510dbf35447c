/*
 * Reports on the stored plugin OAuth client or has it provisioned anew, depending on one
 * command-line argument. The report only loads what the secret store holds. Rotation first obtains
 * a bearer token and then uses it to reprovision the client through the gateway, so a token
 * failure stops it before the stored client is touched. The exported rotation function returns the
 * new details or an error text, and a thin command around it turns that into output and an exit
 * code.
 */
#include "cli/oauth_client.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auth/chain.hpp"
#include "auth/identity.hpp"
#include "auth/plugin_oauth/secret_store.hpp"
#include "brand.hpp"
#include "cli/credential_failure.hpp"
#include "cli/exit_code.hpp"
#include "stdio.hpp"

namespace ostrel::cli::oauth_client {

namespace {

std::string scopes_line(const std::vector<std::string>& scopes) { return fmt::format("scopes: {}", fmt::join(scopes, " ")); }

std::uint8_t status() {
    const auto path = auth::plugin_oauth::oauth_client_path();
    if (!path) {
        stdio::warn_to_log("oauth-client status: cache directory unresolvable");
        return exit_code::failure;
    }
    // Written before the load, so the path is shown even when loading then fails.
    stdio::out_line(fmt::format("creds path: {}", path->string()));
    auth::plugin_oauth::SecretStore store;
    const auto loaded = auth::plugin_oauth::load_client(store);
    // The result has two layers: an error means the load itself failed, while a value holding
    // nothing means no client is stored, which is a normal state and exits with success.
    if (!loaded) {
        stdio::warn_to_log(fmt::format("oauth-client status: {}", loaded.error().text()));
        return exit_code::failure;
    }
    if (!*loaded) {
        stdio::out_line("status: not provisioned (run `ostrel sync` once or `oauth-client rotate`)");
        return exit_code::success;
    }
    const auto& creds = (*loaded)->creds;
    stdio::out(fmt::format("client_id: {}\ntoken endpoint: {}\n{}\n", creds.client_id, creds.token_endpoint,
                           scopes_line(creds.scopes)));
    return exit_code::success;
}

std::uint8_t rotate_command(context::OstrelContext& app) {
    auto configured = load_gateway_or_warn();
    if (!configured) return exit_code::failure;
    // Only the gateway member is moved from, so the config passed by reference beside it stays
    // intact during the call.
    const auto rotated = rotate(app, configured->config, std::move(configured->gateway));
    if (!rotated) {
        stdio::warn_to_log(fmt::format("oauth-client rotate: {}", rotated.error()));
        return exit_code::failure;
    }
    stdio::out(fmt::format("Rotated OAuth client secret for {}\n{}\ntoken endpoint: {}\n", rotated->client_id,
                           scopes_line(rotated->scopes), rotated->token_endpoint));
    return exit_code::success;
}

}  // namespace

std::expected<auth::plugin_oauth::StoredCreds, std::string> rotate(context::OstrelContext& app,
                                                                   const config::Config& config, std::string gateway) {
    // Both asynchronous steps in this function give nested results: the outer one tells whether
    // block_on could run the task, the inner one whether the operation worked. Both must be
    // checked before the value inside is read.
    auto mint = auth::bearer_token_or_mint(config, auth::session_id(config), app.http_client());
    auto token = app.block_on(std::move(mint));
    if (!token) return std::unexpected(token.error().text());
    if (!*token) return std::unexpected((*token).error().text());
    auth::plugin_oauth::SecretStore store;
    // This client and the store are locals of the function, so they are still alive while block_on
    // runs the task that was given them.
    const gateway::GatewayClient client{gateway, app.http_client()};
    auto provision = auth::plugin_oauth::reprovision_client(client, (*token)->token, store, app.blocking_executor());
    auto provisioned = app.block_on(std::move(provision));
    if (!provisioned) return std::unexpected(provisioned.error().text());
    if (!*provisioned) return std::unexpected((*provisioned).error().text());
    // The gateway string is moved only here, after the client has been built from it. None of the
    // fields set is the secret.
    return auth::plugin_oauth::StoredCreds{.client_id = (*provisioned)->client_id,
                                           .token_endpoint = (*provisioned)->token_endpoint,
                                           .scopes = (*provisioned)->scopes,
                                           .gateway = std::move(gateway)};
}

std::uint8_t run(context::OstrelContext& app, Args args) {
    // With just `ostrel oauth-client` the vector has two entries and the default applies.
    // Arguments past index 2 are not looked at.
    const std::string_view subcommand = args.size() > 2 ? std::string_view(args[2]) : "status";
    if (subcommand == "status") return status();
    if (subcommand == "rotate") return rotate_command(app);
    stdio::warn_to_log(fmt::format("unknown oauth-client subcommand: {}", subcommand));
    stdio::err_line(fmt::format("usage: {} oauth-client [status | rotate]", brand::current().app_slug));
    return exit_code::usage;
}

}  // namespace ostrel::cli::oauth_client
