// The manifest envelope cache "manifest-envelope.json" in the metadata folder: the envelope the
// last sync accepted, the gateway that served it and its ETag. The manifest fetch sends that
// ETag and reuses the envelope on a 304; the replay check compares against it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/conditional.hpp"
#include "gateway/errors.hpp"
#include "identifiers/url.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"
#include "sync/manifest.hpp"
#include "sync/summary.hpp"

namespace ostrel::sync::manifest_cache {

// Read as an object (keys in any order, unknown keys ignored, "etag" null or absent as none)
// or as the array [gateway, envelope, etag?]. Written {"gateway", "envelope", "etag" only when
// present}.
struct EnvelopeFragment {
    identifiers::ValidatedUrl gateway;
    manifest::SignedManifestEnvelope envelope;
    std::optional<std::string> etag;
    friend bool operator==(const EnvelopeFragment&, const EnvelopeFragment&) = default;
};

std::expected<EnvelopeFragment, json::Error> json_read(const json::Value& v, json::Tag<EnvelopeFragment>);
void to_json(json::Value& out, const EnvelopeFragment& fragment);

// The stored record when it belongs to `gateway` (mcp_registry::same_gateway). An unreadable
// record is logged (DEBUG "stored manifest envelope unreadable; fetching in full") and counts
// as none, as does one of another gateway.
std::optional<EnvelopeFragment> stored_envelope(std::string_view gateway, const platform::Environment& env = {});

// What a fetch ends with: the envelope, its ETag and whether the stored one was reused.
struct Settled {
    manifest::SignedManifestEnvelope envelope;
    std::optional<std::string> etag;
    bool reused = false;
};

// A new envelope is taken with its ETag; a 304 reuses `stored` (DEBUG "manifest not modified;
// reusing the stored verified envelope"), or is ManifestNotModifiedWithoutCache without one.
std::expected<Settled, gateway::GatewayError> settle_fetch_outcome(gateway::conditional::ManifestFetchOutcome answer,
                                                                   std::optional<EnvelopeFragment> stored);

// The automatic-update setting of the last sync in words: "Disabled (delivered by the
// gateway)", "withheld (no manifest synced yet)", or "withheld (last-sync sentinel unreadable:
// {error})".
std::string describe_auto_update(const summary::LastSyncOutcome& outcome);

}  // namespace ostrel::sync::manifest_cache
