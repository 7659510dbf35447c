// The onboarding record "onboarded.json" in the metadata folder: the user finished the setup
// wizard. Only its presence counts; a corrupt one counts as absent.
#pragma once

#include <expected>
#include <string>

#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::gui::onboarding {

struct OnboardedRecord {
    std::string completed_at;  // RFC 3339, UTC written as +00:00
    std::string app_version;
    friend bool operator==(const OnboardedRecord&, const OnboardedRecord&) = default;
};

// Both keys required; unknown keys ignored; an array holds them in this order.
std::expected<OnboardedRecord, json::Error> json_read(const json::Value& v, json::Tag<OnboardedRecord>);
void to_json(json::Value& out, const OnboardedRecord& record);

// True only when the record exists, reads and parses. Without a metadata folder or on a read
// error: false, silently; a record that does not parse logs WARN "onboarding sentinel is
// corrupt; treating as absent" {error, path}.
bool is_onboarded(const platform::Environment& env = {});

// Writes the record with now and the brand's version, replacing any earlier one. Failures are
// logged WARN and forgotten: "no metadata dir; onboarding sentinel not written", "onboarding:
// sentinel parent mkdir failed" {error, path}, "onboarding: sentinel serialize failed" {error},
// "onboarding: sentinel write failed" {error, path}.
void mark_onboarded(const platform::Environment& env = {});

}  // namespace ostrel::gui::onboarding
