// What a state push shows, without the values that change on every probe or request (times,
// latencies, proxy counters, remaining lifetimes, session ids): two snapshots with equal
// fingerprints look the same on the page, so the second push is skipped.
#pragma once

#include <expected>

#include "gui/payload.hpp"
#include "json/strict.hpp"

namespace ostrel::gui::emit {

// The encoded snapshot with its volatile values cleared; the JSON writer's error when the
// snapshot cannot be encoded.
std::expected<json::Value, json::Error> state_fingerprint(const payload::StatePayload& state);

}  // namespace ostrel::gui::emit
