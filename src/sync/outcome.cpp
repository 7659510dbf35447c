/*
 * Builds per-host failure records and carries them to and from JSON under the same four keys.
 */
#include "sync/outcome.hpp"

namespace ostrel::sync {

HostFailure HostFailure::of_emitter(models::HostKind host, std::string emitter, const ApplyError& error) {
    // The error is reduced to its text here, so its type has to be tested now; the flag keeps the
    // answer for later readers of the record.
    return HostFailure{host, std::move(emitter), error.text(), error.as<ApplyError::ElevationRequired>() != nullptr};
}

HostFailure HostFailure::of_evidence(models::HostKind host, std::string error) {
    return HostFailure{host, "installation-evidence", std::move(error), false};
}

void to_json(json::Value& out, const HostFailure& failure) {
    out = json::Value::object();
    out["host_id"] = models::host_kind::id(failure.host_id);
    out["emitter"] = failure.emitter;
    out["error"] = failure.error;
    out["needs_elevation"] = failure.needs_elevation;
}

std::expected<HostFailure, json::Error> json_read(const json::Value& v, json::Tag<HostFailure>) {
    const auto f = TRY(json::Fields::open(v, "HostFailure"));
    const auto host = TRY(f.required<models::HostKind>("host_id"));
    auto emitter = TRY(f.required<std::string>("emitter"));
    auto error = TRY(f.required<std::string>("error"));
    // Required although the struct defaults it to false: a record without the key fails to read
    // instead of passing as one that needs no elevation.
    const auto needs_elevation = TRY(f.required<bool>("needs_elevation"));
    return HostFailure{host, std::move(emitter), std::move(error), needs_elevation};
}

}  // namespace ostrel::sync
