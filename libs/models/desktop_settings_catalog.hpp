// The Claude Desktop managed settings the program knows about: for each policy key its value
// type, the oldest desktop version that reads it, its allowed values or range, and who
// decides its value. The managed-policy code checks every desktop policy value against it.
//
// The catalog is compiled in as one JSON text (desktop_settings_catalog.json) and read once
// per process. Keys a record does not list (the people-facing "section", "group", "reason",
// "description", the top-level "source" and "audited_at") are ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"

namespace ostrel::models {

// A field of an object setting, or of the objects of an object-list setting.
struct DesktopField {
    std::string type;                 // a type name, as DesktopSetting::type
    std::vector<std::string> values;  // allowed values; empty when any value of the type goes

    friend bool operator==(const DesktopField&, const DesktopField&) = default;
};

struct DesktopSetting {
    std::string key;  // the policy setting's name; callers match it exactly
    // "boolean", "integer", "number", "string", "enum", "object", "string[]", "enum[]" or
    // "object[]"; kept as read, since a name outside these simply accepts no value.
    std::string type;
    std::optional<std::string> min_version;  // oldest desktop version that reads it, "1.2581.0"
    // "ostrel-owned", "operator-configurable", "default" or "inapplicable".
    std::string disposition;
    std::vector<std::string> values;  // allowed values of an enum, or of each element of an enum list
    std::optional<std::uint64_t> min;  // inclusive range; negative or fractional bounds fail the read
    std::optional<std::uint64_t> max;
    std::optional<json::Value> default_value;  // JSON key "default": the fleet default
    // Field name to field; a dotted name ("tools.toolName") is a field of a nested object.
    std::map<std::string, DesktopField> fields;

    friend bool operator==(const DesktopSetting&, const DesktopSetting&) = default;
};

struct DesktopSettingsCatalog {
    std::uint32_t schema_version = 0;
    std::vector<DesktopSetting> settings;  // in file order
};

std::expected<DesktopField, json::Error> json_read(const json::Value& v, json::Tag<DesktopField>);
std::expected<DesktopSetting, json::Error> json_read(const json::Value& v, json::Tag<DesktopSetting>);
// Any catalog text reads through json::read_text<DesktopSettingsCatalog>.
std::expected<DesktopSettingsCatalog, json::Error> json_read(const json::Value& v,
                                                            json::Tag<DesktopSettingsCatalog>);

// The compiled-in JSON text.
std::string_view desktop_settings_catalog_text();

// The compiled-in catalog, read on first use; every later call returns the same result.
// The shipped text always reads, so an error means the catalog file was changed wrongly.
const std::expected<DesktopSettingsCatalog, json::Error>& desktop_settings_catalog();

}  // namespace ostrel::models
