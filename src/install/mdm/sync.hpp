// The managed-policy side's read of what the last sync accepted: the manifest envelope cache.
#pragma once

#include <expected>
#include <optional>

#include "io/error.hpp"
#include "platform/environment.hpp"
#include "sync/manifest_cache.hpp"

namespace ostrel::install::mdm::sync {

// The stored envelope record, whatever gateway it names; none without a metadata folder or
// without the file. Errors: the read error, or "parse {path}: {reason}" (InvalidData).
std::expected<std::optional<ostrel::sync::manifest_cache::EnvelopeFragment>, io::Error> read_manifest_envelope(
    const platform::Environment& env = {});

}  // namespace ostrel::install::mdm::sync
