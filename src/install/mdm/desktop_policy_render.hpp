// The operator's signed Claude Desktop settings as policy values: every catalog setting the
// signed section sets or the catalog gives a fleet default for, in catalog order, and after
// them the telemetry values that send Claude Desktop's OTLP data to the local proxy.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "install/error.hpp"
#include "install/mdm/desktop_policy.hpp"
#include "install/mdm/policy.hpp"
#include "models/desktop_settings_catalog.hpp"

namespace ostrel::install::mdm::desktop_policy {

// The settings the program knows how to write, in catalog order. A catalog setting missing
// here is refused rather than written unreviewed.
extern const std::array<std::string_view, 142> kRegisteredSettings;

// Over the shipped catalog (a catalog that does not read: ConfigJson "desktop_policy").
// Settings whose key begins with "otlp" are left to render_telemetry. A boolean becomes a
// Flag, a string a Text, a number a Text of its JSON form; other values stay JSON. A section
// whose settings are not a JSON object is ConfigJson "desktop_policy"; a setting outside
// kRegisteredSettings is InvalidConfig "desktop_policy" "unregistered setting {key}".
std::expected<std::vector<policy::ValueEntry>, InstallError> render_signed_settings(const std::optional<Raw>& section);
// The same over a given catalog.
std::expected<std::vector<policy::ValueEntry>, InstallError> render_signed_settings(
    const std::optional<Raw>& section, const models::DesktopSettingsCatalog& catalog);

// The signed settings, then otlpEndpoint ("{base URL without trailing "/"}/otel"),
// otlpProtocol, otlpAuthMode, otlpDesktopLogLevel (the section's text, else "info"),
// otlpTracesEnabled (the section's boolean, else true) and otlpContentCapture ([]).
std::expected<std::vector<policy::ValueEntry>, InstallError> render_telemetry(const policy::RenderInputs& inputs,
                                                                              const std::optional<Raw>& section);

}  // namespace ostrel::install::mdm::desktop_policy
