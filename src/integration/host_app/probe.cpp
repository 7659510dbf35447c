/*
 * Gathers what a round of host probes needs. host_context takes the handles out of the program's
 * context; profile_facts passes them to inputs_of, which reads the stored manifest, turns its
 * protocol names into overrides and has reapply::profile_inputs build the inputs. A failure on
 * that path is carried inside the facts as a value, so the caller gets a ProfileFacts either way.
 */
#include "integration/host_app/probe.hpp"

#include "config/profile.hpp"
#include "context.hpp"
#include "install/mdm/sync.hpp"
#include "install/policy_writer/spool.hpp"
#include "obs/event.hpp"

namespace ostrel::integration {

HostContext host_context(const context::OstrelContext& context) {
    return HostContext{
        .endpoint = context.proxy().loopback,
        .install_id = context.install_id().value_or(""),
        .registry = context.mcp_registry(),
        .lookup = context.host_lookup(),
        .http = context.http_client(),
        .blocking = context.blocking_executor(),
        .env = context.environment(),
    };
}

}  // namespace ostrel::integration

namespace ostrel::integration::host_app::probe {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::integration::host_app::probe";

using reapply::ProfileFactsError;
using Kind = ProfileFactsError::Kind;

}  // namespace

// An error means that something stored or configured could not be read; none means there is no
// manifest for the current gateway. The two must stay apart: inputs_of fails on the first and goes
// on without overrides on the second.
StoredManifest stored_manifest(const platform::Environment& env) {
    auto envelope = install::mdm::sync::read_manifest_envelope(env);
    if (!envelope) return std::unexpected(ProfileFactsError{Kind::StoredEnvelope, envelope.error().text()});
    if (!*envelope) return std::nullopt;
    const auto config = config::profile::load_with_default_gateway(env);
    if (!config) return std::unexpected(ProfileFactsError{Kind::Config, config.error().text()});
    const auto gateway = config::profile::resolve_gateway(config->gateway_url);
    if (!gateway) return std::unexpected(ProfileFactsError{Kind::Config, gateway.error().text()});
    // A manifest stored under another gateway counts as absent, and is dropped before its payload
    // is parsed, so a damaged payload from elsewhere raises no error.
    if (!mcp_registry::same_gateway((*envelope)->gateway.str(), *gateway)) return std::nullopt;
    auto manifest = sync::manifest::parse_payload((*envelope)->envelope);
    if (!manifest) return std::unexpected(ProfileFactsError{Kind::StoredDecode, manifest.error().text()});
    return std::move(*manifest);
}

ProtocolOverrides host_model_overrides(const sync::manifest::SignedManifest& manifest) {
    ProtocolOverrides overrides;
    for (const auto& [host, names] : manifest.host_model_protocols) {
        // The host's list is made before its names are looked at, so a host with only unknown
        // names still appears, with an empty list.
        auto& protocols = overrides[host];
        for (const auto& name : names)
            if (auto protocol = models::model_protocol::from_name(name)) protocols.push_back(*protocol);
    }
    return overrides;
}

namespace {

std::expected<reapply::ProfileInputs, ProfileFactsError> inputs_of(const HostContext& context) {
    auto manifest = stored_manifest(context.env);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    auto overrides = *manifest ? host_model_overrides(**manifest) : ProtocolOverrides{};
    return reapply::profile_inputs(context.endpoint, context.registry, std::move(overrides), context.env);
}

}  // namespace

ProfileFacts profile_facts(const HostContext& context) {
    ProfileFacts facts{.inputs = inputs_of(context),
                       .proxy_port = context.endpoint.port,
                       .lookup = context.lookup,
                       .writer_available = std::holds_alternative<install::policy_writer::spool::availability::Available>(
                           install::policy_writer::spool::probe())};
    // The error stays in facts.inputs for the probes to find; this step only logs it.
    if (!facts.inputs)
        LOG_WARN(kTarget, "host profile facts are unreadable; host probes report their settings as unverifiable",
                 {"error", facts.inputs.error().text()});
    return facts;
}

}  // namespace ostrel::integration::host_app::probe
