/*
 * Reads and writes the stored manifest envelope record and decides which envelope a fetch ends
 * with. stored_envelope supplies the earlier record; settle_fetch_outcome takes such a record
 * together with the fetch's answer and returns the new envelope or the stored one.
 * describe_auto_update stands apart and puts the last sync's update mode into words.
 */
#include "sync/manifest_cache.hpp"

#include <fmt/format.h>

#include "install/mdm/sync.hpp"
#include "json/write.hpp"
#include "mcp_registry.hpp"
#include "obs/event.hpp"

namespace ostrel::sync::manifest_cache {

std::expected<EnvelopeFragment, json::Error> json_read(const json::Value& v, json::Tag<EnvelopeFragment>) {
    const auto f = TRY(json::Fields::open(v, "EnvelopeFragment", {"gateway", "envelope", "etag"}));
    auto gateway = TRY(f.required<identifiers::ValidatedUrl>("gateway"));
    auto envelope = TRY(f.required<manifest::SignedManifestEnvelope>("envelope"));
    auto etag = TRY(f.optional<std::string>("etag"));
    return EnvelopeFragment{std::move(gateway), std::move(envelope), std::move(etag)};
}

void to_json(json::Value& out, const EnvelopeFragment& fragment) {
    out = json::Value::object();
    out["gateway"] = fragment.gateway;
    out["envelope"] = fragment.envelope;
    json::put_optional(out, "etag", fragment.etag);
}

std::optional<EnvelopeFragment> stored_envelope(std::string_view gateway, const platform::Environment& env) {
    // The result has two layers: the outer one fails when the record cannot be read, the inner one
    // is empty when there is none. Neither stops the caller.
    auto stored = install::mdm::sync::read_manifest_envelope(env);
    if (!stored) {
        LOG_DEBUG("nimbrel_ostrel::sync::manifest_cache", "stored manifest envelope unreadable; fetching in full",
                  {"error", stored.error().text()});
        return std::nullopt;
    }
    // An ETag has meaning only for the server that issued it, so another gateway's record must not
    // back a conditional request.
    if (!*stored || !mcp_registry::same_gateway((*stored)->gateway.str(), gateway)) return std::nullopt;
    return std::move(**stored);
}

std::expected<Settled, gateway::GatewayError> settle_fetch_outcome(gateway::conditional::ManifestFetchOutcome answer,
                                                                   std::optional<EnvelopeFragment> stored) {
    using Outcome = gateway::conditional::ManifestFetchOutcome;
    if (auto* modified = std::get_if<Outcome::Modified>(&answer.value))
        return Settled{std::move(modified->envelope), std::move(modified->etag), false};
    // A 304 carries no body, so without a stored record there is no envelope to return.
    if (!stored) return std::unexpected(gateway::GatewayError::manifest_not_modified_without_cache());
    LOG_DEBUG("ostrel::sync", "manifest not modified; reusing the stored verified envelope");
    // The ETag passed on is the stored one, which belongs to the envelope being reused.
    return Settled{std::move(stored->envelope), std::move(stored->etag), true};
}

std::string describe_auto_update(const summary::LastSyncOutcome& outcome) {
    if (!outcome) return fmt::format("withheld (last-sync sentinel unreadable: {})", outcome.error().text());
    if (!*outcome) return "withheld (no manifest synced yet)";
    // Both layers were checked above, so the double dereference is valid. Whatever is not Disabled
    // is worded as "Staged".
    return fmt::format("{} (delivered by the gateway)",
                       **outcome == manifest::AutoUpdate::Disabled ? "Disabled" : "Staged");
}

}  // namespace ostrel::sync::manifest_cache
