/*
 * Puts the configured ways of getting a gateway token behind one provider interface. registrations
 * lists the factories. A factory evaluates the configuration once and returns a provider even when
 * its method is off or broken; that state shows only in fetch, as NotConfigured or as Failed with
 * the provider's name and the cause. The PAT provider gets its token by an exchange at the
 * gateway, while the session provider never yields one and can only ask for a sign-in.
 */
#include "auth/providers/provider.hpp"

#include <array>

#include <fmt/format.h>

#include "auth/providers/pat.hpp"
#include "brand.hpp"
#include "config/profile.hpp"
#include "gateway/auth.hpp"

namespace ostrel::auth::providers {

namespace {

namespace asio = boost::asio;

std::string show(const ProviderError::Loopback& e) { return e.source.text(); }
std::string show(const ProviderError::Gateway& e) { return e.source.text(); }
// The text is held by a pointer that must not be null; pat_provider fills it with make_shared.
std::string show(const ProviderError::Custom& e) { return *e.text; }
std::string show(const ProviderError::SignInRequired&) {
    return fmt::format("no valid session; sign in from the {} window", brand::current().display_name);
}

ProviderFailure failed(std::string_view provider, ProviderError error) {
    return ProviderFailure{ProviderFailure::Failed{provider, std::move(error)}};
}

class SessionProvider final : public CredentialProvider {
public:
    explicit SessionProvider(bool enabled) : enabled_(enabled) {}

    std::string_view name() const override { return "session"; }

    // Uses neither argument and makes no request: the outcome depends on `enabled_` alone.
    asio::awaitable<std::expected<HelperOutput, ProviderFailure>> fetch(std::string,
                                                                        const net::HttpClient&) const override {
        if (!enabled_) co_return std::unexpected(ProviderFailure{ProviderFailure::NotConfigured{}});
        co_return std::unexpected(failed("session", ProviderError{ProviderError::SignInRequired{}}));
    }

private:
    bool enabled_;
};

class PatProvider final : public CredentialProvider {
public:
    // `pat`: the PAT, none, or the shared text of why it cannot be had.
    PatProvider(std::string gateway, std::expected<std::optional<std::string>, std::shared_ptr<const std::string>> pat)
        : gateway_(std::move(gateway)), pat_(std::move(pat)) {}

    std::string_view name() const override { return "pat"; }

    asio::awaitable<std::expected<HelperOutput, ProviderFailure>> fetch(std::string session_id,
                                                                        const net::HttpClient& http) const override {
        // The error test has to come first, since dereferencing an expected that holds an error is
        // undefined. The pointer is copied, so repeated fetches share one text.
        if (!pat_) co_return std::unexpected(failed("pat", ProviderError{ProviderError::Custom{pat_.error()}}));
        if (!*pat_) co_return std::unexpected(ProviderFailure{ProviderFailure::NotConfigured{}});
        const gateway::GatewayClient client{gateway_, http};
        // The PAT is passed without a move because fetch is const and may run again on the same
        // provider.
        auto answer = co_await gateway::pat_exchange(client, **pat_, std::move(session_id));
        if (!answer) {
            co_return std::unexpected(failed("pat", ProviderError{ProviderError::Gateway{std::move(answer.error())}}));
        }
        co_return HelperOutput{std::move(answer->token), answer->ttl, std::move(answer->headers)};
    }

private:
    std::string gateway_;
    std::expected<std::optional<std::string>, std::shared_ptr<const std::string>> pat_;
};

}  // namespace

std::string ProviderError::text() const {
    return std::visit([](const auto& e) { return show(e); }, kind);
}

std::string ProviderFailure::text() const {
    if (const auto* f = std::get_if<Failed>(&kind)) return fmt::format("{}: {}", f->provider, f->source.text());
    return "not configured";
}

std::span<const ProviderRegistration> registrations() {
    // Static because the returned span only points at the array; a plain local would be gone on
    // return.
    static const std::array<ProviderRegistration, 2> list = {
        ProviderRegistration{session_provider, 20},
        ProviderRegistration{pat_provider, 10},
    };
    return list;
}

std::unique_ptr<CredentialProvider> session_provider(const config::Config& config, const platform::Environment&) {
    // A missing session section and a missing `enabled` both count as off.
    return std::make_unique<SessionProvider>(config.session && config.session->enabled.value_or(false));
}

// The PAT is read here, not in fetch, so a changed variable or file takes effect only with a newly
// built provider.
std::unique_ptr<CredentialProvider> pat_provider(const config::Config& config, const platform::Environment& env) {
    std::expected<std::optional<std::string>, std::shared_ptr<const std::string>> pat;
    auto gateway = config::profile::resolve_gateway(config.gateway_url);
    if (!gateway) {
        pat = std::unexpected(std::make_shared<const std::string>(gateway.error().text()));
        // The empty gateway is never used, as fetch returns the stored error before it builds a
        // client. The PAT is not looked up at all in this case.
        return std::make_unique<PatProvider>(std::string(), std::move(pat));
    }
    auto configured = pat::configured_pat(config, env);
    if (configured) pat = std::move(*configured);
    else pat = std::unexpected(std::make_shared<const std::string>(configured.error().text()));
    return std::make_unique<PatProvider>(std::move(*gateway), std::move(pat));
}

}  // namespace ostrel::auth::providers
