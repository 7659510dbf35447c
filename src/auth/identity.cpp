/*
 * Derives a fingerprint of the credentials in force and a session id that follows from it.
 * credential_identity resolves and normalizes the gateway, then hashes the list of configured
 * sources. session_id passes that binding and today's date to session_id_for, and does without
 * both when the binding fails.
 */
#include "auth/identity.hpp"

#include <ctime>
#include <utility>
#include <vector>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "auth/providers/pat.hpp"
#include "config/profile.hpp"
#include "config/trust.hpp"
#include "digest.hpp"
#include "identifiers/uuid.hpp"

namespace ostrel::auth {

std::expected<CredentialBinding, io::Error> credential_identity(const config::Config& config,
                                                                const platform::Environment& env) {
    const auto resolved = config::profile::resolve_gateway(config.gateway_url);
    if (!resolved) return std::unexpected(io::other(resolved.error().text()));
    auto gateway = config::trust::normalize_gateway_url(*resolved);
    if (!gateway) return std::unexpected(io::other(gateway.error().text()));

    json::Value sources = json::Value::array();
    // A PAT lookup that fails ends the whole identity, even with a session enabled.
    const auto pat = providers::pat::configured_pat(config, env);
    if (!pat) return std::unexpected(io::other(pat.error().text()));
    // The order is part of the digest: the pat pair goes before the session pair, and swapping
    // them would make existing cache entries stop matching.
    if (*pat) sources.push_back({"pat", sha256_hex(**pat)});
    if (config.session && config.session->enabled.value_or(false)) {
        if (!config.session->generation)
            return std::unexpected(io::other("legacy session has no credential identity; sign in again"));
        sources.push_back({"session", boost::uuids::to_string(*config.session->generation)});
    }
    if (sources.empty()) return std::unexpected(io::other("no credential identity configured"));
    return CredentialBinding{std::move(*gateway), sha256_hex(sources.dump())};
}

std::string session_id_for(const CredentialBinding& binding, std::string_view local_date) {
    // The standard OID namespace (RFC 4122, appendix C).
    static const boost::uuids::uuid oid_namespace = {
        {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
    const boost::uuids::name_generator_sha1 generate(oid_namespace);
    // The same binding on the same date gives the same id; a new PAT or the next local day gives
    // another.
    std::string name = binding.gateway;
    name += '|';
    name += binding.digest;
    name += '|';
    name += local_date;
    return "sess_" + boost::uuids::to_string(generate(name));
}

std::string session_id(const config::Config& config, const platform::Environment& env) {
    const auto binding = credential_identity(config, env);
    if (!binding) return identifiers::new_session_id();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Ten characters such as 2031-04-09 and the terminating null take 11 of the 16 bytes.
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    return session_id_for(*binding, date);
}

}  // namespace ostrel::auth
