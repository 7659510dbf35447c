/*
 * Recovers the desktop policy section from the manifest envelope kept on disk, checking it anew on
 * each call. The steps depend on their order: load the envelope, compare its gateway with the
 * configured one, find the pinned key, verify the signature, and only then decode the payload. An
 * envelope for another gateway ends as none before the pin is looked up, so a change of gateway
 * does not show up as a signature failure.
 */
#include "install/mdm/desktop_policy_read.hpp"

#include "basedirs.hpp"
#include "config/profile.hpp"
#include "config/trust.hpp"
#include "install/mdm/sync.hpp"

namespace ostrel::install::mdm::desktop_policy {

namespace {

std::unexpected<InstallError> install_fail(auto variant) { return std::unexpected(InstallError{std::move(variant)}); }

}  // namespace

std::expected<std::optional<Raw>, InstallError> read_signed_policy() {
    const platform::Environment env;
    return read_signed_policy(env, ostrel::config::store::default_layout(env));
}

std::expected<std::optional<Raw>, InstallError> read_signed_policy(const platform::Environment& env,
                                                                   const ostrel::config::store::StoreLayout& layout) {
    // Two layers: the outer result holds a read failure, the inner optional is empty when no
    // envelope was kept.
    auto kept = sync::read_manifest_envelope(env);
    if (!kept)
        return install_fail(InstallError::Io{"read signed Desktop policy", basedirs::metadata_dir(env).value_or(""),
                                             std::move(kept.error())});
    if (!*kept) return std::nullopt;
    const auto& fragment = **kept;

    auto config = ostrel::config::profile::load_with_default_gateway(env);
    if (!config) return install_fail(InstallError::Config{std::move(config.error())});
    auto configured = ostrel::config::profile::resolve_gateway(config->gateway_url);
    if (!configured) return install_fail(InstallError::Config{std::move(configured.error())});
    // Both sides pass through the same normalisation, so two spellings that normalise alike count
    // as one gateway.
    auto ours = ostrel::config::trust::normalize_gateway_url(*configured);
    if (!ours) return install_fail(InstallError::Trust{std::move(ours.error())});
    auto theirs = ostrel::config::trust::normalize_gateway_url(fragment.gateway.str());
    if (!theirs) return install_fail(InstallError::Trust{std::move(theirs.error())});
    if (*ours != *theirs) return std::nullopt;

    auto pin = ostrel::config::trust::effective_pin(env, layout);
    if (!pin) return install_fail(InstallError::Trust{std::move(pin.error())});
    // Unlike a missing envelope this is an error: an envelope exists for this gateway, but there
    // is no key to check it with.
    if (!*pin)
        return install_fail(
            InstallError::InvalidConfig{"desktop_policy", "signed manifest has no gateway-bound signing key"});
    // Has to stay ahead of parse_payload, so that no section is taken from a payload whose
    // signature failed.
    if (auto verified = ostrel::sync::manifest::verify_signature(fragment.envelope, **pin); !verified)
        return install_fail(InstallError::Manifest{std::move(verified.error())});
    auto manifest = ostrel::sync::manifest::parse_payload(fragment.envelope);
    if (!manifest) return install_fail(InstallError::Manifest{std::move(manifest.error())});
    return std::move(manifest->desktop_policy);
}

}  // namespace ostrel::install::mdm::desktop_policy
