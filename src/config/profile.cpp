/*
 * Decides which gateway URL applies and uses it to load the configuration and to filter the stored
 * last-sync summary. A configured URL wins, and only without one is the brand's default parsed, so
 * a bad default goes unnoticed while a URL is configured. Failures travel up as ConfigFileError
 * through TRY, except in read_last_sync, which wraps them in its own error type.
 */
#include "config/profile.hpp"

#include "basedirs.hpp"
#include "obs/event.hpp"
#include "sync/state_files.hpp"

namespace ostrel::config::profile {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::config::profile";

}  // namespace

std::expected<ValidatedUrl, ConfigFileError> default_gateway_url(const brand::Brand& brand) {
    auto url = ValidatedUrl::parse(brand.default_gateway_url);
    if (!url) {
        // Log before the return below, which moves the error out of url.
        LOG_WARN(kTarget, "config: brand default_gateway_url failed validation",
                 {"default_gateway_url", brand.default_gateway_url}, {"error", url.error().text()});
        return std::unexpected(ConfigFileError{ConfigFileError::InvalidDefaultGateway{std::move(url.error())}});
    }
    return std::move(*url);
}

std::expected<std::string, ConfigFileError> resolve_gateway(const std::optional<ValidatedUrl>& configured,
                                                            const brand::Brand& brand) {
    std::string gateway;
    if (configured) gateway = configured->str();
    else gateway = TRY(default_gateway_url(brand)).str();
    LOG_DEBUG(kTarget, "gateway resolved", {"gateway", gateway});
    return gateway;
}

std::expected<std::shared_ptr<const std::string>, ConfigFileError> shared_gateway(
    const std::optional<ValidatedUrl>& configured, const brand::Brand& brand) {
    auto gateway = TRY(resolve_gateway(configured, brand));
    return std::make_shared<const std::string>(std::move(gateway));
}

std::expected<Config, ConfigFileError> load_with_default_gateway(const platform::Environment& env) {
    auto config = TRY(Config::load(env));
    // After this the gateway is always set, so later resolve_gateway calls on this config take the
    // configured branch.
    if (!config.gateway_url) config.gateway_url = TRY(default_gateway_url());
    return config;
}

std::expected<std::optional<sync::summary::LastSyncState>, sync::summary::ReplayStateError> read_last_sync(
    const platform::Environment& env) {
    using sync::summary::ReplayStateError;
    const auto metadata = basedirs::metadata_dir(env);
    if (!metadata) return std::unexpected(ReplayStateError{ReplayStateError::MetadataPathUnresolvable{}});
    auto state = TRY(sync::summary::read_last_sync_state(*metadata / sync::state_files::kLastSyncFile));
    // Checked before the configuration is loaded: with no stored summary the answer is none, even
    // if the configuration is broken.
    if (!state) return std::nullopt;

    auto config = load_with_default_gateway(env);
    // TRY does not fit here because the error types differ; the ConfigFileError is wrapped as
    // ReplayStateError::Config.
    if (!config) return std::unexpected(ReplayStateError{ReplayStateError::Config{std::move(config.error())}});
    auto gateway = resolve_gateway(config->gateway_url);
    if (!gateway) return std::unexpected(ReplayStateError{ReplayStateError::Config{std::move(gateway.error())}});

    // A summary for another gateway counts as no summary, not as an error.
    if (!sync::summary::last_sync_is_for_gateway(*state, *gateway)) return std::nullopt;
    return state;
}

}  // namespace ostrel::config::profile
