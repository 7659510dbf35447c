/*
 * Checks how a signed settings section turns into the list of Desktop policy values. Defaults from
 * the catalog are overlaid with signed values, and a group of six telemetry values follows at the
 * end. The tests feed a section to render_signed_settings or render_telemetry, flatten the entries
 * into pairs of name and registry text, and compare whole lists, so order counts as much as
 * content. The remaining tests cover refusals: a value of the wrong kind, settings that are no
 * object, and a catalog entry the code has not registered.
 */
#include "install/mdm/desktop_policy_render.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "install/mdm/sync.hpp"

namespace ostrel::install::mdm::desktop_policy {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// registry_text flattens the kinds: a flag and a text could both read "true" here. Tests that care
// about the kind have to look at the variant in `value` themselves.
Lines lines_of(const std::vector<policy::ValueEntry>& values) {
    Lines out;
    for (const auto& entry : values) out.emplace_back(entry.name, sync::registry_text(entry));
    return out;
}

// The settings stay unparsed text, which lets a test hand over broken JSON as well.
Raw raw_section(std::string settings) { return Raw{1, std::move(settings)}; }

// The base URL is passed on exactly as given, trailing slashes included, because trimming them is
// the renderer's work.
policy::RenderInputs inputs(std::string base) {
    policy::RenderInputs in;
    in.loopback_base_url = std::move(base);
    in.host_token = "t";
    return in;
}

// Order is part of the expectation. The telemetry settings with defaults are missing on purpose:
// they come out of render_telemetry.
const Lines kFleetDefaults = {
    {"inferenceStreamIdleTimeoutSec", "300"},
    {"modelDiscoveryEnabled", "false"},
    {"modelPrefer1mContext", "true"},
    {"alwaysStartWithDefaultModel", "true"},
    {"chatAdvancedFileAnalysisEnabled", "true"},
    {"disableBundledSkills", "false"},
    {"builtinToolPolicy", R"({"WebSearch":"allow","WebFetch":"allow"})"},
    {"mcpToolTimeoutSec", "300"},
    {"disableAutoUpdates", "false"},
    {"autoUpdaterEnforcementHours", "72"},
    {"relaunchEnforcementHours", "24"},
    {"configRecheckIntervalMinutes", "2"},
};

TEST(SignedSettings, WithoutASectionTheFleetDefaultsInCatalogOrder) {
    // No section at all and a section of version 0 without settings have to give the same result.
    for (const auto& none : {std::optional<Raw>{}, std::optional<Raw>{Raw{0, std::nullopt}}}) {
        auto values = render_signed_settings(none);
        ASSERT_TRUE(values) << values.error().text();
        EXPECT_EQ(lines_of(*values), kFleetDefaults);
    }
}

TEST(SignedSettings, SignedValuesTakeTheirPlaceInCatalogOrder) {
    // Two signed values replace defaults (the timeout goes from 300 to 3600, discovery from false
    // to true) and four add settings that have no default, so 12 entries become 16. The two otlp
    // values are accepted but do not appear in this list. The order of the keys in the document
    // has no effect.
    auto values = render_signed_settings(raw_section(
        R"({"organizationInstructions": "Be kind", "mcpToolTimeoutSec": 3600, "inferenceModelPricingMultiplier": 0.25,)"
        R"( "modelDiscoveryEnabled": true, "banner": {"enabled": true, "text": "hi"},)"
        R"( "sshHostAllowlist": ["a", "b"], "otlpDesktopLogLevel": "debug", "otlpTracesEnabled": false})"));
    ASSERT_TRUE(values) << values.error().text();
    const Lines expected = {
        {"inferenceStreamIdleTimeoutSec", "300"},
        {"modelDiscoveryEnabled", "true"},
        {"modelPrefer1mContext", "true"},
        {"alwaysStartWithDefaultModel", "true"},
        {"inferenceModelPricingMultiplier", "0.25"},
        {"chatAdvancedFileAnalysisEnabled", "true"},
        {"sshHostAllowlist", R"(["a","b"])"},
        {"disableBundledSkills", "false"},
        {"builtinToolPolicy", R"({"WebSearch":"allow","WebFetch":"allow"})"},
        {"organizationInstructions", "Be kind"},
        {"mcpToolTimeoutSec", "3600"},
        {"disableAutoUpdates", "false"},
        {"autoUpdaterEnforcementHours", "72"},
        {"relaunchEnforcementHours", "24"},
        {"configRecheckIntervalMinutes", "2"},
        {"banner", R"({"enabled":true,"text":"hi"})"},
    };
    EXPECT_EQ(lines_of(*values), expected);
    // Kinds: numbers are texts, booleans flags, objects and lists JSON.
    EXPECT_TRUE(std::holds_alternative<policy::Text>((*values)[4].value));
    EXPECT_TRUE(std::holds_alternative<policy::Flag>((*values)[1].value));
    EXPECT_TRUE(std::holds_alternative<policy::Json>((*values)[6].value));
}

TEST(SignedSettings, TelemetryFollowsTheSettings) {
    // render_telemetry returns the other settings too, so only the last six entries are kept. A
    // shorter list is returned whole, since stepping back six from its end would leave the vector;
    // the comparison then fails in the ordinary way. A lambda that returns a value cannot use
    // ASSERT, hence the empty list after an error.
    const auto telemetry = [](std::string base, std::optional<Raw> s) {
        auto values = render_telemetry(inputs(std::move(base)), s);
        EXPECT_TRUE(values) << values.error().text();
        auto lines = values ? lines_of(*values) : Lines{};
        return lines.size() >= 6 ? Lines(lines.end() - 6, lines.end()) : lines;
    };
    EXPECT_EQ(telemetry("http://127.0.0.1:48217", std::nullopt), (Lines{
                                                                      {"otlpEndpoint", "http://127.0.0.1:48217/otel"},
                                                                      {"otlpProtocol", "http/protobuf"},
                                                                      {"otlpAuthMode", "inference-credential"},
                                                                      {"otlpDesktopLogLevel", "info"},
                                                                      {"otlpTracesEnabled", "true"},
                                                                      {"otlpContentCapture", "[]"},
                                                                  }));
    // Both trailing slashes are dropped before /otel is added. The signed level and tracing flag
    // replace "info" and "true", while protocol and authentication mode stay fixed.
    EXPECT_EQ(telemetry("http://127.0.0.1:1//", raw_section(R"({"otlpDesktopLogLevel": "debug", "otlpTracesEnabled": false})")),
              (Lines{
                  {"otlpEndpoint", "http://127.0.0.1:1/otel"},
                  {"otlpProtocol", "http/protobuf"},
                  {"otlpAuthMode", "inference-credential"},
                  {"otlpDesktopLogLevel", "debug"},
                  {"otlpTracesEnabled", "false"},
                  {"otlpContentCapture", "[]"},
              }));
    // Values of the wrong kind never reach the telemetry values.
    auto wrong = render_telemetry(inputs("http://h"), raw_section(R"({"otlpDesktopLogLevel": 3})"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "otlpDesktopLogLevel requires enum");

    auto all = render_telemetry(inputs("http://h"), std::nullopt);
    ASSERT_TRUE(all);
    // Twelve fleet defaults and six telemetry values make 18 entries.
    EXPECT_EQ(all->size(), kFleetDefaults.size() + 6);
}

TEST(SignedSettings, SettingsThatAreNotAnObjectAreRefused) {
    // A list, a string and text that is not JSON at all end in the same error.
    for (const auto* text : {"[1]", "\"x\"", "{"}) {
        auto values = render_signed_settings(raw_section(text));
        ASSERT_FALSE(values) << text;
        ASSERT_NE(values.error().as<InstallError::DesktopPolicy>(), nullptr) << values.error().text();
        EXPECT_EQ(values.error().text(), "settings requires object");
    }
}

TEST(SignedSettings, OnlyRegisteredSettingsAreWritten) {
    const auto& shipped = models::desktop_settings_catalog();
    ASSERT_TRUE(shipped);
    // Fatal on purpose: with unequal sizes the loop below could index past the end of the shorter
    // list. The loop then ties the two by position, so a new catalog setting has to be registered
    // at the same place.
    ASSERT_EQ(shipped->settings.size(), kRegisteredSettings.size());
    for (std::size_t i = 0; i < kRegisteredSettings.size(); ++i)
        EXPECT_EQ(shipped->settings[i].key, kRegisteredSettings[i]) << i;

    // Works on a copy, since the catalog is shared by reference. The added setting has a default,
    // so it would be rendered even without a section, and that is the point at which the missing
    // registration is noticed.
    models::DesktopSettingsCatalog grown = *shipped;
    models::DesktopSetting added;
    added.key = "futureSetting";
    added.type = "boolean";
    added.disposition = "default";
    added.default_value = json::Value(true);
    grown.settings.push_back(added);
    auto values = render_signed_settings(std::nullopt, grown);
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().text(), "invalid policy configuration: desktop_policy: unregistered setting futureSetting");

    // Without a default and unset it is never looked at.
    grown.settings.back().default_value.reset();
    EXPECT_TRUE(render_signed_settings(std::nullopt, grown));
}

}  // namespace
}  // namespace ostrel::install::mdm::desktop_policy
