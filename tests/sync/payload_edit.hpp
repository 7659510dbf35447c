// The fixture manifest with a few keys changed, read back as the verified payload.
#pragma once

#include <stdexcept>
#include <string>

#include "json/strict.hpp"
#include "sync/manifest.hpp"
#include "sync/manifest_fixture.hpp"

namespace ostrel::testing {

// The fixture payload text with every key of `changes` set to its value.
inline std::string edited_payload(const json::Value& changes) {
    auto payload = json::Value::parse(kManifestPayload);
    for (const auto& [key, value] : changes.items()) payload[key] = value;
    return payload.dump(2);
}

inline sync::manifest::SignedManifest parsed_payload(const std::string& text) {
    auto parsed = sync::manifest::parse_payload({text, ""});
    if (!parsed) throw std::runtime_error(parsed.error().text());
    return std::move(*parsed);
}

}  // namespace ostrel::testing
