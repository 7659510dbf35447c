/*
 * Sends a host's settings, its enabled flag or its model filter, to the gateway on behalf of the
 * signed-in user. Both coroutines first build a client and bearer through signed_client, then make
 * one request and map its outcome to a GuiError. The bearer comes from a CachedCredential callback
 * handed in by the caller; credential_cache makes the one backed by the credential cache. Nothing
 * here mints a token, so without a cached one the call ends as NotAuthenticated.
 */
#include "gui/hosts/handlers.hpp"

#include "auth/cache.hpp"
#include "config/profile.hpp"
#include "gateway/identity/endpoints.hpp"

namespace ostrel::gui::hosts::handlers {

namespace {

struct Signed {
    gateway::GatewayClient client;
    std::string bearer;
};

// The configuration and gateway are resolved first because the cache is asked for a token for
// exactly that pair. The client is built last, so no failure path gets as far as using http.
std::expected<Signed, GuiError> signed_client(net::HttpClient http, const CachedCredential& cached,
                                              const platform::Environment& env) {
    const auto config = config::profile::load_with_default_gateway(env);
    if (!config) return std::unexpected(GuiError{GuiError::ConfigRead{config.error()}});
    auto gateway = config::profile::resolve_gateway(config->gateway_url);
    if (!gateway) return std::unexpected(GuiError{GuiError::ConfigRead{gateway.error()}});
    auto bearer = cached(*config, *gateway);
    if (!bearer) return std::unexpected(GuiError{GuiError::Profile{"credential cache", std::move(bearer.error())}});
    // The outer expected was a cache that could not be read; this empty inner optional means it
    // was read but held no usable token, and gets its own error kind.
    if (!*bearer) return std::unexpected(GuiError{GuiError::NotAuthenticated{}});
    return Signed{gateway::GatewayClient{std::move(*gateway), std::move(http)}, std::move(**bearer)};
}

std::expected<void, GuiError> gateway_outcome(std::expected<void, gateway::GatewayError> sent) {
    if (!sent) return std::unexpected(GuiError{GuiError::Gateway{std::move(sent.error())}});
    return {};
}

}  // namespace

CachedCredential credential_cache(platform::Environment env) {
    // The closure owns its environment, so it can outlive the caller's copy.
    return [env = std::move(env)](const config::Config& config,
                                  std::string_view gateway) -> std::expected<std::optional<std::string>, std::string> {
        auto fresh = auth::cache::load_fresh(config, gateway, 30, env);
        if (!fresh) return std::unexpected(fresh.error().text());
        if (!*fresh) return std::optional<std::string>{};
        return std::optional<std::string>{std::move((*fresh)->token)};
    };
}

// The parameters are taken by value so that the coroutine frame holds them until the request is
// done. A sign-in failure returns before anything is sent.
boost::asio::awaitable<std::expected<void, GuiError>> enabled(net::HttpClient http, models::HostKind host,
                                                              bool enabled, CachedCredential cached,
                                                              platform::Environment env) {
    auto signed_in = signed_client(std::move(http), cached, env);
    if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
    gateway::identity::HostEnabledRequest request{std::string(models::host_kind::id(host)), enabled};
    co_return gateway_outcome(co_await gateway::identity::set_host_enabled(
        std::move(signed_in->client), std::move(signed_in->bearer), std::move(request)));
}

boost::asio::awaitable<std::expected<void, GuiError>> model_filter(
    net::HttpClient http, models::HostKind host, std::optional<std::vector<models::ModelProtocol>> protocols,
    CachedCredential cached, platform::Environment env) {
    auto signed_in = signed_client(std::move(http), cached, env);
    if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
    // The optional is passed on as given, so no filter and an empty list stay distinct in the
    // request.
    gateway::identity::HostModelFilterRequest request{std::string(models::host_kind::id(host)), std::move(protocols)};
    co_return gateway_outcome(co_await gateway::identity::set_host_model_filter(
        std::move(signed_in->client), std::move(signed_in->bearer), std::move(request)));
}

}  // namespace ostrel::gui::hosts::handlers
