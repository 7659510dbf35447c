/*
 * Loads the gateway configuration, obtains a token for it, fetches the identity and prints it as
 * JSON. Each step needs the result of the one before, and a failure ends the run there, so
 * standard output gets the whole JSON or nothing.
 */
#include "cli/whoami.hpp"

#include <fmt/format.h>

#include "auth/identity.hpp"
#include "cli/credential_failure.hpp"
#include "cli/exit_code.hpp"
#include "gateway/identity/endpoints.hpp"
#include "stdio.hpp"

namespace ostrel::cli::whoami {

namespace {

constexpr std::uint8_t kFetchFailed = 3;

// An unset value adds no key at all, not a null. Strings are copied as they are; another type must
// offer str().
template <class T>
void put_present(json::Value& out, const char* key, const std::optional<T>& value) {
    if (!value) return;
    if constexpr (std::is_same_v<T, std::string>) out[key] = *value;
    else out[key] = value->str();
}

}  // namespace

std::string identity_json(const gateway::identity::WhoamiResponse& identity) {
    json::Value out = json::Value::object();
    put_present(out, "user_id", identity.user_id);
    put_present(out, "tenant_id", identity.tenant_id);
    put_present(out, "email", identity.email);
    put_present(out, "display_name", identity.display_name);
    put_present(out, "provider", identity.provider);
    out["roles"] = identity.roles;
    // Written last, so a further key that repeats a named one replaces its value.
    for (const auto& [key, value] : identity.extra) out[key] = value;
    // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw.
    return out.dump(2, ' ', false, json::Value::error_handler_t::replace);
}

std::uint8_t run(context::OstrelContext& app) {
    auto configured = load_gateway_or_warn();
    if (!configured) return exit_code::failure;
    const auto token = chain_token(app, configured->config, auth::session_id(configured->config));
    if (!token) {
        stdio::warn_to_log(token.error().message);
        return token.error().exit_code;
    }
    auto fetch = gateway::identity::fetch_whoami(gateway::GatewayClient{std::move(configured->gateway), app.http_client()},
                                                 token->token);
    auto fetched = app.block_on(std::move(fetch));
    // Two layers can fail, the outer result of block_on and the fetch's own inside it; both give
    // the same exit code.
    if (!fetched || !*fetched) {
        const auto error = fetched ? fetched->error().text() : fetched.error().text();
        stdio::warn_to_log(fmt::format("whoami failed: {}", error));
        return kFetchFailed;
    }
    stdio::out_line(identity_json(**fetched));
    return exit_code::success;
}

}  // namespace ostrel::cli::whoami
