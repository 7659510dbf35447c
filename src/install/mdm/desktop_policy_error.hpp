// Why the operator's signed Claude Desktop policy section is refused: each case names the
// setting (and field) at fault, and the texts reach the user unchanged.
#pragma once

#include <string>
#include <variant>

#include "json/strict.hpp"

namespace ostrel::install::mdm::desktop_policy {

struct DesktopPolicyError {
    // "desktop_policy requires schema_version: 1"
    struct SchemaVersion {};
    // "Desktop settings catalog: {source}" — the shipped catalog did not decode.
    struct Catalog {
        json::Error source;
    };
    // "unsupported Desktop setting {key}; use the documented current spelling"
    struct UnknownSetting {
        std::string key;
    };
    // "{key} is controlled by the Ostrel or inapplicable to gateway mode"
    struct Controlled {
        std::string key;
    };
    // "{key} requires {type}"
    struct WrongType {
        std::string key;
        std::string type;  // the catalog's type word
    };
    // "{key} is outside its documented range"
    struct OutOfRange {
        std::string key;
    };
    // "{key} has an unsupported enum value"
    struct BadEnumValue {
        std::string key;
    };
    // "builtinToolPolicy decisions must be allow or ask; use disabledBuiltinTools to deny tools"
    struct ToolPolicyDecision {};
    // "organizationInstructions must not exceed 3000 characters"
    struct InstructionsTooLong {};
    // "Desktop telemetry is metadata-only; otlpContentCapture must be empty"
    struct ContentCapture {};
    // "unsupported or invalid field {key}.{field}"
    struct BadField {
        std::string key;
        std::string field;
    };
    // "inferenceModelPricing rows require a name and all four prices"
    struct PricingRow {};
    // "{key} rows require serverUrl"
    struct MissingServerUrl {
        std::string key;
    };

    std::variant<SchemaVersion, Catalog, UnknownSetting, Controlled, WrongType, OutOfRange, BadEnumValue,
                 ToolPolicyDecision, InstructionsTooLong, ContentCapture, BadField, PricingRow, MissingServerUrl>
        value;

    std::string text() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

}  // namespace ostrel::install::mdm::desktop_policy
