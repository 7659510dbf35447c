/*
 * Turns each refusal of the policy section into the sentence the user reads. `text` visits the
 * variant, and overload resolution picks the `show` written for the alternative it holds, so a
 * case added to the variant without its own overload stops the build. Cases that name a setting
 * put its key, and where needed the type word or field, into a fixed sentence; the others return a
 * constant.
 */
#include "install/mdm/desktop_policy_error.hpp"

#include <fmt/format.h>

namespace ostrel::install::mdm::desktop_policy {

namespace {

using E = DesktopPolicyError;

std::string show(const E::SchemaVersion&) { return "desktop_policy requires schema_version: 1"; }
std::string show(const E::Catalog& e) { return fmt::format("Desktop settings catalog: {}", e.source.text()); }
std::string show(const E::UnknownSetting& e) {
    return fmt::format("unsupported Desktop setting {}; use the documented current spelling", e.key);
}
std::string show(const E::Controlled& e) {
    return fmt::format("{} is controlled by the Ostrel or inapplicable to gateway mode", e.key);
}
std::string show(const E::WrongType& e) { return fmt::format("{} requires {}", e.key, e.type); }
std::string show(const E::OutOfRange& e) { return fmt::format("{} is outside its documented range", e.key); }
std::string show(const E::BadEnumValue& e) { return fmt::format("{} has an unsupported enum value", e.key); }
std::string show(const E::ToolPolicyDecision&) {
    return "builtinToolPolicy decisions must be allow or ask; use disabledBuiltinTools to deny tools";
}
std::string show(const E::InstructionsTooLong&) { return "organizationInstructions must not exceed 3000 characters"; }
std::string show(const E::ContentCapture&) {
    return "Desktop telemetry is metadata-only; otlpContentCapture must be empty";
}
// Key and field are joined with a dot: key `managedMcpServers` with field `url` reads "unsupported
// or invalid field managedMcpServers.url".
std::string show(const E::BadField& e) { return fmt::format("unsupported or invalid field {}.{}", e.key, e.field); }
std::string show(const E::PricingRow&) { return "inferenceModelPricing rows require a name and all four prices"; }
std::string show(const E::MissingServerUrl& e) { return fmt::format("{} rows require serverUrl", e.key); }

}  // namespace

std::string DesktopPolicyError::text() const {
    return std::visit([](const auto& e) { return show(e); }, value);
}

}  // namespace ostrel::install::mdm::desktop_policy
